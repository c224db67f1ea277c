// A small SVG drawing of a waveform: one polyline over the full scale of
// the samples' significant bits, with the zero line and a caption.
#ifndef KZMEM32_TOOLS_ACQUIRE_SVG_PLOT_H
#define KZMEM32_TOOLS_ACQUIRE_SVG_PLOT_H

#include <cstdint>
#include <span>
#include <string>

namespace kz::acquire {

// The SVG text, beginning with "<svg". Long waveforms are drawn as the
// minimum and maximum of each pixel column, so no peak is lost.
std::string waveformSvg(std::span<const std::int16_t> samples, std::int32_t significantBits,
                        const std::string &caption);

// Writes waveformSvg to path; throws std::runtime_error when it cannot.
void writeWaveformSvg(const std::string &path, std::span<const std::int16_t> samples,
                      std::int32_t significantBits, const std::string &caption);

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_SVG_PLOT_H
