#include "options.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

namespace kz::acquire {
namespace {

// Largest buffer whose byte size, samples x 2, still fits the library's
// 32-bit sizes.
constexpr std::uint32_t kMaxBufferSamples = std::numeric_limits<std::uint32_t>::max() / 2;
constexpr std::uint32_t kMaxPool = 1u << 16;
constexpr double kMaxDuration = 24.0 * 3600.0;

bool parseNumber(std::string_view text, double &value) {
  const char *end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && std::isfinite(value);
}

bool parseCount(std::string_view text, std::uint32_t &value) {
  const char *end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end;
}

class Parser {
 public:
  explicit Parser(std::span<char *const> arguments) : arguments_(arguments) {}

  ParsedOptions run() {
    for (next_ = 1; next_ < arguments_.size() && result_.outcome == ParsedOptions::Outcome::run;) {
      option(arguments_[next_++]);
    }
    return result_;
  }

 private:
  void fail(std::string message) {
    result_.outcome = ParsedOptions::Outcome::error;
    result_.error = std::move(message);
  }

  // The value of an option, given as "--name=value" or as the next argument.
  bool value(std::string_view name, std::string_view inlineValue, bool hasInline,
             std::string_view &out) {
    if (hasInline) {
      out = inlineValue;
      return true;
    }
    if (next_ >= arguments_.size()) {
      fail(std::string(name) + " needs a value");
      return false;
    }
    out = arguments_[next_++];
    return true;
  }

  void option(std::string_view argument) {
    std::string_view name = argument;
    std::string_view inlineValue;
    const auto equals = argument.find('=');
    const bool hasInline = argument.starts_with("--") && equals != std::string_view::npos;
    if (hasInline) {
      name = argument.substr(0, equals);
      inlineValue = argument.substr(equals + 1);
    }
    Options &o = result_.options;
    if (name == "--help" || name == "-h") {
      result_.outcome = ParsedOptions::Outcome::help;
    } else if (name == "--realtime" || name == "--quiet") {
      if (hasInline) return fail(std::string(name) + " takes no value");
      (name == "--realtime" ? o.realtime : o.quiet) = true;
    } else if (name == "--rate" || name == "--frequency" || name == "--duration") {
      std::string_view text;
      if (!value(name, inlineValue, hasInline, text)) return;
      double number = 0;
      if (!parseNumber(text, number) || number <= 0) {
        return fail(std::string(name) + " needs a positive number, not \"" + std::string(text) +
                    "\"");
      }
      if (name == "--duration" && number > kMaxDuration) {
        return fail("--duration is at most 86400 seconds");
      }
      (name == "--rate" ? o.rate : name == "--frequency" ? o.frequency : o.duration) = number;
    } else if (name == "--buffer-samples" || name == "--pool") {
      std::string_view text;
      if (!value(name, inlineValue, hasInline, text)) return;
      const std::uint32_t limit = name == "--pool" ? kMaxPool : kMaxBufferSamples;
      std::uint32_t count = 0;
      if (!parseCount(text, count) || count == 0 || count > limit) {
        return fail(std::string(name) + " needs a whole number from 1 to " + std::to_string(limit) +
                    ", not \"" + std::string(text) + "\"");
      }
      (name == "--pool" ? o.pool : o.bufferSamples) = count;
    } else if (name == "--output" || name == "--plot") {
      std::string_view text;
      if (!value(name, inlineValue, hasInline, text)) return;
      if (text.empty()) return fail(std::string(name) + " needs a file name");
      (name == "--output" ? o.output : o.plot) = std::string(text);
    } else {
      fail("unknown argument \"" + std::string(argument) + "\"");
    }
  }

  std::span<char *const> arguments_;
  std::size_t next_ = 1;
  ParsedOptions result_;
};

}  // namespace

ParsedOptions parseOptions(std::span<char *const> arguments) { return Parser(arguments).run(); }

void printUsage(std::FILE *stream, const char *program) {
  std::fprintf(
      stream,
      "Usage: %s [options]\n"
      "\n"
      "A simulated acquisition run through kzmem32: a device thread (the driver side)\n"
      "fills buffers taken from the \"empty\" list and appends them to the \"filled\"\n"
      "list; the application takes them, checks and measures them, and recycles them.\n"
      "At the end every buffer of the pool is audited and released.\n"
      "\n"
      "Options:\n"
      "  --rate N            samples per second of the simulated device (default 1000000)\n"
      "  --frequency HZ      frequency of the simulated sine (default 1000)\n"
      "  --buffer-samples N  samples per buffer (default 4096)\n"
      "  --pool N            buffers in the pool (default 32)\n"
      "  --duration S        seconds of acquisition (default 3)\n"
      "  --realtime          pace the device at --rate; without it the device runs\n"
      "                      as fast as it can\n"
      "  --output FILE       write every sample to FILE, raw little-endian int16\n"
      "  --plot FILE.svg     draw the last buffer's waveform as an SVG file\n"
      "  --quiet             print only the final audit line\n"
      "  --help              show this text\n"
      "\n"
      "Exit status: 0 when every buffer passed its checks and the audit is clean,\n"
      "1 on a failed check, a failed audit or an error, 2 on a usage error.\n",
      program);
}

}  // namespace kz::acquire
