// The wait that ends each test program of a Windows build
// (exit_after_thread_start.cpp), reachable for its own test.
#ifndef KZMEM32_TESTS_SUPPORT_EXIT_AFTER_THREAD_START_H
#define KZMEM32_TESTS_SUPPORT_EXIT_AFTER_THREAD_START_H

namespace kz::test {

// Returns once every other thread of the process has started or ended.
void awaitStartingThreads() noexcept;

}  // namespace kz::test

#endif  // KZMEM32_TESTS_SUPPORT_EXIT_AFTER_THREAD_START_H
