// Command-line options of kzmem32-receive.
#ifndef KZMEM32_TOOLS_RECEIVE_OPTIONS_H
#define KZMEM32_TOOLS_RECEIVE_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace kz::receive {

// The exit status of a run that received no buffer at all, whatever the
// reason: apart from 1, so that a script can tell "nothing came" from
// "something came damaged or incomplete". The same for a stream and a
// shared segment.
inline constexpr int kNothingReceived = 3;

struct ReceiveOptions {
  std::string endpoint;
  double duration = 0.0;               // seconds; 0: until --count or a stop signal
  std::uint64_t count = 0;             // buffers; 0: no limit
  std::uint32_t bufferSamples = 4096;  // what every buffer must hold, as the sender's
  std::uint32_t pool = 32;
  bool bind = false;
  bool quiet = false;
  std::string output;         // raw little-endian int16 samples, when not empty
  std::string plot;           // SVG of the last buffer, when not empty
  std::string statsJson;      // one JSON line of statistics a second, when not empty
  double rate = 1'000'000.0;  // the sender's, for the plot's time axis
  // CURVE client: the server's public key, and this client's key pair.
  std::string curveServerKey;
  std::string curveSecretFile;
  std::string curveKeygen;  // make a key pair into PREFIX.key and PREFIX.pub, then end
};

struct ParsedReceiveOptions {
  enum class Outcome { run, help, error } outcome = Outcome::run;
  ReceiveOptions options;
  std::string error;
};

ParsedReceiveOptions parseReceiveOptions(std::span<char *const> arguments);
void printReceiveUsage(std::FILE *stream, const char *program);

}  // namespace kz::receive

#endif
