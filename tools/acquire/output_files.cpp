#include "output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kz::acquire {

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  // O_EXCL makes this call succeed only if it creates the file, which is how created_ learns
  // whether discard() may delete it. The second open takes an existing file and, without O_TRUNC,
  // keeps its contents.
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  created_ = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open");
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    // close and unlink can overwrite errno, which fail() turns into the reason. The clean-up is
    // done here because the destructor does not run when a constructor throws.
    const int error = errno;
    ::close(fd);
    discard();
    errno = error;
    fail("cannot open");
  }
}

OutputFile::~OutputFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void OutputFile::start() {
  // A file such as /dev/null cannot be truncated, and needs not be.
  if (ftruncate(fileno(file_), 0) != 0 && errno != EINVAL) fail("cannot empty");
  // From here on the file belongs to the run, and discard() leaves it alone.
  created_ = false;
}

void OutputFile::discard() noexcept {
  if (created_) unlink(path_.c_str());
  created_ = false;
}

// Takes the reason from errno, so it has to be called before anything else can change that;
// write() sets EBADF itself for a closed file.
void OutputFile::fail(const char *what) const {
  throw std::runtime_error(std::string(what) + " " + path_ + ": " +
                           std::generic_category().message(errno));
}

void OutputFile::write(const void *bytes, std::size_t size) {
  if (file_ == nullptr) {
    errno = EBADF;
    fail("cannot write");
  }
  // The stream is buffered, so a full disk may show only in close().
  if (std::fwrite(bytes, 1, size, file_) != size) fail("cannot write");
  bytes_ += size;
}

void OutputFile::close() {
  std::FILE *file = file_;
  // Cleared before fclose, whose stream is gone even when it fails; the destructor then cannot
  // close it twice.
  file_ = nullptr;
  if (file != nullptr && std::fclose(file) != 0) fail("cannot write");
}

void SampleFile::write(std::span<const std::int16_t> samples) {
  const void *bytes = samples.data();
  if constexpr (std::endian::native != std::endian::little) {
    scratch_.resize(samples.size_bytes());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Unsigned, so that the shift brings in zeros: -2 becomes 0xFFFE and is stored as FE, FF.
      const auto word = static_cast<std::uint16_t>(samples[i]);
      scratch_[2 * i] = static_cast<std::uint8_t>(word & 0xFF);
      scratch_[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    bytes = scratch_.data();
  }
  file_.write(bytes, samples.size_bytes());
}

void requireDistinctFiles(const std::string &first, std::string_view firstOption,
                          const std::string &second, std::string_view secondOption) {
  namespace fs = std::filesystem;
  std::error_code error;
  bool same = first == second;
  if (!same && fs::exists(first, error) && fs::exists(second, error)) {
    // Also finds two hard links to one file, which comparing resolved paths would miss.
    same = fs::equivalent(first, second, error);
  }
  if (!same) {
    // Absolute first: weakly_canonical leaves a relative path whose first
    // part does not exist as it is, so "a" and "./a" would differ.
    const fs::path a = fs::weakly_canonical(fs::absolute(first, error), error);
    const fs::path b =
        error ? fs::path() : fs::weakly_canonical(fs::absolute(second, error), error);
    same = !error && a == b;
  }
  if (same) {
    throw std::runtime_error(std::string(firstOption) + " and " + std::string(secondOption) +
                             " name the same file (" + first + " and " + second +
                             "): give each its own");
  }
}

RunFiles::RunFiles(const std::string &outputPath, const std::string &plotPath,
                   const std::string &statsJsonPath) {
  if (!outputPath.empty() && !plotPath.empty()) {
    requireDistinctFiles(outputPath, "--output", plotPath, "--plot");
  }
  if (!outputPath.empty()) output.emplace(outputPath);
  try {
    if (!plotPath.empty()) plot.emplace(plotPath);
  } catch (...) {
    if (output) output->file().discard();
    throw;
  }
  if (!statsJsonPath.empty()) {
    if (!outputPath.empty())
      requireDistinctFiles(outputPath, "--output", statsJsonPath, "--stats-json");
    if (!plotPath.empty()) requireDistinctFiles(plotPath, "--plot", statsJsonPath, "--stats-json");
    try {
      statsJson.emplace(statsJsonPath);
    } catch (...) {
      if (output) output->file().discard();
      if (plot) plot->discard();
      throw;
    }
  }
  // Emptying comes last, once each requested file is open, because it cannot be undone.
  if (output) output->file().start();
  if (plot) plot->start();
  if (statsJson) statsJson->start();
}

}  // namespace kz::acquire
