/*
 * Draws one buffer of samples as a standalone SVG picture, built up as a single string.
 * waveformSvg derives two linear axes from the sample count, rate and significant bits, and the
 * helpers append their elements using those axes. What is appended later is painted over what came
 * earlier, so the grid comes first, then the zero line and bit range, then the data, and the frame
 * last. Buffers with more samples than the plot has pixel columns are drawn as a minimum/maximum
 * envelope, smaller ones as a line through every sample.
 */
#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "number_text.h"

namespace kz::acquire {
namespace {

constexpr int kWidth = 900;
constexpr int kHeight = 460;
constexpr int kLeft = 80;
// The plot area is exactly kPlotColumns pixels wide, so each column of the envelope covers one
// pixel.
constexpr int kRight = kLeft + kPlotColumns;
constexpr int kTop = 70;
constexpr int kBottom = 390;
constexpr int kTargetIntervals = 8;         // ticks per axis, roughly
constexpr std::size_t kMarkedSamples = 64;  // up to this many, each sample gets a dot
constexpr const char *kTraceColour = "#1f5fa8";
constexpr const char *kRangeColour = "#c0392b";
constexpr const char *kTextStyle = "font-family=\"sans-serif\" font-size=\"12\" fill=\"#222\"";

// Works character by character on the input, so the ampersands it writes itself are not escaped
// again.
std::string escapeXml(const std::string &text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A linear map from a span of values onto a span of pixels.
struct Axis {
  double low;
  double high;
  double pixelLow;   // where low is drawn
  double pixelHigh;  // where high is drawn
  // pixelLow may be the larger one, which is how the value axis grows upwards although SVG's y
  // grows downwards. low and high must differ; waveformSvg sees to that even for an empty buffer.
  double at(double value) const {
    return pixelLow + (pixelHigh - pixelLow) * (value - low) / (high - low);
  }
};

// The smallest of 1, 2 or 5 times a power of ten that is at least raw.
double niceStep(double raw) {
  // raw must be above zero for the logarithm. For 10240 the power is 10000: 1 times that is too
  // small, so the step becomes 20000.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double multiple : {1.0, 2.0, 5.0}) {
    // The tolerance keeps a raw that rounding left a hair above a nice value from jumping to the
    // next one.
    if (multiple * power >= raw * (1 - 1e-9)) return multiple * power;
  }
  // Reached when raw is more than 5 times the power: 70 gives 100.
  return 10.0 * power;
}

std::vector<double> ticks(const Axis &axis) {
  const double step = niceStep((axis.high - axis.low) / kTargetIntervals);
  std::vector<double> values;
  // Each tick is a whole multiple of the step, not a running sum, so errors do not add up, and the
  // tolerances keep ticks that fall on the ends. From -40960 to 40960 in steps of 20000, k runs
  // from -2 to 2 and gives five ticks.
  for (double k = std::ceil(axis.low / step - 1e-9); k * step <= axis.high + step * 1e-9; ++k) {
    values.push_back(k * step + 0.0);  // + 0.0 turns -0 into 0
  }
  return values;
}

// As many decimals as the step needs; far from 1, a power of ten instead.
std::string tickLabel(double value, double step) {
  if (value == 0) return "0";
  if (step >= 1e-4 && std::fabs(value) < 1e7) {
    // A step of 0.05 has -log10 of about 1.3 and gets 2 decimals; 0.2 gets 1, and 20000 gets none.
    // Taking off 1e-9 keeps rounding from giving a step such as 0.01 a digit too many.
    const int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
    return formatted("%.*f", decimals, value);
  }
  return engineeringNumber(value);
}

void axisLines(std::string &svg, const Axis &time, const Axis &value) {
  svg += "<g id=\"x-axis\">\n";
  const std::vector<double> timeTicks = ticks(time);
  // tickLabel needs the step, which is read back from the first two ticks; 1.0 stands in when
  // there are fewer.
  const double timeStep = timeTicks.size() > 1 ? timeTicks[1] - timeTicks[0] : 1.0;
  for (const double t : timeTicks) {
    const double x = time.at(t);
    svg += formatted(
        "<line class=\"grid\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#eee\"/>\n", x,
        kTop, x, kBottom);
    svg += formatted(
        "<line class=\"tick\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#444\"/>\n", x,
        kBottom, x, kBottom + 5);
    svg += formatted(
        "<text class=\"tick-label\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" %s>%s</text>\n", x,
        kBottom + 19, kTextStyle, tickLabel(t, timeStep).c_str());
  }
  svg += formatted(
      "<text class=\"axis-label\" x=\"%d\" y=\"%d\" text-anchor=\"middle\" %s>"
      "time from the buffer's first sample (ms)</text>\n",
      (kLeft + kRight) / 2, kBottom + 44, kTextStyle);
  svg += "</g>\n<g id=\"y-axis\">\n";
  const std::vector<double> valueTicks = ticks(value);
  const double valueStep = valueTicks.size() > 1 ? valueTicks[1] - valueTicks[0] : 1.0;
  for (const double v : valueTicks) {
    const double y = value.at(v);
    svg += formatted(
        "<line class=\"grid\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#eee\"/>\n",
        kLeft, y, kRight, y);
    svg += formatted(
        "<line class=\"tick\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#444\"/>\n",
        kLeft - 5, y, kLeft, y);
    // SVG places text by its baseline, so 4 pixels further down brings the label level with its
    // tick.
    svg += formatted(
        "<text class=\"tick-label\" x=\"%d\" y=\"%.1f\" text-anchor=\"end\" %s>%s</text>\n",
        kLeft - 8, y + 4, kTextStyle, tickLabel(v, valueStep).c_str());
  }
  // Rotated about its own anchor point, so the text turns in place halfway up the axis.
  svg += formatted(
      "<text class=\"axis-label\" x=\"22\" y=\"%d\" text-anchor=\"middle\" "
      "transform=\"rotate(-90 22 %d)\" %s>value (counts)</text>\n",
      (kTop + kBottom) / 2, (kTop + kBottom) / 2, kTextStyle);
  svg += "</g>\n";
}

// Dashed lines at the lowest and highest value the significant bits can hold.
void bitRange(std::string &svg, const Axis &value, std::int32_t bits, double full) {
  svg += "<g id=\"bit-range\">\n";
  // For 12 bits full is 2048 and the lines lie at 2047 and -2048. The labels go above the upper
  // line and below the lower one, outside the range.
  for (const double limit : {full - 1, -full}) {
    const double y = value.at(limit);
    svg += formatted(
        "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"%s\" "
        "stroke-dasharray=\"6 4\"/>\n",
        kLeft, y, kRight, y, kRangeColour);
    svg += formatted(
        "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\" font-family=\"sans-serif\" "
        "font-size=\"11\" fill=\"%s\">%s%d (%d-bit %s)</text>\n",
        kRight - 4, limit > 0 ? y - 4 : y + 13, kRangeColour, limit > 0 ? "+" : "",
        static_cast<int>(limit), bits, limit > 0 ? "maximum" : "minimum");
  }
  svg += "</g>\n";
}

void trace(std::string &svg, std::span<const std::int16_t> samples, const Axis &time,
           const Axis &value, double period) {
  svg +=
      formatted("<polyline id=\"trace\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" points=\"",
                kTraceColour);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    svg += formatted("%.1f,%.1f ", time.at(static_cast<double>(i) * period), value.at(samples[i]));
  }
  // The space after the last point becomes the closing quote. This counts on at least one sample,
  // and waveformSvg does not call trace for an empty buffer.
  svg.back() = '"';
  svg += "/>\n";
  if (samples.size() > kMarkedSamples) return;
  svg += "<g id=\"markers\">\n";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    svg += formatted("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\" fill=\"%s\"/>\n",
                     time.at(static_cast<double>(i) * period), value.at(samples[i]), kTraceColour);
  }
  svg += "</g>\n";
}

// Each pixel column's minimum and maximum: the maxima left to right, then
// the minima back, as one closed shape.
void envelope(std::string &svg, std::span<const std::int16_t> samples, const Axis &time,
              const Axis &value, double period) {
  const std::size_t n = samples.size();
  std::vector<double> xs;
  std::vector<double> lows;
  std::vector<double> highs;
  for (std::size_t column = 0; column < static_cast<std::size_t>(kPlotColumns); ++column) {
    // The columns split the samples without gap or overlap: at 2.5 samples per column they begin
    // at 0, 2, 5 and 7. There must be at least as many samples as columns, or some column would be
    // empty and minmax_element would give nothing to dereference.
    const std::size_t begin = n * column / kPlotColumns;
    const std::size_t end = n * (column + 1) / kPlotColumns;
    const auto [low, high] =
        std::minmax_element(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                            samples.begin() + static_cast<std::ptrdiff_t>(end));
    // The middle of the column's samples: for 2, 3 and 4, begin is 2 and end is 5, which gives 3.
    xs.push_back(time.at(0.5 * static_cast<double>(begin + end - 1) * period));
    lows.push_back(value.at(*low));
    highs.push_back(value.at(*high));
  }
  svg += formatted(
      "<polygon id=\"envelope\" fill=\"%s\" fill-opacity=\"0.35\" stroke=\"%s\" "
      "stroke-width=\"0.8\" stroke-linejoin=\"round\" points=\"",
      kTraceColour, kTraceColour);
  for (std::size_t i = 0; i < xs.size(); ++i) svg += formatted("%.1f,%.1f ", xs[i], highs[i]);
  // The test comes before the decrement, so the unsigned index still reaches 0 and the loop ends
  // there.
  for (std::size_t i = xs.size(); i-- > 0;) svg += formatted("%.1f,%.1f ", xs[i], lows[i]);
  svg.back() = '"';
  svg += "/>\n";
}

void legend(std::string &svg, const WaveformPlot &plot, bool enveloped) {
  const std::size_t n = plot.samples.size();
  svg += formatted(
      "<text id=\"title\" x=\"%d\" y=\"26\" font-family=\"sans-serif\" font-size=\"15\" "
      "font-weight=\"bold\" fill=\"#222\">kzmem32-acquire: %s</text>\n",
      kLeft,
      n == 0 ? "no buffer was received"
             : escapeXml("the last buffer received, " + countOf(n, kSampleUnit)).c_str());
  svg += "<g id=\"legend\">\n";
  int x = kLeft;
  const int y = 50;
  if (enveloped) {
    svg += formatted(
        "<rect x=\"%d\" y=\"%d\" width=\"18\" height=\"10\" fill=\"%s\" "
        "fill-opacity=\"0.35\" stroke=\"%s\"/>\n",
        x, y - 9, kTraceColour, kTraceColour);
  } else {
    svg += formatted(
        "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\"/>\n", x,
        y - 4, x + 18, y - 4, kTraceColour);
  }
  // Past the 18 pixels of the colour sample and a gap of 6.
  x += 24;
  std::string text = "noisy " + engineering(plot.frequency, kHertzUnit) + " sine sampled at " +
                     engineering(plot.rate, kSampleRateUnit) + ", " + std::to_string(plot.bits) +
                     " significant bits";
  if (enveloped) {
    // Shown with one decimal below 100, where the fraction still matters, and as a whole number
    // from there on.
    const double perColumn = static_cast<double>(n) / kPlotColumns;
    text += "; min/max envelope, " +
            (perColumn < 100 ? formatted("%.1f", perColumn)
                             : groupedDigits(static_cast<std::uint64_t>(std::lround(perColumn)))) +
            " samples per pixel column";
  }
  svg += formatted("<text x=\"%d\" y=\"%d\" %s>%s</text>\n", x, y, kTextStyle,
                   escapeXml(text).c_str());
  svg += "</g>\n";
}

}  // namespace

std::string waveformSvg(const WaveformPlot &plot) {
  const std::span<const std::int16_t> samples = plot.samples;
  // With at least 2 bits full - 1 stays above zero, which bitRange needs to tell the maximum from
  // the minimum by sign.
  const std::int32_t bits = std::clamp(plot.bits, 2, 16);
  const double full = static_cast<double>(std::int64_t{1} << (bits - 1));
  // The rate is a divisor here and must not be zero; 1000 samples a second give 1 ms.
  const double period = 1000.0 / plot.rate;  // ms
  // A single sample is shown across one sample period.
  const double span =
      samples.size() > 1 ? static_cast<double>(samples.size() - 1) * period : period;
  const Axis time{0.0, span, double{kLeft}, double{kRight}};
  // A quarter more than the bits can hold, so that their range shows inside.
  const Axis value{-1.25 * full, 1.25 * full, double{kBottom}, double{kTop}};
  // Also what makes envelope() valid, since each column then holds a sample or more.
  const bool enveloped = samples.size() > static_cast<std::size_t>(kPlotColumns);

  std::string svg = formatted(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d "
      "%d\">\n"
      "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n",
      kWidth, kHeight, kWidth, kHeight, kWidth, kHeight);
  legend(svg, plot, enveloped);
  axisLines(svg, time, value);
  svg +=
      formatted("<line id=\"zero\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#bbb\"/>\n",
                kLeft, value.at(0), kRight, value.at(0));
  bitRange(svg, value, bits, full);
  // The axes and the bit range are drawn even without samples; only the data gives way to a note.
  if (samples.empty()) {
    svg += formatted(
        "<text id=\"no-data\" x=\"%d\" y=\"%d\" text-anchor=\"middle\" %s>"
        "no buffer was received</text>\n",
        (kLeft + kRight) / 2, (kTop + kBottom) / 2 - 10, kTextStyle);
  } else if (enveloped) {
    envelope(svg, samples, time, value, period);
  } else {
    trace(svg, samples, time, value, period);
  }
  svg += formatted(
      "<rect id=\"frame\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
      "stroke=\"#444\"/>\n",
      kLeft, kTop, kRight - kLeft, kBottom - kTop);
  svg += "</svg>\n";
  return svg;
}

}  // namespace kz::acquire
