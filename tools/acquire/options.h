// Command-line options of kzmem32-acquire.
#ifndef KZMEM32_TOOLS_ACQUIRE_OPTIONS_H
#define KZMEM32_TOOLS_ACQUIRE_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace kz::acquire {

struct Options {
  double rate = 1'000'000.0;   // samples per second: the signal's time base
  double frequency = 1'000.0;  // of the simulated sine, in Hz
  std::uint32_t bufferSamples = 4096;
  std::uint32_t pool = 32;
  double duration = 3.0;  // seconds of acquisition
  bool realtime = false;  // pace the device at rate; otherwise as fast as it can
  bool quiet = false;     // only the audit line
  std::string output;     // raw little-endian int16 samples, when not empty
  std::string plot;       // SVG of the last buffer, when not empty
};

struct ParsedOptions {
  enum class Outcome { run, help, error } outcome = Outcome::run;
  Options options;
  std::string error;  // for Outcome::error: what was wrong, naming the option
};

ParsedOptions parseOptions(std::span<char *const> arguments);

void printUsage(std::FILE *stream, const char *program);

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_OPTIONS_H
