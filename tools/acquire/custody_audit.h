// The custody audit at the end of a run: every buffer of the pool must be
// found exactly once, either queued on one of the run's lists (found by
// walking the list, its custody naming that list) or in application
// custody. Anything else is lost (found nowhere, held by the stopped driver,
// or on a list its custody does not name) or duplicated (found more than
// once). A handle found on a list that is not in the pool counts as a
// duplicate too: some buffer stands there twice, or a stranger does.
#ifndef KZMEM32_TOOLS_ACQUIRE_CUSTODY_AUDIT_H
#define KZMEM32_TOOLS_ACQUIRE_CUSTODY_AUDIT_H

#include <cstdint>
#include <span>
#include <vector>

#include "kzmem32.h"

namespace kz::acquire {

struct ListCensus {
  ListHandle list;
  std::uint32_t visited = 0;  // buffers the walk visited
  std::uint32_t counted = 0;  // what kzDmGetListCount reported
};

struct CustodyAudit {
  std::uint32_t pool = 0;
  std::uint32_t accounted = 0;
  std::uint32_t lost = 0;
  std::uint32_t duplicated = 0;
  std::uint32_t heldByApplication = 0;
  std::uint32_t heldByDriver = 0;
  std::vector<ListCensus> lists;

  bool clean() const noexcept;
};

// Only while no other thread appends to or takes from the lists: a walk of a
// list must not race with its queue operations.
CustodyAudit auditCustody(std::span<const BufferHandle> pool, std::span<const ListHandle> lists);

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_CUSTODY_AUDIT_H
