// Runs stored fuzz inputs through the API-sequence harness without libFuzzer,
// so that the corpus and every fixed crash reproducer stay tests of the
// ordinary build. Arguments are files or folders (every file in a folder, in
// name order). A difference from the model aborts with the calls that led
// to it; success prints how many inputs ran.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api_harness.h"

namespace {

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path &argument) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(argument)) {
    for (const auto &entry : std::filesystem::recursive_directory_iterator(argument)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(argument);
  }
  return files;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <input file or folder>...\n", argv[0]);
    return 2;
  }
  std::size_t ran = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::filesystem::exists(argv[i])) {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
    for (const auto &file : inputsOf(argv[i])) {
      std::ifstream stream(file, std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)),
                                            std::istreambuf_iterator<char>());
      kz::fuzz::runApiSequence(bytes.data(), bytes.size());
      ++ran;
    }
  }
  std::printf("%zu inputs replayed without a difference from the model\n", ran);
  return ran > 0 ? 0 : 2;
}
