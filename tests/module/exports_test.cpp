// The library file's dynamic symbol table, read straight from the ELF file:
// it exports exactly the names of resources/kzmem32.def, each under the
// symbol version that the file gives it (the 42 of the interface under its
// first node, the waiting functions under a node of their own that follows
// it, the statistics under one that follows the waiting node, the buffer over
// caller memory under one that follows the statistics' node), and it carries
// the interface's soname.
#include <elf.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kLibrary = KZMEM32_LIBRARY_PATH;
constexpr const char *kDefFile = KZMEM32_DEF_PATH;
constexpr const char *kInterfaceVersion = "KZMEM32_2";
constexpr const char *kWaitingVersion = "KZMEM32_2.1";
constexpr const char *kStatsVersion = "KZMEM32_2.2";
constexpr const char *kWrapVersion = "KZMEM32_2.3";

struct Export {
  int ordinal;
  std::string version;
};

// A path that cannot be opened yields an empty vector, not an error; readDynamicFacts turns that
// into an error text through its size check.
std::vector<char> readFile(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Export name to ordinal and version node, from the EXPORTS section of the
// .def file, where a comment "; VERSION <node>" starts a node of its own.
std::map<std::string, Export> definedExports(std::set<int> &ordinals, int &lines) {
  // If the file cannot be opened the loop never runs, and the caller gets an empty map with lines
  // at 0.
  std::ifstream in(kDefFile);
  std::map<std::string, Export> names;
  std::string line;
  std::string version = kInterfaceVersion;
  bool inExports = false;
  lines = 0;
  while (std::getline(in, line)) {
    // The comment is read before it is cut off, because it may switch the node. The new node stays
    // in force for all entries below it until the next such comment: after "; VERSION KZMEM32_2.1"
    // a line "name @88" is stored as ordinal 88 under KZMEM32_2.1.
    if (const auto semicolon = line.find(';'); semicolon != std::string::npos) {
      std::istringstream comment(line.substr(semicolon + 1));
      std::string keyword, node;
      if (comment >> keyword >> node && keyword == "VERSION") version = node;
      line.erase(semicolon);
    }
    std::istringstream words(line);
    std::string name, ordinal;
    if (!(words >> name)) {
      continue;
    }
    if (name == "EXPORTS") {
      inExports = true;
      continue;
    }
    // An entry needs a second word of "@" and at least one more character, so stoi below never
    // gets an empty string. Other lines are skipped and not counted.
    if (!inExports || !(words >> ordinal) || ordinal.size() < 2 || ordinal[0] != '@') {
      continue;
    }
    ++lines;
    const int number = std::stoi(ordinal.substr(1));
    // emplace keeps the first entry of a repeated name and the set drops a repeated ordinal, while
    // lines counts both. Callers find duplicates by comparing the three counts.
    names.emplace(name, Export{number, version});
    ordinals.insert(number);
  }
  return names;
}

// What the test reads from the library's dynamic section and symbols.
struct DynamicFacts {
  std::string error;  // empty when the file could be read
  std::string soname;
  std::set<std::string> exports;
  std::map<std::string, std::string> versionOf;  // export to its version node, "" if none
  std::map<std::string, std::string> parentOf;   // version node to the node it follows
};

// Both ELF classes share this walk. The four struct types and kClass must belong to the same
// class, since offsets and strides come from sizeof of these types.
template <typename Ehdr, typename Shdr, typename Sym, typename Dyn, int kClass>
class ElfReader {
 public:
  // The bytes are held by reference, so the vector must outlive the reader.
  explicit ElfReader(const std::vector<char> &file) : file_(file) {}

  // The section headers have to be collected first: find and string work from sections_ alone. The
  // facts returned hold copies, so they stay valid after the reader and the file's bytes are gone.
  DynamicFacts read() {
    DynamicFacts facts;
    const auto *header = at<Ehdr>(0);
    // The loop below steps by sizeof(Shdr), so a file with another header size would be read at
    // wrong places and is refused here.
    if (header == nullptr || header->e_ident[EI_CLASS] != kClass ||
        header->e_shentsize != sizeof(Shdr)) {
      facts.error = "not an ELF file of the expected class";
      return facts;
    }
    for (std::size_t i = 0; i < header->e_shnum; ++i) {
      const Shdr *section = at<Shdr>(header->e_shoff + i * sizeof(Shdr));
      if (section == nullptr) {
        break;
      }
      sections_.push_back(*section);
    }
    const Shdr *dynsym = find(SHT_DYNSYM);
    const Shdr *dynamic = find(SHT_DYNAMIC);
    if (dynsym == nullptr || dynamic == nullptr) {
      facts.error = "no dynamic symbol table or dynamic section";
      return facts;
    }
    readSoname(*dynamic, facts);
    readSymbols(*dynsym, facts);
    return facts;
  }

 private:
  // Bounds-checked view of the file at a byte offset, or null. The size left is compared, not
  // offset + sizeof(T), which could wrap; the first test keeps the subtraction from wrapping too.
  // With 100 bytes, offset 90 and a 16-byte T, 10 < 16 gives null.
  template <typename T>
  const T *at(std::size_t offset) const {
    if (offset > file_.size() || file_.size() - offset < sizeof(T)) {
      return nullptr;
    }
    return reinterpret_cast<const T *>(file_.data() + offset);
  }

  // Returns the first section of the type. The pointer goes into sections_, so it holds only while
  // that vector does not grow, which is so once read has filled it.
  const Shdr *find(std::uint32_t type) const {
    for (const Shdr &section : sections_) {
      if (section.sh_type == type) {
        return &section;
      }
    }
    return nullptr;
  }

  // The zero-terminated string at offset of string table section index link.
  std::string string(std::size_t link, std::size_t offset) const {
    if (link >= sections_.size()) {
      return {};
    }
    const Shdr &table = sections_[link];
    if (offset >= table.sh_size || table.sh_offset + table.sh_size > file_.size()) {
      return {};
    }
    const char *begin = file_.data() + table.sh_offset + offset;
    // The length is capped at the rest of the table, so a string without a terminator stops at the
    // table's end: size 100 and offset 90 give at most 10 characters.
    return std::string(begin, strnlen(begin, table.sh_size - offset));
  }

  // The dynamic array ends at DT_NULL, which may come before the section's end. Without a
  // DT_SONAME entry soname stays empty.
  void readSoname(const Shdr &dynamic, DynamicFacts &facts) const {
    for (std::size_t i = 0; i < dynamic.sh_size / sizeof(Dyn); ++i) {
      const Dyn *entry = at<Dyn>(dynamic.sh_offset + i * sizeof(Dyn));
      if (entry == nullptr || entry->d_tag == DT_NULL) {
        break;
      }
      if (entry->d_tag == DT_SONAME) {
        facts.soname = string(dynamic.sh_link, entry->d_un.d_val);
      }
    }
  }

  // Version index to name, from the version definitions.
  std::map<unsigned, std::string> versionNames() const {
    // The definitions form a chain: sh_info gives their number, and vd_next is the byte distance
    // from one to the next, with 0 at the last. As a side effect the walk records in parents_
    // which node each one follows.
    std::map<unsigned, std::string> names;
    const Shdr *verdef = find(SHT_GNU_verdef);
    if (verdef == nullptr) {
      return names;
    }
    std::size_t offset = verdef->sh_offset;
    for (std::size_t i = 0; i < verdef->sh_info; ++i) {
      const auto *definition = at<Elf64_Verdef>(offset);  // same layout in both classes
      if (definition == nullptr) {
        break;
      }
      if (const auto *aux = at<Elf64_Verdaux>(offset + definition->vd_aux); aux != nullptr) {
        names[definition->vd_ndx] = string(verdef->sh_link, aux->vda_name);
        // A second auxiliary entry names the node this one inherits.
        if (definition->vd_cnt > 1 && aux->vda_next != 0) {
          // Each distance counts from the record that holds it, so they add up: a definition at
          // 1000 with vd_aux 20 and vda_next 8 has its parent entry at 1028.
          const auto *parent = at<Elf64_Verdaux>(offset + definition->vd_aux + aux->vda_next);
          if (parent != nullptr) {
            parents_[names[definition->vd_ndx]] = string(verdef->sh_link, parent->vda_name);
          }
        }
      }
      if (definition->vd_next == 0) {
        break;
      }
      offset += definition->vd_next;
    }
    return names;
  }

  void readSymbols(const Shdr &dynsym, DynamicFacts &facts) const {
    // This call also fills parents_, so it must come before the copy into parentOf at the end.
    const std::map<unsigned, std::string> versions = versionNames();
    const Shdr *versym = find(SHT_GNU_versym);
    const std::size_t count = dynsym.sh_size / sizeof(Sym);
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (std::size_t i = 1; i < count; ++i) {
      const Sym *symbol = at<Sym>(dynsym.sh_offset + i * sizeof(Sym));
      if (symbol == nullptr) {
        break;
      }
      const std::string name = string(dynsym.sh_link, symbol->st_name);
      if (symbol->st_shndx == SHN_UNDEF) {
        continue;  // imported, not exported
      }
      // st_info packs the binding in the upper four bits and the type in the lower four: 0x12 is
      // binding 1 (global) and type 2 (function).
      const unsigned bind = symbol->st_info >> 4;
      const unsigned type = symbol->st_info & 0xF;
      const unsigned visibility = symbol->st_other & 0x3;
      // Weak symbols pass this test and count as exports like global ones.
      if (bind == STB_LOCAL || visibility != STV_DEFAULT) {
        continue;
      }
      // A version definition shows up as an absolute symbol of its own name.
      if (symbol->st_shndx == SHN_ABS && isVersionName(versions, name)) {
        continue;
      }
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_TLS && type != STT_GNU_IFUNC &&
          type != STT_COMMON) {
        continue;
      }
      facts.exports.insert(name);
      // The version table runs parallel to the symbol table, one 16-bit entry per symbol, so the
      // same i serves both.
      const auto *index =
          versym == nullptr ? nullptr : at<Elf64_Half>(versym->sh_offset + i * sizeof(Elf64_Half));
      // The top bit marks a hidden version and is no part of the index: 0x8002 looks up 2. An
      // index without a definition, or a library without a version table, gives the empty version.
      const auto version = index == nullptr ? versions.end() : versions.find(*index & 0x7FFF);
      facts.versionOf[name] = version == versions.end() ? "" : version->second;
    }
    facts.parentOf = parents_;
  }

  static bool isVersionName(const std::map<unsigned, std::string> &versions,
                            const std::string &name) {
    for (const auto &[index, versionName] : versions) {
      if (versionName == name) {
        return true;
      }
    }
    return false;
  }

  const std::vector<char> &file_;
  std::vector<Shdr> sections_;
  // Mutable because the const versionNames fills it while it collects the names.
  mutable std::map<std::string, std::string> parents_;
};

DynamicFacts readDynamicFacts() {
  const std::vector<char> file = readFile(kLibrary);
  // The size test comes first: it keeps both memcmp and the class byte read below inside the
  // vector.
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    DynamicFacts facts;
    facts.error = "cannot read an ELF file at the library path";
    return facts;
  }
  if (file[EI_CLASS] == ELFCLASS32) {
    return ElfReader<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn, ELFCLASS32>(file).read();
  }
  // Any class byte other than 32-bit lands here; the reader's own class check refuses what is not
  // 64-bit.
  return ElfReader<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn, ELFCLASS64>(file).read();
}

std::string joined(const std::set<std::string> &names) {
  std::string out;
  for (const std::string &name : names) {
    out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

// The library is read once for the whole suite, and the tests only look at the shared result. A
// failed assertion in SetUp keeps the test body from running on facts that were never read.
class Exports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { facts_ = new DynamicFacts(readDynamicFacts()); }
  static void TearDownTestSuite() {
    delete facts_;
    facts_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(facts_->error, ""); }
  static DynamicFacts *facts_;
};
DynamicFacts *Exports::facts_ = nullptr;

TEST_F(Exports, TheDefinitionFileListsTheInterfaceOnce) {
  std::set<int> ordinals;
  int lines = 0;
  const auto names = definedExports(ordinals, lines);
  EXPECT_EQ(lines, 48);
  EXPECT_EQ(names.size(), 48u) << "a name is listed twice";
  EXPECT_EQ(ordinals.size(), 48u) << "an ordinal is given twice";
  std::map<std::string, int> perVersion;
  for (const auto &[name, entry] : names) ++perVersion[entry.version];
  EXPECT_EQ(perVersion[kInterfaceVersion], 42);
  EXPECT_EQ(perVersion[kWaitingVersion], 3);
  EXPECT_EQ(perVersion[kStatsVersion], 2);
  EXPECT_EQ(perVersion[kWrapVersion], 1);
  EXPECT_EQ(perVersion.size(), 4u);
}

// The functions added after the 42, each at its fixed ordinal and node; the
// 42 keep theirs (any ordinal of theirs moving shows up here as a clash).
TEST_F(Exports, TheAddedFunctionsHaveTheirOrdinalsAndNodes) {
  std::set<int> ordinals;
  int lines = 0;
  const auto names = definedExports(ordinals, lines);
  struct Added {
    const char *name;
    int ordinal;
    const char *version;
  };
  const Added added[] = {{"kzDmWaitBufferFromList", 88, kWaitingVersion},
                         {"drvDmWaitBufferFromListForDriver", 89, kWaitingVersion},
                         {"kzDmGetListEventFd", 90, kWaitingVersion},
                         {"kzDmGetListStats", 91, kStatsVersion},
                         {"kzDmGetMemoryStats", 92, kStatsVersion},
                         {"kzDmWrapBuffer", 93, kWrapVersion}};
  for (const auto &[name, ordinal, version] : added) {
    const auto entry = names.find(name);
    ASSERT_NE(entry, names.end()) << name;
    EXPECT_EQ(entry->second.ordinal, ordinal) << name;
    EXPECT_EQ(entry->second.version, version) << name;
  }
  for (const auto &[name, entry] : names) {
    if (entry.version == kInterfaceVersion) {
      EXPECT_LT(entry.ordinal, 88) << name;
    }
  }
}

TEST_F(Exports, TheLibraryExportsExactlyTheListedNames) {
  std::set<int> ordinals;
  int lines = 0;
  std::set<std::string> listed;
  for (const auto &[name, entry] : definedExports(ordinals, lines)) {
    listed.insert(name);
  }
  // Stops at an unreadable or empty .def file, which would otherwise report every export as extra.
  ASSERT_FALSE(listed.empty());

  std::set<std::string> missing, extra;
  for (const std::string &name : listed) {
    if (facts_->exports.count(name) == 0) {
      missing.insert(name);
    }
  }
  for (const std::string &name : facts_->exports) {
    if (listed.count(name) == 0) {
      extra.insert(name);
    }
  }
  EXPECT_TRUE(missing.empty()) << "listed but not exported: " << joined(missing);
  EXPECT_TRUE(extra.empty()) << "exported but not listed: " << joined(extra);
}

TEST_F(Exports, EveryExportCarriesTheVersionOfItsNode) {
  std::set<int> ordinals;
  int lines = 0;
  const auto names = definedExports(ordinals, lines);
  // Without exports the loop would have nothing to check and the test would pass.
  ASSERT_FALSE(facts_->exports.empty());
  std::set<std::string> misplaced;
  for (const std::string &name : facts_->exports) {
    const auto entry = names.find(name);
    const auto version = facts_->versionOf.find(name);
    // Both lookups are tested for a miss before either iterator is dereferenced.
    if (entry == names.end() || version == facts_->versionOf.end() ||
        version->second != entry->second.version) {
      misplaced.insert(name);
    }
  }
  EXPECT_TRUE(misplaced.empty()) << "not under the node of the .def file: " << joined(misplaced);
}

TEST_F(Exports, EachAddedNodeFollowsTheOneBefore) {
  const std::pair<const char *, const char *> chain[] = {{kWaitingVersion, kInterfaceVersion},
                                                         {kStatsVersion, kWaitingVersion},
                                                         {kWrapVersion, kStatsVersion}};
  for (const auto &[node, before] : chain) {
    const auto parent = facts_->parentOf.find(node);
    ASSERT_NE(parent, facts_->parentOf.end()) << node << " names no node it follows";
    EXPECT_EQ(parent->second, before) << node;
  }
  EXPECT_EQ(facts_->parentOf.count(kInterfaceVersion), 0u);
}

TEST_F(Exports, TheSonameAndTheFileNameCarryTheVersions) {
  EXPECT_EQ(facts_->soname, "libkzmem32.so.2");
  char resolved[PATH_MAX];
  // realpath follows symbolic links, so the name checked is that of the real file even when the
  // path is a link to it.
  ASSERT_NE(realpath(kLibrary, resolved), nullptr);
  const std::string file = resolved;
  const std::string suffix = "/libkzmem32.so.2.0.0.1";
  // Guards the subtraction below, which would wrap for a path shorter than the suffix and make
  // substr throw.
  ASSERT_GE(file.size(), suffix.size());
  EXPECT_EQ(file.substr(file.size() - suffix.size()), suffix);
}

}  // namespace
