// Command-line options of kzmem32-acquire.
#ifndef KZMEM32_TOOLS_ACQUIRE_OPTIONS_H
#define KZMEM32_TOOLS_ACQUIRE_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace kz::acquire {

struct Options {
  double rate = 1'000'000.0;   // samples per second: the signal's time base
  double frequency = 1'000.0;  // of the simulated sine, in Hz
  std::uint32_t bufferSamples = 4096;
  std::uint32_t pool = 32;
  double duration = 3.0;        // seconds of acquisition
  bool realtime = false;        // pace the device at rate; otherwise as fast as it can
  bool quiet = false;           // only the audit line
  std::string output;           // raw little-endian int16 samples, when not empty
  std::string plot;             // SVG of the last buffer, when not empty
  std::string statsJson;        // the library's statistics, a JSON line a second, when not empty
  std::string stream;           // endpoint to bind and send every filled buffer to, when not empty
  std::string curveSecretFile;  // CURVE server: its secret key
  std::vector<std::string> curveAllowed;  // files of client public keys it admits
  std::string share;  // segment to create and put every filled buffer on, when not empty
};

struct ParsedOptions {
  enum class Outcome { run, help, error } outcome = Outcome::run;
  Options options;
  std::string error;  // for Outcome::error: what was wrong, naming the option
  // For Outcome::run: choices that are allowed but probably not meant.
  std::vector<std::string> warnings;
};

// The ranges the options are held to. Within them no conversion of the run
// (sample period, pacing deadlines, phase step, buffer bytes) can overflow.
inline constexpr double kMinRate = 1e-6;
inline constexpr double kMaxRate = 1e12;
inline constexpr double kMaxFrequency = 1e12;
inline constexpr double kMaxDuration = 24.0 * 3600.0;

// Whether this build can stream: kzmem32-acquire has --stream and its CURVE
// options only where libkzmem32-stream was built (libzmq found at configure
// time). Elsewhere they are left out of the usage text, and given anyway
// they are a usage error that says why.
enum class Streaming { built, notBuilt };

ParsedOptions parseOptions(std::span<char *const> arguments, Streaming streaming);

void printUsage(std::FILE *stream, const char *program, Streaming streaming);

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_OPTIONS_H
