// What Linux says of the test process's memory: its address space as
// RLIMIT_AS counts it, and the mappings of its map.
#ifndef KZMEM32_TESTS_SUPPORT_PROCESS_MAP_H
#define KZMEM32_TESTS_SUPPORT_PROCESS_MAP_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kz::test {

// The process's address space in bytes; 0 when /proc is not there.
inline std::size_t addressSpace() {
  std::FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  const int read = std::fscanf(statm, "%lu", &pages);
  std::fclose(statm);
  return read == 1 ? pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// A mapping's first line, as the process's map writes it ("start-end perms
// ..."): true, and its range, when line is one.
inline bool mappingRange(const std::string &line, std::uintptr_t &start, std::uintptr_t &end) {
  char dash = 0;
  std::istringstream range(line);
  return static_cast<bool>(range >> std::hex >> start >> dash >> end) && dash == '-';
}

// Whether the page at address is part of a mapping of the process, as its
// map says (a probe by system call would be an error under memcheck where
// nothing is mapped).
inline bool isMapped(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t start = 0, end = 0;
    if (mappingRange(line, start, end) && address >= start && address < end) return true;
  }
  return false;
}

// The kernel's flags ("VmFlags: rd wr ...") of the mapping that holds
// address; "" when none does.
inline std::string mappingFlags(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    if (mappingRange(line, start, end)) {
      inside = address >= start && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

}  // namespace kz::test

#endif  // KZMEM32_TESTS_SUPPORT_PROCESS_MAP_H
