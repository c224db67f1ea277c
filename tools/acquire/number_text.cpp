#include "number_text.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kz::acquire {
namespace {

// The prefixes from 1e-30 to 1e30, a power of a thousand apart.
constexpr int kLowestPrefixExponent = -30;
constexpr std::array<const char *, 21> kPrefixes = {"q", "r", "y", "z", "a", "f", "p",
                                                    "n", "µ", "m", "",  "k", "M", "G",
                                                    "T", "P", "E", "Z", "Y", "R", "Q"};

struct Engineering {
  std::string digits;  // "4.56", "200", "1"
  int exponent = 0;    // a multiple of three
};

// Rounds to three significant digits first and chooses the exponent after,
// so that 999.7 becomes "1" and exponent 3, not "1000".
Engineering toEngineering(double magnitude) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2e", magnitude);  // "d.dde+X"
  const int decimal = static_cast<int>(std::strtol(text + 5, nullptr, 10));
  const int exponent = decimal >= 0 ? decimal / 3 * 3 : -((2 - decimal) / 3 * 3);
  const int whole = 1 + decimal - exponent;  // digits before the point: 1 to 3
  const char figures[3] = {text[0], text[2], text[3]};
  std::string digits(figures, figures + whole);
  std::string fraction(figures + whole, figures + 3);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) digits += "." + fraction;
  return {digits, exponent};
}

// The number and the prefix (or written power) to put before a unit.
std::string numberAndPrefix(double value, const char *separator, bool smallPrefixes,
                            bool &plainOne) {
  plainOne = false;
  if (std::isnan(value)) return std::string("nan") + separator;
  const std::string sign = std::signbit(value) && value != 0 ? "-" : "";
  if (std::isinf(value)) return sign + "inf" + separator;
  if (value == 0) return std::string("0") + separator;
  const Engineering e = toEngineering(std::fabs(value));
  plainOne = e.exponent == 0 && e.digits == "1";
  const int index = (e.exponent - kLowestPrefixExponent) / 3;
  const int lowest = smallPrefixes ? kLowestPrefixExponent : 0;
  if (e.exponent >= lowest && index < static_cast<int>(kPrefixes.size())) {
    return sign + e.digits + separator + kPrefixes[static_cast<std::size_t>(index)];
  }
  return sign + e.digits + "e" + std::to_string(e.exponent) + separator;
}

}  // namespace

// Built forwards into a string of its final size: inserting the commas into
// the digits in place moves the tail each time, and GCC 12 at -O3 takes that
// move for an overlapping copy (-Wrestrict).
std::string groupedDigits(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  grouped.reserve(digits.size() + digits.size() / 3);
  for (std::size_t at = 0; at < digits.size(); ++at) {
    if (at != 0 && (digits.size() - at) % 3 == 0) grouped += ',';
    grouped += digits[at];
  }
  return grouped;
}

std::string countOf(std::uint64_t count, Unit unit) {
  return groupedDigits(count) + " " + (count == 1 ? unit.one : unit.many);
}

std::string engineering(double value, Unit unit) {
  bool plainOne = false;
  const std::string number = numberAndPrefix(value, " ", unit.smallPrefixes, plainOne);
  return number + (plainOne ? unit.one : unit.many);
}

std::string engineeringNumber(double value) {
  bool plainOne = false;
  return numberAndPrefix(value, "", false, plainOne);
}

}  // namespace kz::acquire
