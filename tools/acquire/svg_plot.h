// An SVG drawing of one buffer's waveform: a time axis in milliseconds and a
// value axis in counts, both with ticks and labels, the range of the
// significant bits marked, and a legend with the sample rate, the sine's
// frequency and the bits. A buffer with more samples than the plot has
// pixel columns is drawn as the envelope of each column's minimum and
// maximum, so that no peak is lost.
#ifndef KZMEM32_TOOLS_ACQUIRE_SVG_PLOT_H
#define KZMEM32_TOOLS_ACQUIRE_SVG_PLOT_H

#include <cstdint>
#include <span>
#include <string>

namespace kz::acquire {

// Pixel columns of the plot area.
inline constexpr int kPlotColumns = 780;

struct WaveformPlot {
  std::span<const std::int16_t> samples;
  double rate = 1.0;       // samples per second, > 0
  double frequency = 0.0;  // of the simulated sine, in Hz
  std::int32_t bits = 12;  // significant bits of the samples, 2 to 16
};

// The SVG text, from "<svg" to "</svg>\n". Its parts carry ids for a reader
// (and a test): "x-axis" and "y-axis" groups holding "tick" lines and labels,
// "bit-range", "legend", and either "trace" (a polyline through every sample)
// or "envelope" (a polygon), or "no-data" when there are no samples.
std::string waveformSvg(const WaveformPlot &plot);

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_SVG_PLOT_H
