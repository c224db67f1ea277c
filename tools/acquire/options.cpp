#include "options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

#include "number_text.h"

namespace kz::acquire {
namespace {

// Largest buffer whose byte size, samples x 2, still fits the library's
// 32-bit sizes.
constexpr std::uint32_t kMaxBufferSamples = std::numeric_limits<std::uint32_t>::max() / 2;
// 65536. printUsage writes this figure and the other limits out by hand, so they have to change
// together.
constexpr std::uint32_t kMaxPool = 1u << 16;

// The bounds of one option that takes a fractional number. The text is only shown, not compared,
// so it has to be kept in step with low and high.
struct NumberRange {
  const char *option;
  double low;  // excluded when lowOpen
  bool lowOpen;
  double high;
  const char *text;  // the range as the message gives it
};

// A row makes option() accept and check a name, but does not give it a field: the assignment there
// sends whatever is neither --rate nor --frequency to duration, so a new row needs a change there
// too.
constexpr NumberRange kNumberRanges[] = {
    {"--rate", kMinRate, false, kMaxRate, "a number of samples/s from 1e-6 to 1e12"},
    {"--frequency", 0.0, true, kMaxFrequency, "a number of Hz above 0, at most 1e12"},
    {"--duration", 0.0, true, kMaxDuration, "a number of seconds above 0, at most 86400"},
};

// Null means that the name is not in the table, which option() takes as the sign to try its next
// branch.
const NumberRange *numberRange(std::string_view option) {
  for (const NumberRange &range : kNumberRanges) {
    if (option == range.option) return &range;
  }
  return nullptr;
}

// With lowOpen the bound itself is refused: a frequency of 0 fails 0 > 0, while a rate of exactly
// 1e-6 passes.
bool inRange(const NumberRange &range, double value) {
  return (range.lowOpen ? value > range.low : value >= range.low) && value <= range.high;
}

// from_chars ignores the locale and skips no leading spaces. Comparing stop with end refuses
// trailing text, as in "10k", and isfinite refuses "inf" and "nan", which from_chars reads as
// numbers.
bool parseNumber(std::string_view text, double &value) {
  const char *end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && std::isfinite(value);
}

// For an unsigned type from_chars takes no sign, so "-1" fails instead of wrapping. "1e3" fails
// because reading stops at the "e", and 4294967296 because it does not fit. Zero passes and is
// left to the caller.
bool parseCount(std::string_view text, std::uint32_t &value) {
  const char *end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end;
}

// "last.svg", "Last.SVG": the name ends in .svg, in any case.
bool hasSvgExtension(std::string_view name) {
  constexpr std::string_view kExtension = ".svg";
  // Without this test the subtraction below would wrap around for a name shorter than the
  // extension.
  if (name.size() < kExtension.size()) return false;
  const std::string_view end = name.substr(name.size() - kExtension.size());
  for (std::size_t i = 0; i < kExtension.size(); ++i) {
    // tolower is undefined for a negative char, which a non-ASCII byte is where char is signed;
    // hence the cast.
    if (std::tolower(static_cast<unsigned char>(end[i])) != kExtension[i]) return false;
  }
  return true;
}

constexpr const char *kNoStreaming =
    "this build cannot stream: it was built without libkzmem32-stream, which needs libzmq "
    "(libzmq3-dev) at build time";

class Parser {
 public:
  Parser(std::span<char *const> arguments, Streaming streaming)
      : arguments_(arguments), streaming_(streaming) {}

  ParsedOptions run() {
    for (next_ = 1; next_ < arguments_.size() && result_.outcome == ParsedOptions::Outcome::run;) {
      option(arguments_[next_++]);
    }
    if (result_.outcome == ParsedOptions::Outcome::run) {
      const Options &o = result_.options;
      if (o.stream.empty() && (!o.curveSecretFile.empty() || !o.curveAllowed.empty())) {
        fail("the CURVE options need --stream");
      } else if (o.curveSecretFile.empty() && !o.curveAllowed.empty()) {
        fail("--curve-allow needs --curve-secret-file");
      } else if (!o.stream.empty() && !o.share.empty()) {
        fail("--stream and --share hand the buffers on in two ways: choose one");
      } else {
        warnAboutAliasing();
      }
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
    // "--plot=" counts as a value given, though an empty one; refusing it is left to the caller.
    if (hasInline) {
      out = inlineValue;
      return true;
    }
    // run() has already stepped past the option's name, so next_ is where its value should be.
    if (next_ >= arguments_.size()) {
      fail(std::string(name) + " needs a value");
      return false;
    }
    // Taken as it stands, even when it looks like an option: "--output --quiet" names a file
    // "--quiet".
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
    } else if (const NumberRange *range = numberRange(name)) {
      std::string_view text;
      if (!value(name, inlineValue, hasInline, text)) return;
      double number = 0;
      if (!parseNumber(text, number) || !inRange(*range, number)) {
        return fail(std::string(name) + " needs " + range->text + ", not \"" + std::string(text) +
                    "\"");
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
      // The plot is always SVG: a name that says otherwise would mislead
      // whatever opens the file by its name.
      if (name == "--plot" && !hasSvgExtension(text)) {
        return fail("--plot needs a file name ending in .svg, not \"" + std::string(text) + "\"");
      }
      (name == "--output" ? o.output : o.plot) = std::string(text);
    } else if (streaming_ == Streaming::notBuilt &&
               (name == "--stream" || name == "--curve-secret-file" || name == "--curve-allow")) {
      fail(std::string(name) + ": " + kNoStreaming);
    } else if (name == "--stream") {
      std::string_view text;
      if (!value(name, inlineValue, hasInline, text)) return;
      if (text.empty()) return fail("--stream needs an endpoint such as tcp://*:5555");
      o.stream = std::string(text);
    } else if (name == "--share") {
      std::string_view text;
      if (!value(name, inlineValue, hasInline, text)) return;
      if (text.empty()) return fail("--share needs a segment name such as run");
      o.share = std::string(text);
    } else if (name == "--curve-secret-file" || name == "--curve-allow") {
      std::string_view text;
      if (!value(name, inlineValue, hasInline, text)) return;
      if (text.empty()) return fail(std::string(name) + " needs a file name");
      if (name == "--curve-allow")
        o.curveAllowed.emplace_back(text);
      else
        o.curveSecretFile = std::string(text);
    } else if (name == "--stats-json") {
      std::string_view text;
      if (!value(name, inlineValue, hasInline, text)) return;
      if (text.empty()) return fail(std::string(name) + " needs a file name");
      o.statsJson = std::string(text);
    } else {
      fail("unknown argument \"" + std::string(argument) + "\"");
    }
  }

  // Samples taken less than twice per period show a lower frequency than
  // the sine has: allowed, since showing that is a fair use of the demo, but
  // said.
  void warnAboutAliasing() {
    const Options &o = result_.options;
    if (o.frequency <= o.rate / 2) return;
    // The distance from the frequency to the nearest multiple of the rate. At 1000 samples/s, 900
    // Hz gives |900 - 1000 x 1| = 100 Hz, and 2300 Hz gives |2300 - 1000 x 2| = 300 Hz.
    const double apparent = std::fabs(o.frequency - o.rate * std::nearbyint(o.frequency / o.rate));
    result_.warnings.push_back("--frequency " + engineering(o.frequency, kHertzUnit) +
                               " is above half the sample rate (" +
                               engineering(o.rate / 2, kHertzUnit) + "): the samples show " +
                               engineering(apparent, kHertzUnit) + " instead");
  }

  std::span<char *const> arguments_;
  Streaming streaming_;
  std::size_t next_ = 1;
  ParsedOptions result_;
};

}  // namespace

ParsedOptions parseOptions(std::span<char *const> arguments, Streaming streaming) {
  return Parser(arguments, streaming).run();
}

void printUsage(std::FILE *stream, const char *program, Streaming streaming) {
  const char *streamOptions =
      streaming == Streaming::built
          ? "  --stream ENDPOINT   bind ENDPOINT (tcp://*:5555, ipc://PATH) and send every\n"
            "                      filled buffer to the receivers that connect (push/pull:\n"
            "                      each buffer to one, a slow one slows the run); a buffer\n"
            "                      returns to the empty list once it is on its way\n"
            "  --curve-secret-file FILE  with --stream: CURVE, the sender's secret key (as\n"
            "                      kzmem32-receive --curve-keygen writes it)\n"
            "  --curve-allow FILE  with --stream: admit only the client public keys in FILE\n"
            "                      (one per line; repeatable)\n"
          : "";
  const char *streamNote =
      streaming == Streaming::built
          ? ""
          : "\n"
            "Streaming (--stream, and CURVE) needs libzmq at build time (libzmq3-dev): this\n"
            "build has no libkzmem32-stream, so those options are left out.\n";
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
      "  --rate N            samples per second of the simulated device, 1e-6 to 1e12\n"
      "                      (default 1000000)\n"
      "  --frequency HZ      frequency of the simulated sine, at most 1e12 (default 1000);\n"
      "                      above half the rate it aliases, and a warning says so\n"
      "  --buffer-samples N  samples per buffer, 1 to 2147483647 (default 4096)\n"
      "  --pool N            buffers in the pool, 1 to 65536 (default 32)\n"
      "  --duration S        seconds of acquisition, at most 86400 (default 3)\n"
      "  --realtime          pace the device at --rate; without it the device runs\n"
      "                      as fast as it can\n"
      "  --output FILE       write every sample to FILE, raw little-endian int16\n"
      "  --plot FILE.svg     draw the last buffer's waveform as an SVG file, whose\n"
      "                      name must end in .svg (both files are opened before\n"
      "                      the run, and must differ)\n"
      "%s"
      "  --share NAME        make the pool the buffers of a shared segment NAME and\n"
      "                      put every filled buffer on its list \"filled\" for other\n"
      "                      processes (kzmem32-receive share:NAME) to read in place\n"
      "                      and free back to the segment, whence the device takes it\n"
      "                      again (Linux, in a build with libkzmem32-share)\n"
      "  --stats-json FILE   write the statistics of both lists and of the library's\n"
      "                      memory to FILE, one JSON line a second and one at the end\n"
      "  --quiet             print only the final audit line\n"
      "  --help              show this text\n"
      "%s"
      "\n"
      "Ctrl-C (SIGINT) or SIGTERM ends the run early: the device stops, the summary\n"
      "and the audit are printed, and the output file holds every buffer received.\n"
      "\n"
      "Exit status: 0 when every buffer passed its checks and the audit is clean,\n"
      "1 on a failed check, a failed audit or an error (a file that cannot be\n"
      "written is refused before the run), 2 on a usage error, 130 or 143 when a\n"
      "clean run was ended by SIGINT or SIGTERM.\n",
      program, streamOptions, streamNote);
}

}  // namespace kz::acquire
