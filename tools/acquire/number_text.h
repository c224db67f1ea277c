// How the demo writes numbers for a person: counts exactly, with digit
// groups and the right singular or plural, and rates and sizes in
// engineering notation (three significant digits, an SI prefix) at every
// magnitude.
#ifndef KZMEM32_TOOLS_ACQUIRE_NUMBER_TEXT_H
#define KZMEM32_TOOLS_ACQUIRE_NUMBER_TEXT_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace kz::acquire {

// A unit in its singular and plural forms; symbols such as "B" or "Hz" have
// the same text for both. Only a unit whose small prefixes are familiar
// (ms, µs, ns) takes prefixes below one: elsewhere "1 msamples/s" would read
// too much like "1 Msamples/s", and the power of ten is written instead.
struct Unit {
  const char *one;
  const char *many;
  bool smallPrefixes = false;
};

inline constexpr Unit kSampleUnit{"sample", "samples"};
inline constexpr Unit kBufferUnit{"buffer", "buffers"};
inline constexpr Unit kTimeUnit{"time", "times"};
inline constexpr Unit kSampleRateUnit{"sample/s", "samples/s"};
inline constexpr Unit kBufferRateUnit{"buffer/s", "buffers/s"};
inline constexpr Unit kByteUnit{"B", "B"};
inline constexpr Unit kByteCountUnit{"byte", "bytes"};
inline constexpr Unit kByteRateUnit{"B/s", "B/s"};
inline constexpr Unit kHertzUnit{"Hz", "Hz"};
inline constexpr Unit kSecondUnit{"s", "s", true};

// "4,096": digit groups of three, separated by commas.
std::string groupedDigits(std::uint64_t count);

// "1 sample", "0 samples", "4,096 samples".
std::string countOf(std::uint64_t count, Unit unit);

// Three significant digits with trailing zeros dropped, and the SI prefix
// glued to the unit: "1 sample/s", "200 ksamples/s", "4.56 Msamples/s",
// "1.23 µs". Where there is no prefix to use (past 1e30, or below one for
// most units) the power of ten is written out, still a multiple of three:
// "1e300 samples/s", "500e-3 Hz". The singular is used only for a plain 1.
std::string engineering(double value, Unit unit);

// The same number without a unit or a space, for axis ticks: "0", "2.5",
// "1.2k", "50e-6".
std::string engineeringNumber(double value);

// printf into a string, for the short lines of the summary and the plot;
// longer text is cut at 511 bytes.
template <typename... Values>
std::string formatted(const char *pattern, Values... values) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_NUMBER_TEXT_H
