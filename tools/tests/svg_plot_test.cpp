// The plot's structure: axes with ticks and labels, the bit range, the
// legend, and a waveform drawn where the axes say its samples belong.
#include "svg_plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace kz::acquire {
namespace {

// The text of the element or group with this id; empty when there is none.
std::string part(const std::string &svg, const std::string &id) {
  const std::size_t at = svg.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const std::size_t begin = svg.rfind('<', at);
  const bool group = svg.compare(begin, 3, "<g ") == 0;
  const std::size_t end = group ? svg.find("</g>", at) : svg.find('>', at);
  return svg.substr(begin, end - begin);
}

struct Tick {
  double position;  // x for the time axis, y for the value axis
  double value;     // from its label
};

// The ticks of an axis group, each read from its label's position and text.
std::vector<Tick> ticks(const std::string &axis, bool vertical) {
  const std::regex label(
      vertical ? R"re(class="tick-label" x="[-0-9.]+" y="([-0-9.]+)"[^>]*>([^<]+)<)re"
               : R"re(class="tick-label" x="([-0-9.]+)" y="[-0-9.]+"[^>]*>([^<]+)<)re");
  std::vector<Tick> found;
  for (std::sregex_iterator it(axis.begin(), axis.end(), label), end; it != end; ++it) {
    // A y label sits 4 pixels below its tick, so that it reads centred.
    const double position = std::stod((*it)[1]) - (vertical ? 4.0 : 0.0);
    found.push_back({position, std::stod((*it)[2])});
  }
  return found;
}

struct Point {
  double x;
  double y;
};

std::vector<Point> points(const std::string &shape) {
  const std::regex pair(R"re(([-0-9.]+),([-0-9.]+))re");
  const std::size_t at = shape.find("points=\"");
  const std::string list = shape.substr(at + 8, shape.find('"', at + 8) - at - 8);
  std::vector<Point> found;
  for (std::sregex_iterator it(list.begin(), list.end(), pair), end; it != end; ++it) {
    found.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
  }
  return found;
}

// Where the axis puts a value, from its first and last tick.
double placed(const std::vector<Tick> &axis, double value) {
  const Tick &a = axis.front();
  const Tick &b = axis.back();
  return a.position + (b.position - a.position) * (value - a.value) / (b.value - a.value);
}

// A sine-like ramp of n samples within the 12-bit range.
std::vector<std::int16_t> wave(std::size_t n) {
  std::vector<std::int16_t> samples(n);
  for (std::size_t i = 0; i < n; ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<int>((i * 37) % 3000) - 1500);
  return samples;
}

TEST(SvgPlot, AxesHaveEvenlySpacedLabelledTicksAndUnits) {
  const std::vector<std::int16_t> samples = wave(4096);
  const std::string svg = waveformSvg({samples, 1e6, 1000, 12});
  ASSERT_TRUE(svg.starts_with("<svg ") && svg.ends_with("</svg>\n"));
  for (const char *axisId : {"x-axis", "y-axis"}) {
    const std::string axis = part(svg, axisId);
    const std::vector<Tick> found = ticks(axis, axisId[0] == 'y');
    ASSERT_GE(found.size(), 4u) << axisId;
    const double step = found[1].value - found[0].value;
    const double pixels = found[1].position - found[0].position;
    for (std::size_t i = 1; i < found.size(); ++i) {
      EXPECT_NEAR(found[i].value - found[i - 1].value, step, 1e-9 * step) << axisId;
      EXPECT_NEAR(found[i].position - found[i - 1].position, pixels, 0.15) << axisId;
    }
    // One tick mark per label.
    std::size_t marks = 0;
    for (std::size_t at = 0; (at = axis.find("class=\"tick\"", at)) != std::string::npos; ++at)
      ++marks;
    EXPECT_EQ(marks, found.size()) << axisId;
  }
  EXPECT_NE(part(svg, "x-axis").find(">time from the buffer's first sample (ms)<"),
            std::string::npos);
  EXPECT_NE(part(svg, "y-axis").find(">value (counts)<"), std::string::npos);
  // 4096 samples at 1 MS/s last 4.095 ms: the time axis starts at 0 and its
  // last tick is 4.
  const std::vector<Tick> time = ticks(part(svg, "x-axis"), false);
  EXPECT_EQ(time.front().value, 0);
  EXPECT_EQ(time.back().value, 4);
}

TEST(SvgPlot, MarksTheRangeOfTheSignificantBitsAndNamesRateFrequencyAndBits) {
  const std::vector<std::int16_t> samples = wave(100);
  for (const std::int32_t bits : {12, 16}) {
    const std::string svg = waveformSvg({samples, 200000, 1500, bits});
    const std::string range = part(svg, "bit-range");
    const std::vector<Tick> values = ticks(part(svg, "y-axis"), true);
    const std::string top = std::to_string((1 << (bits - 1)) - 1);
    const std::string bottom = std::to_string(-(1 << (bits - 1)));
    EXPECT_NE(range.find(">+" + top + " (" + std::to_string(bits) + "-bit maximum)<"),
              std::string::npos)
        << range;
    EXPECT_NE(range.find(">" + bottom + " (" + std::to_string(bits) + "-bit minimum)<"),
              std::string::npos)
        << range;
    // The dashed lines stand where the value axis puts those values.
    const std::regex line(R"re(<line x1="[0-9.]+" y1="([0-9.]+)")re");
    std::vector<double> ys;
    for (std::sregex_iterator it(range.begin(), range.end(), line), end; it != end; ++it) {
      ys.push_back(std::stod((*it)[1]));
    }
    ASSERT_EQ(ys.size(), 2u);
    EXPECT_NEAR(ys[0], placed(values, std::stod(top)), 0.15);
    EXPECT_NEAR(ys[1], placed(values, std::stod(bottom)), 0.15);
    const std::string legend = part(svg, "legend");
    const std::string bitsText = std::to_string(bits) + " significant bits";
    for (const std::string &text :
         {std::string("1.5 kHz"), std::string("200 ksamples/s"), bitsText}) {
      EXPECT_NE(legend.find(text), std::string::npos) << text << " in " << legend;
    }
  }
}

struct ShapeCase {
  std::size_t samples;
  const char *shape;  // the id of the waveform's element
  std::size_t points;
};

TEST(SvgPlot, ATraceThroughEverySampleUpToOnePerColumnThenAnEnvelope) {
  const ShapeCase cases[] = {
      {0, "no-data", 0},
      {1, "trace", 1},
      {40, "trace", 40},
      {kPlotColumns, "trace", kPlotColumns},
      {kPlotColumns + 1, "envelope", std::size_t{2} * kPlotColumns},
      {1'000'000, "envelope", std::size_t{2} * kPlotColumns},
  };
  for (const ShapeCase &c : cases) {
    const std::vector<std::int16_t> samples = wave(c.samples);
    const std::string svg = waveformSvg({samples, 1e6, 1000, 12});
    for (const char *id : {"no-data", "trace", "envelope"}) {
      EXPECT_EQ(!part(svg, id).empty(), std::string(id) == c.shape) << c.samples << " " << id;
    }
    if (c.points != 0) {
      EXPECT_EQ(points(part(svg, c.shape)).size(), c.points) << c.samples;
    }
    EXPECT_EQ(svg.find("envelope") != std::string::npos,
              std::string(c.shape) == "envelope")  // the legend says so too
        << c.samples;
  }
}

TEST(SvgPlot, TheTraceStandsWhereTheAxesPutEachSample) {
  const std::vector<std::int16_t> samples = wave(300);
  const double rate = 50000;
  const std::string svg = waveformSvg({samples, rate, 1000, 12});
  const std::vector<Tick> time = ticks(part(svg, "x-axis"), false);
  const std::vector<Tick> values = ticks(part(svg, "y-axis"), true);
  const std::vector<Point> trace = points(part(svg, "trace"));
  ASSERT_EQ(trace.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_NEAR(trace[i].x, placed(time, 1000.0 * static_cast<double>(i) / rate), 0.15) << i;
    EXPECT_NEAR(trace[i].y, placed(values, samples[i]), 0.15) << i;
  }
}

TEST(SvgPlot, TheEnvelopeKeepsASingleSamplePeak) {
  std::vector<std::int16_t> samples(100'000, 0);
  samples[54'321] = 2047;
  samples[7] = -2048;
  const std::string svg = waveformSvg({samples, 1e6, 1000, 12});
  const std::vector<Tick> values = ticks(part(svg, "y-axis"), true);
  const std::vector<Point> envelope = points(part(svg, "envelope"));
  ASSERT_FALSE(envelope.empty());
  const auto [top, bottom] = std::minmax_element(
      envelope.begin(), envelope.end(), [](const Point &a, const Point &b) { return a.y < b.y; });
  EXPECT_NEAR(top->y, placed(values, 2047), 0.15);
  EXPECT_NEAR(bottom->y, placed(values, -2048), 0.15);
  const std::vector<Tick> time = ticks(part(svg, "x-axis"), false);
  EXPECT_NEAR(top->x, placed(time, 54.321), 1.0);  // within its pixel column
  EXPECT_NEAR(bottom->x, placed(time, 0.007), 1.0);
}

}  // namespace
}  // namespace kz::acquire
