#include "receive_options.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace kz::receive {
namespace {

// Accepts the text only when the whole of it is one number in T's range: "12x" stops before the
// end, and " 1", "+1" and an empty text do not match at all. For an unsigned T "-1" fails as well.
// The value may have been written even when the result is false, as with "12x".
template <class T>
bool parseNumber(std::string_view text, T &value) {
  const char *end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end;
}

}  // namespace

ParsedReceiveOptions parseReceiveOptions(std::span<char *const> arguments) {
  ParsedReceiveOptions result;
  ReceiveOptions &o = result.options;
  auto fail = [&](std::string message) {
    result.outcome = ParsedReceiveOptions::Outcome::error;
    result.error = std::move(message);
    return result;
  };
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    std::string_view name = argument;
    std::string_view text;
    bool hasInline = false;
    if (argument.starts_with("--")) {
      if (const auto equals = argument.find('='); equals != std::string_view::npos) {
        name = argument.substr(0, equals);
        text = argument.substr(equals + 1);
        hasInline = true;
      }
    }
    auto value = [&]() -> bool {
      if (hasInline) return true;
      if (i + 1 >= arguments.size()) return false;
      text = arguments[++i];
      return true;
    };
    if (name == "--help" || name == "-h") {
      result.outcome = ParsedReceiveOptions::Outcome::help;
      return result;
    } else if (name == "--bind" || name == "--quiet") {
      if (hasInline) return fail(std::string(name) + " takes no value");
      (name == "--bind" ? o.bind : o.quiet) = true;
    } else if (name == "--duration" || name == "--rate") {
      if (!value()) return fail(std::string(name) + " needs a value");
      double number = 0;
      if (!parseNumber(text, number) || !std::isfinite(number) || number <= 0 || number > 1e12)
        return fail(std::string(name) + " needs a number above 0, not \"" + std::string(text) +
                    "\"");
      (name == "--duration" ? o.duration : o.rate) = number;
    } else if (name == "--count") {
      if (!value()) return fail("--count needs a value");
      if (!parseNumber(text, o.count) || o.count == 0)
        return fail("--count needs a whole number above 0, not \"" + std::string(text) + "\"");
    } else if (name == "--buffer-samples" || name == "--pool") {
      if (!value()) return fail(std::string(name) + " needs a value");
      std::uint32_t n = 0;
      const std::uint32_t limit = name == "--pool" ? (1u << 16) : 0x7FFF'FFFFu;
      if (!parseNumber(text, n) || n == 0 || n > limit)
        return fail(std::string(name) + " needs a whole number from 1 to " + std::to_string(limit) +
                    ", not \"" + std::string(text) + "\"");
      (name == "--pool" ? o.pool : o.bufferSamples) = n;
    } else if (name == "--output" || name == "--plot" || name == "--stats-json" ||
               name == "--curve-server-key" || name == "--curve-secret-file" ||
               name == "--curve-keygen") {
      if (!value()) return fail(std::string(name) + " needs a value");
      if (text.empty()) return fail(std::string(name) + " needs a value");
      std::string &target = name == "--output"              ? o.output
                            : name == "--plot"              ? o.plot
                            : name == "--stats-json"        ? o.statsJson
                            : name == "--curve-server-key"  ? o.curveServerKey
                            : name == "--curve-secret-file" ? o.curveSecretFile
                                                            : o.curveKeygen;
      target = std::string(text);
    } else if (!argument.starts_with("-") && o.endpoint.empty()) {
      o.endpoint = std::string(argument);
    } else {
      return fail("unknown argument \"" + std::string(argument) + "\"");
    }
  }
  if (o.curveKeygen.empty() && o.endpoint.empty()) return fail("the endpoint is missing");
  if (o.curveServerKey.empty() != o.curveSecretFile.empty())
    return fail("CURVE needs both --curve-server-key and --curve-secret-file");
  return result;
}

void printReceiveUsage(std::FILE *stream, const char *program) {
  std::fprintf(
      stream,
      "Usage: %s ENDPOINT [options]\n"
      "\n"
      "Receives the buffers that kzmem32-acquire --stream sends and makes the demo's\n"
      "checks on each (sequence, checksum, stamp, significant bits, valid count):\n"
      "connects to ENDPOINT (tcp://HOST:PORT, ipc://PATH) and ends after --duration,\n"
      "after --count buffers, or on Ctrl-C (SIGINT) or SIGTERM.\n"
      "ENDPOINT share:NAME takes the buffers of kzmem32-acquire --share NAME from its\n"
      "segment instead, reads them in place and frees them back to it; it ends also\n"
      "when the sharing process has gone and nothing is left to take.\n"
      "\n"
      "Options:\n"
      "  --duration S         seconds to receive (default: until --count or a signal)\n"
      "  --count N            end after N buffers\n"
      "  --buffer-samples N   samples every buffer must hold, as the sender's (default 4096)\n"
      "  --pool N             buffers to receive into, 1 to 65536 (default 32)\n"
      "  --bind               bind ENDPOINT instead of connecting to it\n"
      "  --output FILE        write every sample to FILE, raw little-endian int16\n"
      "  --plot FILE.svg      draw the last buffer's waveform as an SVG file\n"
      "  --stats-json FILE    write the statistics of both lists, of the library's memory\n"
      "                       and of the stream to FILE, one JSON line a second\n"
      "  --rate N             the sender's samples per second, for the plot (default 1e6)\n"
      "  --curve-server-key KEY   CURVE: the sender's public key (40 Z85 characters)\n"
      "  --curve-secret-file FILE CURVE: this receiver's secret key, as written by\n"
      "                       --curve-keygen; its public key must be allowed by the sender\n"
      "  --curve-keygen PREFIX    write a new key pair to PREFIX.key (secret, mode 0600)\n"
      "                       and PREFIX.pub, then end\n"
      "  --quiet              print only the final line\n"
      "  --help               show this text\n"
      "\n"
      "Exit status: 0 when no buffer was lost, repeated or damaged (and --count were\n"
      "received), 1 otherwise or on an error, 2 on a usage error, 3 when no buffer was\n"
      "received at all (no peer connected, the sender refused this receiver, or nothing\n"
      "arrived; for share:NAME, no such segment appeared or nothing was put on it: the\n"
      "reason is printed on stderr).\n",
      program);
}

}  // namespace kz::receive
