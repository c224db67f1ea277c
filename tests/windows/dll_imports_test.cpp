// What kzmem32.dll needs of the system, from its import table.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "dll_support.h"
#include "pe_image.h"

namespace {

using kz::test::LoadedLibrary;

// Everything the DLL calls is KERNEL32's, its API sets', the C library's or
// the cryptographic service's: no window manager.
TEST(DllImports, TheDllImportsNothingOfTheWindowManager) {
  LoadedLibrary library;
  ASSERT_NE(library.get(), nullptr);
  std::vector<std::string> names = kz::test::importedLibraries(library.get());
  ASSERT_FALSE(names.empty());
  for (std::string &name : names) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "KERNEL32.DLL"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "USER32.DLL"), names.end())
      << "the DLL imports USER32";
}

}  // namespace
