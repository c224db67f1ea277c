/*
 * Walks each list to build a map from buffer handle to how often and where it was seen, then goes
 * through the pool and compares each handle's entry with the custody the library reports for it.
 * Entries are erased as pool buffers claim them, so what remains at the end lies outside the pool.
 * The walk's callback reaches the map through a context address passed as an integer.
 */
#include "custody_audit.h"

#include <cstdint>
#include <unordered_map>

#include "library_status.h"

namespace kz::acquire {
namespace {

struct Sighting {
  std::uint32_t times = 0;
  ListHandle list = nullptr;  // where it was last seen
};

struct WalkContext {
  ListHandle list;
  std::unordered_map<BufferHandle, Sighting> *seen;
  std::uint32_t visited = 0;
};

int32_t KZ_CALL recordSighting(BufferHandle buffer, uintptr_t user) {
  auto &walk = *reinterpret_cast<WalkContext *>(user);
  Sighting &sighting = (*walk.seen)[buffer];
  ++sighting.times;
  sighting.list = walk.list;
  ++walk.visited;
  return 1;
}

}  // namespace

bool CustodyAudit::clean() const noexcept {
  if (accounted != pool || lost != 0 || duplicated != 0) return false;
  // A walk that visited 29 buffers where the library counted 30 fails the audit even if the pool
  // totals agree.
  for (const ListCensus &census : lists) {
    if (census.visited != census.counted) return false;
  }
  return true;
}

CustodyAudit auditCustody(std::span<const BufferHandle> pool, std::span<const ListHandle> lists) {
  CustodyAudit audit;
  audit.pool = static_cast<std::uint32_t>(pool.size());
  std::unordered_map<BufferHandle, Sighting> seen;
  for (const ListHandle list : lists) {
    WalkContext walk{list, &seen};
    check(kzDmEnumBuffers(list, recordSighting, reinterpret_cast<uintptr_t>(&walk)),
          "kzDmEnumBuffers");
    ListCensus census{list, walk.visited};
    check(kzDmGetListCount(list, &census.counted), "kzDmGetListCount");
    audit.lists.push_back(census);
  }

  for (const BufferHandle buffer : pool) {
    ListHandle custody = nullptr;
    check(kzDmGetListHandle(buffer, &custody), "kzDmGetListHandle");
    const auto found = seen.find(buffer);
    const Sighting sighting = found == seen.end() ? Sighting{} : found->second;
    if (found != seen.end()) seen.erase(found);
    // A side tally: the buffer still goes through the cases below, so one in driver custody and on
    // no list also counts as lost.
    if (custody == reinterpret_cast<ListHandle>(DM_IN_DRIVER)) ++audit.heldByDriver;
    if (sighting.times > 1) {
      ++audit.duplicated;
    } else if (sighting.times == 1 ? custody == sighting.list : custody == nullptr) {
      ++audit.accounted;
      if (custody == nullptr) ++audit.heldByApplication;
    } else {
      ++audit.lost;
    }
  }
  // What is left was queued without belonging to the pool.
  for (const auto &[buffer, sighting] : seen) audit.duplicated += sighting.times;
  return audit;
}

}  // namespace kz::acquire
