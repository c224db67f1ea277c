// The command line: the ranges held at their edges, and the warning for a
// sine above half the sample rate.
#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kz::acquire {
namespace {

ParsedOptions parse(std::vector<std::string> arguments, Streaming streaming = Streaming::built) {
  arguments.insert(arguments.begin(), "kzmem32-acquire");
  std::vector<char *> argv;
  argv.reserve(arguments.size());
  for (std::string &argument : arguments) argv.push_back(argument.data());
  return parseOptions(argv, streaming);
}

std::string usageText(Streaming streaming) {
  std::FILE *file = std::tmpfile();
  if (file == nullptr) return "";
  printUsage(file, "kzmem32-acquire", streaming);
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
    text.push_back(static_cast<char>(c));
  std::fclose(file);
  return text;
}

struct EdgeCase {
  std::vector<std::string> arguments;
  bool accepted;
};

TEST(Options, RangesAreHeldAtTheirEdges) {
  // The limits come in pairs, the last accepted value and one just beyond it. A frequency has no
  // smallest value other than being above 0, hence 1e-300. The malformed numbers show that a value
  // must be a number from its first character to its last.
  const EdgeCase cases[] = {
      {{"--rate", "1e-6"}, true},
      {{"--rate", "9.99e-7"}, false},
      {{"--rate", "1e12"}, true},
      {{"--rate=1.000001e12"}, false},
      {{"--rate", "0"}, false},
      {{"--rate", "-5"}, false},
      {{"--rate", "1e400"}, false},  // out of double's range
      {{"--rate", "1e"}, false},
      {{"--rate", " 1"}, false},
      {{"--rate", "1x"}, false},
      {{"--frequency", "1e12"}, true},
      {{"--frequency", "1.1e12"}, false},
      {{"--frequency", "0"}, false},
      {{"--frequency", "1e-300"}, true},
      {{"--duration", "86400"}, true},
      {{"--duration", "86400.001"}, false},
      {{"--duration", "0"}, false},
      {{"--buffer-samples", "2147483647"}, true},
      {{"--buffer-samples", "2147483648"}, false},
      {{"--buffer-samples", "-1"}, false},
      {{"--pool", "65536"}, true},
      {{"--pool", "65537"}, false},
      {{"--pool", "1.5"}, false},
  };
  for (const EdgeCase &c : cases) {
    const ParsedOptions parsed = parse(c.arguments);
    // For the inline form front and back are the same string, which then appears twice in the
    // message.
    const std::string shown = c.arguments.front() + " " + c.arguments.back();
    EXPECT_EQ(parsed.outcome == ParsedOptions::Outcome::run, c.accepted) << shown;
    if (!c.accepted) {
      // The message names the option and, for a value, quotes it.
      const std::string option = c.arguments.front().substr(0, c.arguments.front().find('='));
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix. For "--rate=1.000001e12" the option has been cut down to "--rate" first.
      EXPECT_EQ(parsed.error.rfind(option, 0), 0u) << parsed.error;
    }
  }
}

TEST(Options, ValuesArriveWhereTheyBelong) {
  // Mixes the inline and the separate form, so that a value taken from the wrong argument would
  // shift those after it.
  const ParsedOptions parsed =
      parse({"--rate=200000", "--frequency", "1500", "--buffer-samples", "500", "--pool=8",
             "--duration", "0.25", "--realtime", "--quiet", "--output", "a.raw", "--plot=b.svg"});
  ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::run) << parsed.error;
  const Options &o = parsed.options;
  // Exact comparison is sound here: 200000, 1500 and 0.25 all have exact doubles.
  EXPECT_EQ(o.rate, 200000);
  EXPECT_EQ(o.frequency, 1500);
  EXPECT_EQ(o.bufferSamples, 500u);
  EXPECT_EQ(o.pool, 8u);
  EXPECT_EQ(o.duration, 0.25);
  EXPECT_TRUE(o.realtime);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.output, "a.raw");
  EXPECT_EQ(o.plot, "b.svg");
  // 1500 Hz is far below half the rate, 100,000 Hz, so no warning is due.
  EXPECT_TRUE(parsed.warnings.empty());
}

// The plot is always SVG, so its name must say so; the sample file may be
// called anything.
TEST(Options, ThePlotsNameMustEndInSvg) {
  const EdgeCase cases[] = {
      {{"--plot", "last.svg"}, true},      {{"--plot=Last.SVG"}, true},
      {{"--plot", "runs/2.svg"}, true},    {{"--plot", "last.png"}, false},
      {{"--plot", "last.svg.txt"}, false}, {{"--plot", "last"}, false},
      {{"--plot", "svg"}, false},          {{"--output", "samples.svg.raw"}, true},
  };
  for (const EdgeCase &c : cases) {
    const ParsedOptions parsed = parse(c.arguments);
    EXPECT_EQ(parsed.outcome == ParsedOptions::Outcome::run, c.accepted) << c.arguments.back();
    if (!c.accepted) {
      EXPECT_EQ(parsed.error,
                "--plot needs a file name ending in .svg, not \"" + c.arguments.back() + "\"");
    }
  }
}

// A build without the stream library refuses the streaming options as a
// usage error naming the option and the missing library; a build with it
// takes them.
TEST(Options, StreamingOptionsNeedABuildWithTheStream) {
  const std::vector<std::string> cases[] = {
      {"--stream", "ipc://stream"},
      {"--stream=tcp://*:5555"},
      {"--curve-secret-file", "server.key"},
      {"--curve-allow=viewer.pub"},
  };
  for (const std::vector<std::string> &arguments : cases) {
    const ParsedOptions without = parse(arguments, Streaming::notBuilt);
    ASSERT_EQ(without.outcome, ParsedOptions::Outcome::error) << arguments.front();
    const std::string option = arguments.front().substr(0, arguments.front().find('='));
    EXPECT_EQ(without.error.rfind(option + ": ", 0), 0u) << without.error;
    EXPECT_NE(without.error.find("libzmq"), std::string::npos) << without.error;
  }
  const ParsedOptions with = parse({"--stream", "ipc://stream", "--curve-secret-file", "server.key",
                                    "--curve-allow", "viewer.pub"},
                                   Streaming::built);
  ASSERT_EQ(with.outcome, ParsedOptions::Outcome::run) << with.error;
  EXPECT_EQ(with.options.stream, "ipc://stream");
  EXPECT_EQ(with.options.curveAllowed, std::vector<std::string>{"viewer.pub"});
}

TEST(Options, TheUsageOffersStreamingOnlyWhereItIsBuilt) {
  const std::string with = usageText(Streaming::built);
  const std::string without = usageText(Streaming::notBuilt);
  for (const char *option :
       {"--stream ENDPOINT", "--curve-secret-file FILE", "--curve-allow FILE"}) {
    EXPECT_NE(with.find(option), std::string::npos) << option;
    EXPECT_EQ(without.find(option), std::string::npos) << option;
  }
  EXPECT_NE(without.find("needs libzmq at build time"), std::string::npos) << without;
  EXPECT_EQ(with.find("libzmq"), std::string::npos) << with;
  // Both end with the exit statuses, the rest of the text unchanged.
  for (const std::string *text : {&with, &without}) {
    EXPECT_NE(text->find("--stats-json FILE"), std::string::npos);
    EXPECT_NE(text->find("2 on a usage error"), std::string::npos);
  }
}

struct AliasCase {
  const char *rate;
  const char *frequency;
  const char *warning;  // empty for none
};

TEST(Options, ASineAboveHalfTheRateIsAllowedWithAWarning) {
  // The frequency shown is the distance to the nearest multiple of the rate: 2300 Hz at 1000
  // samples per second lies 300 from 2000, and 600 kHz lies 400 kHz from 1 MHz. Exactly half the
  // rate gives no warning. 500,001 Hz shows as 499,999 Hz, which three digits round to 500 kHz.
  const AliasCase cases[] = {
      {"1e6", "500000", ""},
      {"1e6", "500001",
       "--frequency 500 kHz is above half the sample rate (500 kHz): the samples "
       "show 500 kHz instead"},
      {"1e6", "600000",
       "--frequency 600 kHz is above half the sample rate (500 kHz): the samples "
       "show 400 kHz instead"},
      {"1e6", "1e6",
       "--frequency 1 MHz is above half the sample rate (500 kHz): the samples show "
       "0 Hz instead"},
      {"1000", "2300",
       "--frequency 2.3 kHz is above half the sample rate (500 Hz): the samples "
       "show 300 Hz instead"},
      {"1e-6", "1e12",
       "--frequency 1 THz is above half the sample rate (500e-9 Hz): the "
       "samples show 0 Hz instead"},
  };
  for (const AliasCase &c : cases) {
    const ParsedOptions parsed = parse({"--rate", c.rate, "--frequency", c.frequency});
    ASSERT_EQ(parsed.outcome, ParsedOptions::Outcome::run) << parsed.error;
    if (*c.warning == '\0') {
      EXPECT_TRUE(parsed.warnings.empty()) << c.frequency;
    } else {
      // Must stop the test on failure, since the next line reads the first element.
      ASSERT_EQ(parsed.warnings.size(), 1u) << c.frequency;
      EXPECT_EQ(parsed.warnings[0], c.warning);
    }
  }
}

// --share names the segment; it and --stream are two ways of handing the
// buffers on, and one run takes one of them.
TEST(Options, ShareNamesASegmentAndExcludesTheStream) {
  const ParsedOptions named = parse({"--share", "run"});
  ASSERT_EQ(named.outcome, ParsedOptions::Outcome::run) << named.error;
  EXPECT_EQ(named.options.share, "run");
  EXPECT_EQ(parse({"--share=run"}).options.share, "run");

  struct Refused {
    std::vector<std::string> arguments;
    const char *says;
  };
  const Refused refused[] = {
      {{"--share", ""}, "--share needs a segment name"},
      {{"--share"}, "--share needs a value"},
      {{"--share", "run", "--stream", "ipc://x"}, "--stream and --share"},
  };
  for (const Refused &r : refused) {
    const ParsedOptions parsed = parse(r.arguments);
    EXPECT_EQ(parsed.outcome, ParsedOptions::Outcome::error) << r.says;
    EXPECT_NE(parsed.error.find(r.says), std::string::npos) << parsed.error;
  }
}

}  // namespace
}  // namespace kz::acquire
