// Histograms, entropy thresholds and the calibration table text, on distributions whose answer is
// known.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "calibration.h"

namespace {

using nvinfer_cpu::entropyThreshold;
using nvinfer_cpu::Histogram;
using nvinfer_cpu::ScaleTable;

// Sums all bins, so a test can tell whether widening the range lost or doubled a count.
double total(Histogram const& h) {
  double sum = 0.0;
  for (double c : h.counts()) sum += c;
  return sum;
}

// The expected bins fit 2048 equal bins over absolute values from 0 to the range. With range 1,
// 0.5 falls in bin 0.5 * 2048 = 1024. The value -1 would land on 2048, one past the end, and is
// put in 2047.
TEST(Histogram, LargerValuesDoubleTheRangeKeepingEveryCount) {
  Histogram h;
  std::vector<float> first = {0.0f, 0.5f, -1.0f};
  h.add(first.data(), 3);
  EXPECT_EQ(h.range(), 1.0f);
  EXPECT_EQ(h.counts()[0], 1.0);
  EXPECT_EQ(h.counts()[1024], 1.0);
  EXPECT_EQ(h.counts()[2047], 1.0) << "the maximum lies in the last bin";

  // Covering 3 takes two doublings, 1 to 2 to 4, and each merges neighbouring bins in pairs. The
  // NaN must affect neither the range nor the maximum.
  std::vector<float> second = {3.0f, NAN};
  h.add(second.data(), 2);
  EXPECT_EQ(h.range(), 4.0f) << "1 doubled until it covers 3";
  EXPECT_EQ(h.maxAbs(), 3.0f);
  EXPECT_EQ(h.counts()[0], 1.0);
  EXPECT_EQ(h.counts()[256], 1.0) << "0.5 of 4";
  // Bin 2047 halves to 1023 and then to 511. A fresh 1 would go to 1 / 4 * 2048 = 512, so this bin
  // shows that old counts are merged, not recomputed.
  EXPECT_EQ(h.counts()[511], 1.0) << "the bin of 1 merged down twice";
  EXPECT_EQ(h.counts()[1536], 1.0) << "3 of 4";
  EXPECT_EQ(total(h), 4.0) << "NaN is not counted";
}

// Zeros give no range to divide by, yet they must be counted and survive until a range exists.
TEST(Histogram, ZerosBeforeAnyRangeStayInTheFirstBin) {
  Histogram h;
  std::vector<float> zeros(5, 0.0f), two = {2.0f};
  h.add(zeros.data(), 5);
  EXPECT_EQ(h.range(), 0.0f);
  EXPECT_EQ(entropyThreshold(h), 0.0f) << "nothing to quantise";
  h.add(two.data(), 1);
  // The first nonzero maximum becomes the range as it is; doubling only starts from there.
  EXPECT_EQ(h.range(), 2.0f);
  EXPECT_EQ(h.counts()[0], 5.0);
  EXPECT_EQ(h.counts()[2047], 1.0);
}

// The fixed seed makes the samples repeatable. A threshold may lie a little above the largest
// sample, so the upper bound is the range and not maxAbs.
TEST(EntropyThreshold, UniformValuesKeepTheirWholeRange) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(200000);
  for (float& v : values) v = uniform(random);
  Histogram h;
  h.add(values.data(), static_cast<int64_t>(values.size()));
  EXPECT_GT(entropyThreshold(h), 0.95f * h.maxAbs()) << "clipping a flat distribution only loses information";
  EXPECT_LE(entropyThreshold(h), h.range());
}

TEST(EntropyThreshold, FewOutliersAreClippedFromAGaussian) {
  std::mt19937 random(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(200000);
  for (float& v : values) v = normal(random);
  // Puts 20 outliers, 0.01 percent of the samples, at indices 0 to 19000, with alternating signs
  // that the absolute values fold together.
  for (int i = 0; i < 20; ++i) values[i * 1000] = i % 2 ? 40.0f : -40.0f;
  Histogram h;
  // Two batches: the second widens the range the first set.
  h.add(values.data() + 100000, 100000);
  // This half holds all the outliers, so the range set by the plain bell has to grow to reach 40.
  h.add(values.data(), 100000);
  // Without the outliers in the histogram, a low threshold would prove nothing about clipping.
  ASSERT_EQ(h.maxAbs(), 40.0f);
  float const threshold = entropyThreshold(h);
  EXPECT_GT(threshold, 2.0f) << "most of the bell must stay inside";
  EXPECT_LT(threshold, 10.0f) << "the outliers at 40 must not set the scale";
}

// The names hold spaces, brackets and even ': ', so a parser that splits at the first separator
// would read 'a: b' as the name 'a' and fail. The scales go from tiny to close to the largest
// float.
TEST(ScaleTableText, RoundTripsEveryScaleBitForBit) {
  ScaleTable const table = {{"images", 1.0f / 127}, {"(Unnamed Layer* 3) [Convolution]_output", 1e-30f},
                            {"a: b", 3.4e38f}, {"x", 0.1f}};
  std::string const text = nvinfer_cpu::formatScaleTable(table, "entropy");
  EXPECT_EQ(text.substr(0, text.find('\n')), "korvane-int8-calibration 1 entropy");
  // Hexadecimal floats write the bits of 0.1f exactly. The leading newline ties the match to the
  // start of a line.
  EXPECT_NE(text.find("\nx: 0x1.99999ap-4\n"), std::string::npos) << text;
  ScaleTable back;
  std::string error;
  ASSERT_TRUE(nvinfer_cpu::parseScaleTable(text.data(), text.size(), "entropy", back, error)) << error;
  ASSERT_EQ(back.size(), table.size());
  for (auto const& [name, scale] : table) {
    ASSERT_EQ(back.count(name), 1u) << name;
    // Compares the bytes, so even a last-bit rounding difference fails.
    EXPECT_EQ(std::memcmp(&back.at(name), &scale, sizeof scale), 0) << name;
  }
}

TEST(ScaleTableText, RefusesWhatIsNotATable) {
  struct Case {
    std::string text;
    char const* error;
  };
  std::string const header = "korvane-int8-calibration 1 entropy\n";
  for (Case const& c : std::vector<Case>{
           {"", "the table is empty"},
           {"TRT-8501-EntropyCalibration2\nimages: 3c010a14\n", "line 1 is 'TRT-8501-EntropyCalibration2', not the header"},
           {"korvane-int8-calibration 1 minmax\nimages: 0x1p-7\n",
            "line 1 is 'korvane-int8-calibration 1 minmax', not the header 'korvane-int8-calibration 1 entropy'"},
           {header + "images 0x1p-7\n", "line 2 is not '<tensor name>: <scale>'"},
           {header + "images: 0x1p-7\n: 0x1p-7\n", "line 3 is not '<tensor name>: <scale>'"},
           {header + "images: 0x1p-7 \n", "line 2: the scale '0x1p-7 ' of 'images' is not a positive number"},
           {header + "images: -1\n", "line 2: the scale '-1' of 'images' is not a positive number"},
           {header + "images: 0\n", "is not a positive number"},
           {header + "images: inf\n", "is not a positive number"},
           {header + "images: \n", "is not a positive number"},
           {header + "a: 1\na: 2\n", "line 3: 'a' is listed twice"},
       }) {
    SCOPED_TRACE(c.text);
    ScaleTable table;
    std::string error;
    EXPECT_FALSE(nvinfer_cpu::parseScaleTable(c.text.data(), c.text.size(), "entropy", table, error));
    // Looks for a part of the message, so a case can give just the piece that matters.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
