// Histograms, clipping thresholds, levels and the calibration table text, on distributions whose
// answer is known.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "calibration.h"

namespace {

using nvinfer_cpu::clippingThreshold;
using nvinfer_cpu::Histogram;
using nvinfer_cpu::Quantization;
using nvinfer_cpu::quantizationOf;
using nvinfer_cpu::ScaleTable;

// Sums the bins, so a test can tell whether growing the range lost or duplicated a value.
double total(Histogram const& h) {
  double sum = 0.0;
  for (double c : h.counts()) sum += c;
  return sum;
}

// Bins hold magnitudes: a value v goes to bin |v| / range * 2048. Doubling the range merges the
// bins in pairs, so bin i moves to i / 2 and the counts survive without the values being seen
// again.
TEST(Histogram, LargerValuesDoubleTheRangeKeepingEveryCount) {
  Histogram h;
  std::vector<float> first = {0.0f, 0.5f, -1.0f};
  h.add(first.data(), 3);
  EXPECT_EQ(h.range(), 1.0f);
  EXPECT_EQ(h.counts()[0], 1.0);
  EXPECT_EQ(h.counts()[1024], 1.0);
  // At |v| equal to the range the formula gives 2048, one past the end, so this value has to be
  // held in bin 2047.
  EXPECT_EQ(h.counts()[2047], 1.0) << "the maximum lies in the last bin";

  // The NaN shares a batch with a value that widens the range, so it must spoil neither the range
  // nor the extremes checked below.
  std::vector<float> second = {3.0f, NAN};
  h.add(second.data(), 2);
  EXPECT_EQ(h.range(), 4.0f) << "1 doubled until it covers 3";
  EXPECT_EQ(h.maxAbs(), 3.0f);
  // The extremes keep their sign although the bins do not, and they span both batches: -1 comes
  // from the first, 3 from the second.
  EXPECT_EQ(h.lowest(), -1.0f);
  EXPECT_EQ(h.highest(), 3.0f);
  EXPECT_EQ(h.counts()[0], 1.0);
  EXPECT_EQ(h.counts()[256], 1.0) << "0.5 of 4";
  // 2047 / 2 = 1023, then 1023 / 2 = 511. A 1 added directly at range 4 would land in bin 512, so
  // this tells merged counts from fresh ones.
  EXPECT_EQ(h.counts()[511], 1.0) << "the bin of 1 merged down twice";
  EXPECT_EQ(h.counts()[1536], 1.0) << "3 of 4";
  EXPECT_EQ(total(h), 4.0) << "NaN is not counted";
}

// Zeros alone give no range to divide by. They wait in bin 0, which is right for whatever range
// comes later, and the first nonzero value then sets the range to its own magnitude, 2.
TEST(Histogram, ZerosBeforeAnyRangeStayInTheFirstBin) {
  Histogram h;
  std::vector<float> zeros(5, 0.0f), two = {2.0f};
  h.add(zeros.data(), 5);
  EXPECT_EQ(h.range(), 0.0f);
  EXPECT_EQ(clippingThreshold(h, 0.0f), 0.0f) << "nothing to quantise";
  h.add(two.data(), 1);
  EXPECT_EQ(h.range(), 2.0f);
  EXPECT_EQ(h.counts()[0], 5.0);
  EXPECT_EQ(h.counts()[2047], 1.0);
}

// The threshold is only bounded, not matched exactly: the 5% slack leaves room for the search's
// granularity and the random sample.
TEST(ClippingThreshold, UniformValuesKeepTheirWholeRange) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(200000);
  for (float& v : values) v = uniform(random);
  Histogram h;
  h.add(values.data(), static_cast<int64_t>(values.size()));
  EXPECT_GT(clippingThreshold(h, h.maxAbs()), 0.95f * h.maxAbs()) << "clipping a flat distribution only loses";
  EXPECT_LE(clippingThreshold(h, h.maxAbs()), h.range());
}

// Outliers at +-40 beside a unit Gaussian: clipped when they are too few to pay for the coarser
// steps every other value would get, kept when clipping them would cost more.
TEST(ClippingThreshold, OutliersAreClippedOnlyWhereThatCostsLess) {
  // The threshold must lie in [atLeast, below).
  struct Case {
    char const* name;
    int32_t values, outliers;
    float atLeast, below;
  };
  for (Case const& c : std::vector<Case>{
           {"2 in 2 million", 2000000, 2, 2.0f, 10.0f},
           {"1 in 100", 200000, 2000, 39.0f, 41.0f},
       }) {
    SCOPED_TRACE(c.name);
    // Seeded inside the loop, so a case's values do not depend on the cases before it.
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(c.values);
    for (float& v : values) v = normal(random);
    // Outliers replace values at even spacing and alternate in sign, starting with -40. With 2000
    // in 200000 they sit at indices 0, 100, 200 and so on.
    for (int32_t i = 0; i < c.outliers; ++i) values[i * (c.values / c.outliers)] = i % 2 ? 40.0f : -40.0f;
    Histogram h;
    // Two batches: the second widens the range the first set.
    h.add(values.data() + c.values / 2, c.values / 2);
    h.add(values.data(), c.values / 2);
    ASSERT_EQ(h.maxAbs(), 40.0f);
    // The second argument is how far the range reaches below zero, as a magnitude. Passing the
    // largest magnitude makes the range symmetric.
    float const threshold = clippingThreshold(h, h.maxAbs());
    EXPECT_GE(threshold, c.atLeast);
    EXPECT_LT(threshold, c.below);
  }
}

// SiLU of a Gaussian: down to -0.28, a long positive tail. With [0, threshold] given nearly all
// 256 levels, the finer steps make clipping the tail cost more than it saves, so less of it is
// clipped than when half the levels went to negative values that never come.
TEST(ClippingThreshold, AMostlyPositiveRangeClipsLessOfItsTail) {
  std::mt19937 random(5);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  std::vector<float> values(2000000);
  for (float& v : values) {
    float const x = normal(random);
    // x times its sigmoid. The lowest value is about -0.278, near x = -1.28, and large positive x
    // come through almost unchanged.
    v = x / (1.0f + std::exp(-x));
  }
  Histogram h;
  h.add(values.data(), static_cast<int64_t>(values.size()));
  // Guards the premise of the test: the negative side is short, so -h.lowest() below is a small
  // positive reach.
  ASSERT_GT(h.lowest(), -0.28f);
  // Both calls read the same histogram, so only the negative reach differs. At a threshold of 8
  // the range is about 8.28 wide in the first and 16 in the second, which makes the first's steps
  // about half as wide.
  float const asymmetric = clippingThreshold(h, -h.lowest()), symmetric = clippingThreshold(h, h.maxAbs());
  EXPECT_LT(symmetric, h.maxAbs()) << "the thin tail is worth clipping with half the levels";
  EXPECT_GT(asymmetric, symmetric);
  EXPECT_LE(asymmetric, h.maxAbs());
}

TEST(Quantization, SpreadsTheLevelsOverTheRangeWithZeroOnALevel) {
  struct Case {
    float lowest, highest;
    float scale;
    int32_t zeroPoint;
  };
  // The range is first stretched to include zero, then scale = width / 255 and the zero point is
  // the rounded number of steps from the low end up to zero. For 0.5 to 5 the width is therefore
  // 5, not 4.5.
  for (Case const& c : std::vector<Case>{
           {-0.2785f, 10.0f, 10.2785f / 255, 7},  // 0.2785 / scale = 6.9 levels below zero
           {-1.0f, 3.0f, 4.0f / 255, 64},         // 63.75 levels below zero
           {0.0f, 5.0f, 5.0f / 255, 0},
           {0.5f, 5.0f, 5.0f / 255, 0},  // zero is always inside
           {-3.0f, 0.0f, 3.0f / 255, 255},
           {0.0f, 0.0f, 1.0f, 0},  // only zeros: any scale holds them
       }) {
    SCOPED_TRACE(testing::Message() << c.lowest << " to " << c.highest);
    Quantization const q = quantizationOf(c.lowest, c.highest);
    EXPECT_FLOAT_EQ(q.scale, c.scale);
    EXPECT_EQ(q.zeroPoint, c.zeroPoint);
  }
}

TEST(ScaleTableText, RoundTripsEveryScaleBitForBit) {
  // Names holding ": " or spaces check that the parser does not cut at the first separator. The
  // scales run from tiny to nearly the largest float, where a short decimal form would lose bits.
  ScaleTable const table = {{"images", {1.0f / 255, 0, {}, {}}},
                            {"(Unnamed Layer* 3) [Convolution]_output", {1e-30f, 255, {-1e-30f}, {0.0f}}},
                            {"a: b", {3.4e38f, 128, {}, {}}},
                            {"x", {0.1f, 7, {0.5f, -0.1f}, {0.25f, 3.4e38f}}},
                            {"kept: in fp32", {1.0f, 0, {}, {}, true}}};
  std::string const text = nvinfer_cpu::formatScaleTable(table, "entropy");
  EXPECT_EQ(text.substr(0, text.find('\n')), "korvane-int8-calibration 4 entropy");
  // Means and level means are written interleaved, one pair per channel: 0.5 with 0.25, then -0.1
  // with 3.4e38. The newlines on both sides make the match a whole line.
  EXPECT_NE(text.find("\nx: 0x1.99999ap-4 7 0x1p-1 0x1p-2 -0x1.99999ap-4 0x1.ff933cp+127\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nimages: 0x1.010102p-8 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkept: in fp32: fp32\n"), std::string::npos) << text;
  ScaleTable back;
  std::string error;
  ASSERT_TRUE(nvinfer_cpu::parseScaleTable(text.data(), text.size(), "entropy", back, error)) << error;
  // Equal sizes together with every name found below rule out extra entries.
  ASSERT_EQ(back.size(), table.size());
  for (auto const& [name, q] : table) {
    ASSERT_EQ(back.count(name), 1u) << name;
    // A tensor kept in FP32 is written without its scale, so there is none to compare. Its other
    // fields must still come back as they were.
    if (!q.keepFloat) {
      EXPECT_EQ(std::memcmp(&back.at(name).scale, &q.scale, sizeof q.scale), 0) << name;
    }
    EXPECT_EQ(back.at(name).zeroPoint, q.zeroPoint) << name;
    EXPECT_EQ(back.at(name).means, q.means) << name;
    EXPECT_EQ(back.at(name).levelMeans, q.levelMeans) << name;
    EXPECT_EQ(back.at(name).keepFloat, q.keepFloat) << name;
  }
}

// Each refusal must say which line or field is wrong. Fields are split at single spaces, so "1  2
// 3" is four fields, an even count, and fails on the empty second one instead of on pairing.
TEST(ScaleTableText, RefusesWhatIsNotATable) {
  struct Case {
    std::string text;
    // A part of the expected message, not necessarily all of it.
    char const* error;
  };
  std::string const header = "korvane-int8-calibration 4 entropy\n";
  for (Case const& c : std::vector<Case>{
           {"", "the table is empty"},
           {"TRT-8501-EntropyCalibration2\nimages: 3c010a14\n",
            "line 1 is 'TRT-8501-EntropyCalibration2', not the header"},
           {"korvane-int8-calibration 4 minmax\nimages: 0x1p-7 0\n",
            "line 1 is 'korvane-int8-calibration 4 minmax', not the header 'korvane-int8-calibration 4 entropy'"},
           {"korvane-int8-calibration 1 entropy\nimages: 0x1p-7\n",
            "line 1 is 'korvane-int8-calibration 1 entropy', a table of symmetric scales of an earlier engine, not the "
            "header 'korvane-int8-calibration 4 entropy'"},
           {"korvane-int8-calibration 3 entropy\nimages: 0x1p-7 0\n",
            "line 1 is 'korvane-int8-calibration 3 entropy', a table without the tensors kept in FP32 of an earlier "
            "engine"},
           {header + "images: fp32 0\n", "line 2: the scale 'fp32' of 'images' is not a positive number"},
           {header + "a: fp32\na: 0x1p-7 0\n", "line 3: 'a' is listed twice"},
           {header + "images 0x1p-7 0\n", "line 2 is not '<tensor name>: <scale>'"},
           {header + "images: 0x1p-7 0\n: 0x1p-7 0\n", "line 3 is not '<tensor name>: <scale>'"},
           {header + "images: -1 0\n", "line 2: the scale '-1' of 'images' is not a positive number"},
           {header + "images: 0 0\n", "is not a positive number"},
           {header + "images: inf 0\n", "is not a positive number"},
           {header + "images: \n", "is not a positive number"},
           {header + "images: 0x1p-7\n", "line 2: the zero point '' of 'images' is not a level from 0 to 255"},
           {header + "images: 0x1p-7 \n", "the zero point '' of 'images'"},
           {header + "images: 0x1p-7 256\n", "the zero point '256' of 'images'"},
           {header + "images: 0x1p-7 -1\n", "the zero point '-1' of 'images'"},
           {header + "images: 0x1p-7 12x\n", "the zero point '12x' of 'images'"},
           {header + "a: 1 0\na: 2 0\n", "line 3: 'a' is listed twice"},
           {"korvane-int8-calibration 2 entropy\nimages: 0x1p-7 0\n",
            "line 1 is 'korvane-int8-calibration 2 entropy', a table without channel means of an earlier engine"},
           {header + "images: 0x1p-7 0 0x1p-1\n",
            "line 2: the channel means of 'images' are not in pairs of mean and level mean"},
           {header + "images: 0x1p-7 0 0x1p-1 0x1p-2 1\n", "are not in pairs"},
           {header + "images: 0x1p-7 0 0x1p-1 z\n", "line 2: the channel mean 'z' of 'images' is not a number"},
           {header + "images: 0x1p-7 0 nan 0\n", "the channel mean 'nan' of 'images' is not a number"},
           {header + "images: 0x1p-7 0 1  2 3\n", "the channel mean '' of 'images' is not a number"},
       }) {
    SCOPED_TRACE(c.text);
    ScaleTable table;
    std::string error;
    EXPECT_FALSE(nvinfer_cpu::parseScaleTable(c.text.data(), c.text.size(), "entropy", table, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
