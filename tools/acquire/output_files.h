// The files a run writes, opened before the run starts so that a path that
// cannot be written is refused before any work is done.
#ifndef KZMEM32_TOOLS_ACQUIRE_OUTPUT_FILES_H
#define KZMEM32_TOOLS_ACQUIRE_OUTPUT_FILES_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kz::acquire {

// A file opened for writing from the start; every failure throws
// std::runtime_error naming the path and the reason. Opening keeps what the
// file held: only start() empties it, so that a run refused because of
// another path destroys nothing, and discard() removes a file that opening
// created.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void start();  // empties the file, for the run to write it from the start
  void discard() noexcept;
  void write(const void *bytes, std::size_t size);
  void close();  // reports a failed flush, which the destructor cannot
  const std::string &path() const noexcept { return path_; }
  std::uint64_t bytesWritten() const noexcept { return bytes_; }

 private:
  [[noreturn]] void fail(const char *what) const;

  std::string path_;
  std::FILE *file_ = nullptr;
  bool created_ = false;
  std::uint64_t bytes_ = 0;
};

// Raw little-endian int16 samples, whatever the byte order of the host.
class SampleFile {
 public:
  explicit SampleFile(std::string path) : file_(std::move(path)) {}

  OutputFile &file() noexcept { return file_; }
  void write(std::span<const std::int16_t> samples);
  void close() { file_.close(); }
  std::uint64_t bytesWritten() const noexcept { return file_.bytesWritten(); }

 private:
  OutputFile file_;
  std::vector<std::uint8_t> scratch_;
};

// Throws std::runtime_error when the two paths name one file: the same text,
// the same file reached another way (a link, "./", ".."), or, for files that
// do not exist yet, the same place once the existing part is resolved.
void requireDistinctFiles(const std::string &first, std::string_view firstOption,
                          const std::string &second, std::string_view secondOption);

// The files of a run (--output, --plot, --stats-json; an empty path asks for
// none), all opened before the run starts and any is emptied: paths naming
// one file, or one that cannot be opened, are refused with the others left
// as they were.
struct RunFiles {
  std::optional<SampleFile> output;
  std::optional<OutputFile> plot;
  std::optional<OutputFile> statsJson;

  RunFiles(const std::string &outputPath, const std::string &plotPath,
           const std::string &statsJsonPath);
};

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_OUTPUT_FILES_H
