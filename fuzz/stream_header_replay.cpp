// Replays the stream header corpus (every file of the folders or the files
// given) through the fuzzer's check; fails on the first that breaks it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "stream_header_check.h"

int main(int argc, char **argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (fs::is_directory(argv[i])) {
      for (const auto &entry : fs::directory_iterator(argv[i]))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.emplace_back(argv[i]);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s CORPUS-FOLDER-OR-FILE...\n", argv[0]);
    return 2;
  }
  for (const fs::path &input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (!checkStreamHeader(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size())) {
      std::fprintf(stderr, "%s: the check failed\n", input.string().c_str());
      return 1;
    }
  }
  std::printf("%zu stream headers replayed\n", inputs.size());
  return 0;
}
