// Library calls that must succeed. A status other than DM_OK becomes a
// LibraryError that names the call, the code, its meaning and the library's
// own text for it, so the program reports it and ends with a failure status.
#ifndef KZMEM32_TOOLS_ACQUIRE_LIBRARY_STATUS_H
#define KZMEM32_TOOLS_ACQUIRE_LIBRARY_STATUS_H

#include <stdexcept>
#include <string>

#include "kzmem32.h"

namespace kz::acquire {

class LibraryError : public std::runtime_error {
 public:
  LibraryError(const char *call, DmStatus status);
  DmStatus status() const noexcept { return status_; }

 private:
  DmStatus status_;
};

// "211 DM_ERR_LIST_NOT_EMPTY, the list still holds buffers (KZ Unknown Error: 0xD3)".
std::string describeStatus(DmStatus status);

inline void check(DmStatus status, const char *call) {
  if (status != DM_OK) throw LibraryError(call, status);
}

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_LIBRARY_STATUS_H
