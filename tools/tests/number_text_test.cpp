// Counts and engineering notation, at every magnitude.
#include "number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace kz::acquire {
namespace {

// The text is compared whole, so digits, separators, space and unit must all match.
struct CountCase {
  std::uint64_t count;
  Unit unit;
  const char *text;
};

TEST(NumberText, CountsAreExactGroupedAndAgreeInNumber) {
  // Only a count of exactly 1 is singular; 1,001 is plural although it ends in 1. The steps from
  // 999 to 1,000 show where the first comma appears, and the largest 64-bit count shows that no
  // digit is lost, as it would be on the way through a double.
  const CountCase cases[] = {
      {0, kSampleUnit, "0 samples"},
      {1, kSampleUnit, "1 sample"},
      {2, kSampleUnit, "2 samples"},
      {1, kBufferUnit, "1 buffer"},
      {1, kTimeUnit, "1 time"},
      {999, kBufferUnit, "999 buffers"},
      {1000, kBufferUnit, "1,000 buffers"},
      {4096, kSampleUnit, "4,096 samples"},
      {1001, kSampleUnit, "1,001 samples"},
      {2147483647, kSampleUnit, "2,147,483,647 samples"},
      {std::numeric_limits<std::uint64_t>::max(), kByteCountUnit,
       "18,446,744,073,709,551,615 bytes"},
  };
  for (const CountCase &c : cases) EXPECT_EQ(countOf(c.count, c.unit), c.text) << c.count;
}

struct EngineeringCase {
  double value;
  Unit unit;
  const char *text;
};

// The expected texts keep three significant digits, drop trailing zeros and use exponents that are
// multiples of three. So 21.96e6 becomes 22 M, and 1.234e301 becomes 12.3e300. The prefix must be
// chosen after rounding: 999.7 rounds to 1000, which reads 1 kHz. Singular or plural follows the
// number as shown, and a prefix makes it plural.
TEST(NumberText, EngineeringNotationAtEveryMagnitude) {
  const EngineeringCase cases[] = {
      {1, kSampleRateUnit, "1 sample/s"},
      {1.0004, kSampleRateUnit, "1 sample/s"},  // shown as a plain 1, so singular
      {1.5, kSampleRateUnit, "1.5 samples/s"},
      {2, kSampleRateUnit, "2 samples/s"},
      {0, kSampleRateUnit, "0 samples/s"},
      {1000, kSampleRateUnit, "1 ksamples/s"},  // a thousand samples: plural
      {200000, kSampleRateUnit, "200 ksamples/s"},
      {1e6, kSampleRateUnit, "1 Msamples/s"},
      {4.5612e6, kSampleRateUnit, "4.56 Msamples/s"},
      {21.96e6, kSampleRateUnit, "22 Msamples/s"},
      {123.45e6, kSampleRateUnit, "123 Msamples/s"},
      {999.4, kHertzUnit, "999 Hz"},
      {999.7, kHertzUnit, "1 kHz"},  // rounds up into the next prefix
      {999.96e3, kHertzUnit, "1 MHz"},
      {0.5, kHertzUnit, "500e-3 Hz"},  // not "500 mHz", so close to "500 MHz"
      {1e-3, kSampleRateUnit, "1e-3 samples/s"},
      {4e-7, kSampleRateUnit, "400e-9 samples/s"},
      {0.25, kSecondUnit, "250 ms"},  // seconds keep their familiar small prefixes
      {1.23e-6, kSecondUnit, "1.23 µs"},
      {45.4e-9, kSecondUnit, "45.4 ns"},
      {1e-30, kSecondUnit, "1 qs"},
      {1e-33, kSecondUnit, "1e-33 s"},
      {52.7e6, kByteUnit, "52.7 MB"},
      {1e12, kSampleRateUnit, "1 Tsamples/s"},
      {1e30, kSampleRateUnit, "1 Qsamples/s"},
      {1e33, kSampleRateUnit, "1e33 samples/s"},
      {1e300, kSampleRateUnit, "1e300 samples/s"},
      {1.234e301, kSampleRateUnit, "12.3e300 samples/s"},
      {std::numeric_limits<double>::max(), kSampleRateUnit, "180e306 samples/s"},
      {1e-300, kSampleRateUnit, "1e-300 samples/s"},
      {5e-324, kSampleRateUnit, "4.94e-324 samples/s"},  // the smallest subnormal
      {-2.5e3, kHertzUnit, "-2.5 kHz"},
      {-1, kSampleRateUnit, "-1 sample/s"},
      {std::numeric_limits<double>::infinity(), kSampleRateUnit, "inf samples/s"},
      {std::nan(""), kSampleRateUnit, "nan samples/s"},
  };
  // Comparing texts lets infinity and NaN stand in the same table; NaN as a number would not even
  // equal itself.
  for (const EngineeringCase &c : cases) EXPECT_EQ(engineering(c.value, c.unit), c.text) << c.value;
}

// Without a unit the prefix letter follows the digits directly. Small values take an exponent, as
// hertz do, and not the small prefixes that seconds have: 5e-5 is 50e-6.
TEST(NumberText, BareEngineeringNumbersForTicks) {
  EXPECT_EQ(engineeringNumber(0), "0");
  EXPECT_EQ(engineeringNumber(2.5), "2.5");
  EXPECT_EQ(engineeringNumber(1.2e9), "1.2G");
  EXPECT_EQ(engineeringNumber(5e-5), "50e-6");
}

}  // namespace
}  // namespace kz::acquire
