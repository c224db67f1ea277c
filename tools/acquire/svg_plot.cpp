#include "svg_plot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kz::acquire {
namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 300;
constexpr int kMargin = 20;
constexpr int kCaptionHeight = 24;
constexpr int kPlotWidth = kWidth - 2 * kMargin;
constexpr int kPlotTop = kMargin + kCaptionHeight;
constexpr int kPlotHeight = kHeight - kPlotTop - kMargin;

struct Point {
  double x;
  double y;
};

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

// Sample values to plot coordinates: full scale of the significant bits
// spans the plot's height, positive up.
class Scale {
 public:
  explicit Scale(std::int32_t bits)
      : full_(static_cast<double>(std::int64_t{1} << (std::clamp(bits, 2, 16) - 1))) {}
  double y(double sample) const {
    const double clamped = std::clamp(sample, -full_, full_);
    return kPlotTop + kPlotHeight * (0.5 - clamped / (2.0 * full_));
  }

 private:
  double full_;
};

std::vector<Point> tracePoints(std::span<const std::int16_t> samples, const Scale &scale) {
  std::vector<Point> points;
  const std::size_t n = samples.size();
  if (n == 0) return points;
  if (n <= 2 * static_cast<std::size_t>(kPlotWidth)) {
    const double step = n > 1 ? double{kPlotWidth} / static_cast<double>(n - 1) : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      points.push_back({kMargin + step * static_cast<double>(i), scale.y(samples[i])});
    }
    if (n == 1) points.push_back({double{kMargin + kPlotWidth}, points.front().y});
    return points;
  }
  for (int column = 0; column < kPlotWidth; ++column) {
    const std::size_t begin = n * static_cast<std::size_t>(column) / kPlotWidth;
    const std::size_t end = n * static_cast<std::size_t>(column + 1) / kPlotWidth;
    const auto [low, high] =
        std::minmax_element(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                            samples.begin() + static_cast<std::ptrdiff_t>(end));
    // Drawn in the order they occur, so the trace does not zigzag back.
    const bool lowFirst = low < high;
    const double x = kMargin + column + 0.5;
    points.push_back({x, scale.y(lowFirst ? *low : *high)});
    points.push_back({x, scale.y(lowFirst ? *high : *low)});
  }
  return points;
}

}  // namespace

std::string waveformSvg(std::span<const std::int16_t> samples, std::int32_t significantBits,
                        const std::string &caption) {
  const Scale scale(significantBits);
  char line[256];
  std::string svg;
  std::snprintf(line, sizeof line,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                "viewBox=\"0 0 %d %d\">\n",
                kWidth, kHeight, kWidth, kHeight);
  svg += line;
  std::snprintf(line, sizeof line, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", kWidth,
                kHeight);
  svg += line;
  svg += "<text x=\"" + std::to_string(kMargin) + "\" y=\"" + std::to_string(kMargin + 8) +
         "\" font-family=\"sans-serif\" font-size=\"14\">" + escapeXml(caption) + "</text>\n";
  std::snprintf(line, sizeof line,
                "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
                "stroke=\"#999\"/>\n",
                kMargin, kPlotTop, kPlotWidth, kPlotHeight);
  svg += line;
  std::snprintf(line, sizeof line,
                "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ccc\" "
                "stroke-dasharray=\"4 4\"/>\n",
                kMargin, scale.y(0), kMargin + kPlotWidth, scale.y(0));
  svg += line;

  const std::vector<Point> points = tracePoints(samples, scale);
  if (!points.empty()) {
    svg += "<polyline fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1\" points=\"";
    for (const Point &point : points) {
      std::snprintf(line, sizeof line, "%.1f,%.1f ", point.x, point.y);
      svg += line;
    }
    svg.back() = '"';
    svg += "/>\n";
  }
  svg += "</svg>\n";
  return svg;
}

void writeWaveformSvg(const std::string &path, std::span<const std::int16_t> samples,
                      std::int32_t significantBits, const std::string &caption) {
  const std::string svg = waveformSvg(samples, significantBits, caption);
  std::FILE *file = std::fopen(path.c_str(), "w");
  if (file == nullptr)
    throw std::runtime_error("cannot open " + path + ": " + std::generic_category().message(errno));
  const bool written = std::fwrite(svg.data(), 1, svg.size(), file) == svg.size();
  if (std::fclose(file) != 0 || !written) {
    throw std::runtime_error("cannot write " + path + ": " +
                             std::generic_category().message(errno));
  }
}

}  // namespace kz::acquire
