// kzmem32.dll as the loader sees it: exactly the names of kzmem32.def,
// each at its ordinal and nowhere else, and its two resources (the string
// table and the version).
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "dll_support.h"

namespace {

using kz::test::kExports;
using kz::test::LoadedLibrary;

// GetProcAddress reads its second argument as an ordinal when the high word is zero and the number
// sits in the low word. The cast to WORD keeps it in that form, and a null result means that
// nothing is exported there.
FARPROC byOrdinal(HMODULE module, unsigned ordinal) {
  return GetProcAddress(module, MAKEINTRESOURCEA(static_cast<WORD>(ordinal)));
}

// The names in the image's own export directory.
std::set<std::string> exportedNames(HMODULE module) {
  // A module handle is the address at which the image is mapped, so each offset in its headers
  // becomes a pointer by adding it to base. The module must stay loaded during the walk.
  const auto *base = reinterpret_cast<const unsigned char *>(module);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::set<std::string> names;
  // An image without exports has a zero entry here; following it would read the DOS header as a
  // directory.
  if (entry.VirtualAddress == 0) return names;
  const auto *directory =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
  const auto *nameOffsets = reinterpret_cast<const DWORD *>(base + directory->AddressOfNames);
  for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
    // The set copies each string, so the result holds no pointer into the image.
    names.insert(reinterpret_cast<const char *>(base + nameOffsets[i]));
  }
  return names;
}

// The 42 functions of the interface at 11 to 87, the three waiting
// functions at 88 to 90, the two statistics at 91 and 92 and the buffer over
// caller memory at 93.
TEST(DllExports, TheListHoldsTheInterfaceTheWaitingFunctionsTheStatisticsAndTheWrap) {
  ASSERT_EQ(std::size(kExports), 48u);
  int original = 0, waiting = 0, statistics = 0, wrap = 0;
  for (const auto &entry : kExports) {
    if (entry.ordinal >= 11 && entry.ordinal <= 87) {
      ++original;
    } else if (entry.ordinal >= 88 && entry.ordinal <= 90) {
      ++waiting;
    } else if (entry.ordinal == 93) {
      ++wrap;
      EXPECT_STREQ(entry.name, "kzDmWrapBuffer");
    } else {
      ++statistics;
      EXPECT_TRUE(entry.ordinal == 91 || entry.ordinal == 92) << entry.name;
    }
  }
  EXPECT_EQ(original, 42);
  EXPECT_EQ(waiting, 3);
  EXPECT_EQ(statistics, 2);
  EXPECT_EQ(wrap, 1);
}

TEST(DllExports, EveryNameAndItsOrdinalGiveTheSameFunction) {
  LoadedLibrary library;
  ASSERT_NE(library.get(), nullptr) << "LoadLibrary failed: " << GetLastError();
  for (const auto &entry : kExports) {
    SCOPED_TRACE(entry.name);
    const FARPROC named = GetProcAddress(library.get(), entry.name);
    ASSERT_NE(named, nullptr) << "not exported by name";
    // Each function is looked up twice, by name and by number. Equal addresses show that callers
    // bound either way reach the same code.
    EXPECT_EQ(byOrdinal(library.get(), entry.ordinal), named) << "ordinal " << entry.ordinal;
  }
}

TEST(DllExports, UnassignedOrdinalsGiveNothing) {
  LoadedLibrary library;
  ASSERT_NE(library.get(), nullptr);
  std::set<unsigned> assigned;
  for (const auto &entry : kExports) assigned.insert(entry.ordinal);
  // Below, between and well above the assigned ones (11 to 93).
  for (unsigned ordinal = 1; ordinal <= 200; ++ordinal) {
    if (assigned.count(ordinal) != 0) continue;
    EXPECT_EQ(byOrdinal(library.get(), ordinal), nullptr) << "ordinal " << ordinal;
  }
}

TEST(DllExports, NoOtherNameIsExported) {
  LoadedLibrary library;
  ASSERT_NE(library.get(), nullptr);
  std::set<std::string> expected;
  for (const auto &entry : kExports) expected.insert(entry.name);
  // Comparing whole sets fails both for a missing name and for an extra one.
  EXPECT_EQ(exportedNames(library.get()), expected);
}

TEST(DllResources, EntryHundredOfTheStringTableIsTheVersionText) {
  LoadedLibrary library;
  ASSERT_NE(library.get(), nullptr);
  std::array<char, 30> text;
  text.fill('#');
  EXPECT_EQ(LoadStringA(library.get(), 100, text.data(), static_cast<int>(text.size())), 8);
  EXPECT_STREQ(text.data(), "V2.00.01");
  // The table holds no entry for a status code.
  EXPECT_EQ(
      LoadStringA(library.get(), DM_ERR_BAD_BUFFER, text.data(), static_cast<int>(text.size())), 0);
}

TEST(DllResources, TheFileVersionIsTwoZeroZeroOne) {
  LoadedLibrary library;
  ASSERT_NE(library.get(), nullptr);
  std::array<char, MAX_PATH> path{};
  // The path comes from the loaded module, so the version is read from the very file that was
  // loaded.
  ASSERT_NE(GetModuleFileNameA(library.get(), path.data(), MAX_PATH), 0u);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.data(), &ignored);
  ASSERT_NE(size, 0u) << "no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.data(), 0, size, info.data()));
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT length = 0;
  // The root block is returned as a pointer into info, which must therefore outlive fixed.
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each half packs two 16-bit numbers, the first in the high word: 2.0 gives 0x00020000 and 0.1
  // gives 0x00000001.
  EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 0u);
  EXPECT_EQ(fixed->dwFileVersionLS, (0u << 16) | 1u);
}

}  // namespace
