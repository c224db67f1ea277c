/*
 * Turns a status code into readable text from two sources, a table generated from KZ_DM_STATUS_MAP
 * and the library's own error string, and builds LibraryError's message from it.
 */
#include "library_status.h"

#include <array>

namespace kz::acquire {
namespace {

struct StatusName {
  DmStatus status;
  const char *name;
  const char *meaning;
};

#define KZ_ACQUIRE_STATUS_ROW(name, number, meaning) {number, #name, meaning},
constexpr StatusName kStatusNames[] = {KZ_DM_STATUS_MAP(KZ_ACQUIRE_STATUS_ROW)};
#undef KZ_ACQUIRE_STATUS_ROW

}  // namespace

// A code missing from the table still yields its number, followed by the library's text when the
// call returns one.
std::string describeStatus(DmStatus status) {
  std::string text = std::to_string(status);
  for (const StatusName &row : kStatusNames) {
    if (row.status == status) {
      text += std::string(" ") + row.name + ", " + row.meaning;
      break;
    }
  }
  std::array<char, 128> libraryText{};
  if (kzDmGetErrorString(status, libraryText.data(), libraryText.size()) != nullptr) {
    text += std::string(" (") + libraryText.data() + ")";
  }
  return text;
}

LibraryError::LibraryError(const char *call, DmStatus status)
    : std::runtime_error(std::string(call) + " failed: " + describeStatus(status)),
      status_(status) {}

}  // namespace kz::acquire
