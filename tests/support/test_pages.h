// Pages whose permissions a test sets itself, on POSIX systems and on
// Windows alike: made readable and writable, then page by page read-only,
// inaccessible or given back to the system.
#ifndef KZMEM32_TESTS_SUPPORT_TEST_PAGES_H
#define KZMEM32_TESTS_SUPPORT_TEST_PAGES_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace kz::test {

class TestPages {
 public:
  explicit TestPages(std::size_t count) : count_(count) {
#if defined(_WIN32)
    void *mapped = VirtualAlloc(nullptr, bytes(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    void *mapped =
        mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) mapped = nullptr;
#endif
    base_ = static_cast<char *>(mapped);
  }
  ~TestPages() {
    if (base_ == nullptr) return;
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, bytes());
#endif
  }
  TestPages(const TestPages &) = delete;
  TestPages &operator=(const TestPages &) = delete;

  static std::size_t pageSize() {
#if defined(_WIN32)
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
  }

  // Null when the pages could not be had.
  char *base() const { return base_; }
  char *page(std::size_t index) const { return base_ + index * pageSize(); }
  std::size_t bytes() const { return count_ * pageSize(); }

  bool makeReadOnly(std::size_t index) {
#if defined(_WIN32)
    DWORD old = 0;
    return VirtualProtect(page(index), pageSize(), PAGE_READONLY, &old) != 0;
#else
    return mprotect(page(index), pageSize(), PROT_READ) == 0;
#endif
  }
  bool makeInaccessible(std::size_t index) {
#if defined(_WIN32)
    DWORD old = 0;
    return VirtualProtect(page(index), pageSize(), PAGE_NOACCESS, &old) != 0;
#else
    return mprotect(page(index), pageSize(), PROT_NONE) == 0;
#endif
  }
  // The page is no memory of the process any more (on Windows: address
  // space kept, memory released).
  bool giveBack(std::size_t index) {
#if defined(_WIN32)
    return VirtualFree(page(index), pageSize(), MEM_DECOMMIT) != 0;
#else
    return munmap(page(index), pageSize()) == 0;
#endif
  }

 private:
  std::size_t count_;
  char *base_ = nullptr;
};

}  // namespace kz::test

#endif  // KZMEM32_TESTS_SUPPORT_TEST_PAGES_H
