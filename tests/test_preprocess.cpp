/*
 * Checks the letterboxing of 8-bit images into planar RGB float tensors, against a reference
 * computed in double and against pixel values derived by hand. Most tests use the Preprocess
 * fixture, which holds one user of the shared staging buffers and a stream; its run_batch fills
 * the destination with a sentinel, preprocesses the batch and checks that the space behind it is
 * untouched. The rest follow the staging pair's lifetime through the count of live allocations,
 * and expect the process to exit on unusable images and on calls without a matching init.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "config.h"
#include "cudart_cpu.h"
#include "device_array.h"
#include "preprocess.h"

namespace {

// Grey 128 on the tensor's 0 to 1 scale. The band checks compare with it exactly, so it has to be
// the single-precision quotient.
constexpr float kBorder = 128.0f / 255.0f;
// Outside the 0 to 1 range of tensor values, so a written element cannot pass for an untouched
// one.
constexpr float kSentinel = -7.0f;

// Takes width before height, while cv::Mat takes rows first. The fixed seed makes each image
// repeatable, and the upper bound 256 is exclusive, so bytes cover 0 to 255.
cv::Mat random_image(int width, int height, int type, uint64_t seed) {
  cv::Mat img(height, width, type);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  return img;
}

// The letterboxed tensor computed from the geometry alone, in double: one scale, centred, sample
// point (x - offset) / scale + 0.5, bilinear, grey for the bands and for every neighbour outside.
std::vector<float> reference_letterbox(const cv::Mat& bgr, int dst_w, int dst_h) {
  // The smaller ratio makes the whole image fit. For 1280 x 720 into 640 x 640 the ratios are
  // 0.889 and 0.5, so the scale is 0.5, the image takes 640 x 360 and the offsets are 0 and 140.
  const double scale = std::min(double(dst_h) / bgr.rows, double(dst_w) / bgr.cols);
  const double off_x = (dst_w - scale * bgr.cols) / 2;
  const double off_y = (dst_h - scale * bgr.rows) / 2;
  // Grey is substituted for each neighbour separately, so a sample on the image's border blends
  // into the band instead of repeating the edge pixel.
  auto byte = [&](int x, int y, int k) -> double {
    if (x < 0 || y < 0 || x >= bgr.cols || y >= bgr.rows) return 128;
    return bgr.at<cv::Vec3b>(y, x)[k];
  };
  const size_t area = size_t(dst_w) * dst_h;
  std::vector<float> out(3 * area);
  for (int y = 0; y < dst_h; ++y)
    for (int x = 0; x < dst_w; ++x) {
      double sx = (x - off_x) / scale + 0.5;
      double sy = (y - off_y) / scale + 0.5;
      double c[3] = {128, 128, 128};
      // Beyond these limits all four neighbours lie outside and the pixel stays grey. At sx = -0.5
      // the neighbours are columns -1 and 0, so the image still contributes half.
      if (sx > -1 && sx < bgr.cols && sy > -1 && sy < bgr.rows) {
        // Floor, not a plain cast: a cast would turn -0.5 into 0 and give a weight of -0.5, where
        // floor gives -1 and 0.5.
        int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
        double fx = sx - x0, fy = sy - y0;
        for (int k = 0; k < 3; ++k)
          c[k] = (1 - fy) * ((1 - fx) * byte(x0, y0, k) + fx * byte(x0 + 1, y0, k)) +
                 fy * ((1 - fx) * byte(x0, y0 + 1, k) + fx * byte(x0 + 1, y0 + 1, k));
      }
      size_t p = size_t(y) * dst_w + x;
      // The source is BGR and the planes are R, G, B, so plane 0 takes channel 2.
      out[p] = float(c[2] / 255);
      out[p + area] = float(c[1] / 255);
      out[p + 2 * area] = float(c[0] / 255);
    }
  return out;
}

// The kernel maps in single precision: its sample point is off by a few ulps of the largest source
// coordinate, which moves a bilinear value by at most that much (in units of 255).
float geometry_tolerance(const cv::Mat& src) { return 8 * FLT_EPSILON * std::max(src.cols, src.rows) + 1e-6f; }

// Compares the tensor that starts at offset, which lets a caller pick one out of a batch. Only the
// worst element is reported, since a 640 x 640 tensor has 1228800 of them.
void expect_matches(const std::vector<float>& actual, size_t offset, const std::vector<float>& expected,
                    float tolerance, const std::string& what) {
  size_t worst = 0;
  float worst_diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    float diff = std::fabs(actual[offset + i] - expected[i]);
    if (!(diff <= worst_diff)) worst = i, worst_diff = diff;  // NaN (unwritten memory) counts as worst
  }
  EXPECT_LE(worst_diff, tolerance) << what << ": element " << worst << " is " << actual[offset + worst] << ", expected "
                                   << expected[worst];
}

// Stops at the first overwritten element. The assertion leaves only this function, so the calling
// test goes on.
void expect_untouched(const std::vector<float>& actual, size_t from, const std::string& what) {
  for (size_t i = from; i < actual.size(); ++i)
    ASSERT_EQ(actual[i], kSentinel) << what << ": written past the tensor at element " << i;
}

size_t tensor_size(int w, int h) { return size_t(w) * h * 3; }

// One user of the staging pair, as a front-end holds it.
class StagingUser {
 public:
  // Construction and destruction keep the init and destroy calls in pairs, also when a test
  // returns early on a failed assertion.
  explicit StagingUser(int max_image_size = kMaxInputImageSize) { cuda_preprocess_init(max_image_size); }
  ~StagingUser() { cuda_preprocess_destroy(); }
  // A copy would call destroy a second time for a single init.
  StagingUser(const StagingUser&) = delete;
  StagingUser& operator=(const StagingUser&) = delete;
};

class Preprocess : public ::testing::Test {
 protected:
  // Preprocesses a batch into a sentinel-filled buffer with room for one more tensor, so that any
  // write past the batch shows. Reads without synchronising: cuda_batch_preprocess must have.
  std::vector<float> run_batch(std::vector<cv::Mat> batch, int dst_w, int dst_h) {
    // One tensor more than the batch needs: it keeps the sentinel unless something writes past the
    // end.
    DeviceArray<float> dst(tensor_size(dst_w, dst_h) * (batch.size() + 1));
    dst.fill(kSentinel);
    cuda_batch_preprocess(batch, dst.get(), dst_w, dst_h, stream_.get());
    std::vector<float> out = dst.read();
    expect_untouched(out, tensor_size(dst_w, dst_h) * batch.size(), "batch");
    return out;
  }

  // Each test gets its own user, so the staging pair exists before the first run_batch and is
  // given up when the test ends.
  StagingUser user_;
  TestStream stream_;
};

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique in the list.
struct GeometryCase {
  const char* name;
  int src_w, src_h, dst_w, dst_h;
};

// GoogleTest finds this by argument type and prints the sizes in a failure instead of the raw
// bytes of the struct.
void PrintTo(const GeometryCase& c, std::ostream* os) {
  *os << c.src_w << " x " << c.src_h << " into " << c.dst_w << " x " << c.dst_h;
}

class PreprocessGeometry : public Preprocess, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(PreprocessGeometry, MatchesIndependentLetterbox) {
  const GeometryCase& c = GetParam();
  cv::Mat img = random_image(c.src_w, c.src_h, CV_8UC3, 1234 + c.src_w);
  std::vector<float> out = run_batch({img}, c.dst_w, c.dst_h);
  expect_matches(out, 0, reference_letterbox(img, c.dst_w, c.dst_h), geometry_tolerance(img), c.name);
}

// The cases vary which side limits the scale and what is left over. In wide_destination, 300 x 300
// into 320 x 192 scales by 0.64 to 192 x 192 and leaves 64 columns on each side. In
// odd_rows_left_halved, 1274 rows become 637, so 3 are left and the offset is 1.5.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PreprocessGeometry,
    ::testing::Values(GeometryCase{"landscape", 1280, 720, 640, 640}, GeometryCase{"portrait", 720, 1280, 640, 640},
                      GeometryCase{"square", 640, 640, 640, 640}, GeometryCase{"odd_sizes", 333, 517, 640, 640},
                      GeometryCase{"enlarged", 50, 20, 640, 640}, GeometryCase{"wide_destination", 300, 300, 320, 192},
                      GeometryCase{"partial_last_block", 97, 61, 100, 37},
                      // Leftovers of an odd number of pixels: the image sits half a pixel off the grid.
                      GeometryCase{"odd_rows_left", 640, 637, 640, 640},
                      GeometryCase{"odd_columns_left", 637, 640, 640, 640},
                      GeometryCase{"odd_rows_left_halved", 1280, 1274, 640, 640},
                      GeometryCase{"odd_columns_left_halved", 1274, 1280, 640, 640},
                      GeometryCase{"odd_rows_left_doubled", 100, 50, 200, 101},
                      GeometryCase{"odd_columns_left_doubled", 50, 100, 101, 200}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

TEST_F(Preprocess, LandscapeHasBandsAboveAndBelowAndSamplesRowHalf) {
  cv::Mat img = random_image(1280, 720, CV_8UC3, 7);
  std::vector<float> out = run_batch({img}, 640, 640);
  const size_t area = 640 * 640;
  for (int y = 0; y < 640; ++y) {
    // At scale 0.5 the image fills rows 140 to 499. Rows 139 and 500 sample source y -1.5 and
    // 720.5, where both neighbouring rows are outside, so the bands are pure grey up to the image
    // and can be compared exactly.
    if (y >= 140 && y < 500) continue;
    for (int x = 0; x < 640; ++x)
      for (int plane = 0; plane < 3; ++plane)
        ASSERT_EQ(out[plane * area + y * 640 + x], kBorder) << "band pixel " << x << ", " << y;
  }
  // Output row 140 samples source y 0.5 and x 2 dx + 0.5: the mean of a 2 x 2 block of rows 0 and 1.
  for (int x = 0; x < 640; ++x)
    for (int plane = 0; plane < 3; ++plane) {
      int k = 2 - plane;
      // The bytes are summed as int, so four of them, at most 1020, cannot overflow. The last x,
      // 639, reads columns 1278 and 1279, the final two of the source.
      float mean = (img.at<cv::Vec3b>(0, 2 * x)[k] + img.at<cv::Vec3b>(0, 2 * x + 1)[k] +
                    img.at<cv::Vec3b>(1, 2 * x)[k] + img.at<cv::Vec3b>(1, 2 * x + 1)[k]) /
                   4.0f;
      ASSERT_NEAR(out[plane * area + 140 * 640 + x], mean / 255, 1e-6) << "row 140, x " << x;
    }
}

TEST_F(Preprocess, PortraitHasBandsLeftAndRight) {
  cv::Mat img = random_image(720, 1280, CV_8UC3, 8);
  std::vector<float> out = run_batch({img}, 640, 640);
  const size_t area = 640 * 640;
  // Counts pixels that differ from grey in at least one plane. More than 228096 of the 230400 in
  // the 360 x 640 image area must do so, which shows that the image was drawn and not only the
  // bands.
  int image_pixels = 0;
  for (int y = 0; y < 640; ++y)
    for (int x = 0; x < 640; ++x) {
      bool band = x < 140 || x >= 500;
      bool border = true;
      for (int plane = 0; plane < 3; ++plane) border = border && out[plane * area + y * 640 + x] == kBorder;
      if (band) {
        ASSERT_TRUE(border) << "band pixel " << x << ", " << y;
      }
      image_pixels += !border;
    }
  // A random image can match the grey by chance, but not over most of its area.
  EXPECT_GT(image_pixels, 360 * 640 * 99 / 100);
}

// With scale 1 and no offset the sample point is x + 0.5, y + 0.5, so even an image of the
// destination's size is averaged over 2 x 2 blocks and not copied.
TEST_F(Preprocess, SquareSourceIsShiftedByHalfAPixel) {
  cv::Mat img = random_image(640, 640, CV_8UC3, 9);
  std::vector<float> out = run_batch({img}, 640, 640);
  const size_t area = 640 * 640;
  for (int plane = 0; plane < 3; ++plane) {
    int k = 2 - plane;
    auto px = [&](int x, int y) { return float(img.at<cv::Vec3b>(y, x)[k]); };
    float top_left = (px(0, 0) + px(1, 0) + px(0, 1) + px(1, 1)) / 4;
    EXPECT_NEAR(out[plane * area], top_left / 255, 1e-6) << "plane " << plane;
    for (int y = 0; y < 639; ++y) {
      // Column 639 samples x 639.5, halfway between the last source column and the grey outside.
      // The loop stops before row 639, whose lower neighbours are outside as well and would need
      // another formula.
      float last_column = 0.5f * (px(639, y) + px(639, y + 1)) / 2 + 0.5f * 128;
      ASSERT_NEAR(out[plane * area + y * 640 + 639], last_column / 255, 1e-6) << "plane " << plane << " row " << y;
    }
  }
}

// Three rows left over: the image is shifted by 1.5 rows, so that every row samples one source row
// exactly (and, as always, halfway to the next column), with one grey row above and two below.
// Columns likewise.
TEST_F(Preprocess, OddLeftoverPutsEverySampleOnASourceLine) {
  // The offset of 1.5 and the added 0.5 make output row y sample source row y - 1 exactly. Row 1
  // reads source row 0 and row 637 reads row 636; row 0 falls on -1 and row 638 on 637, both
  // outside.
  for (const bool rows : {true, false}) {
    const cv::Mat img = random_image(rows ? 640 : 637, rows ? 637 : 640, CV_8UC3, 77);
    const std::vector<float> out = run_batch({img}, 640, 640);
    // Only the upper limits are checked: byte is called just where along is at least 1, so y - 1
    // or x - 1 cannot be negative. The upper limit matters at the last column or row, where the
    // next neighbour is grey.
    auto byte = [&](int x, int y, int k) -> float {
      return x < img.cols && y < img.rows ? img.at<cv::Vec3b>(y, x)[k] : 128.0f;
    };
    const size_t area = 640 * 640;
    for (int y = 0; y < 640; ++y)
      for (int x = 0; x < 640; ++x) {
        // The coordinate on the axis that has the leftover; the bands depend on it alone.
        const int along = rows ? y : x;
        for (int k = 0; k < 3; ++k) {
          const float got = out[k * area + size_t(y) * 640 + x];
          const float want = along < 1 || along > 637 ? kBorder
                             : rows ? (byte(x, y - 1, 2 - k) + byte(x + 1, y - 1, 2 - k)) / 2 / 255
                                    : (byte(x - 1, y, 2 - k) + byte(x - 1, y + 1, 2 - k)) / 2 / 255;
          ASSERT_NEAR(got, want, 1e-6f) << (rows ? "rows" : "columns") << ": pixel " << x << ", " << y << " channel "
                                        << k;
        }
      }
  }
}

TEST_F(Preprocess, UniformColourBecomesPlanarRgb) {
  cv::Mat img(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<float> out = run_batch({img}, 640, 640);
  const size_t area = 640 * 640;
  // The scalar is blue 10, green 20, red 30, so the expected planes come in reverse.
  const float expected[3] = {30.0f / 255, 20.0f / 255, 10.0f / 255};
  // Only the image's rows, whose samples all have their four neighbours inside the source, so no
  // grey mixes in.
  for (int y = 140; y < 500; ++y)
    for (int x = 0; x < 640; ++x)
      for (int plane = 0; plane < 3; ++plane)
        ASSERT_NEAR(out[plane * area + y * 640 + x], expected[plane], 1e-6) << x << ", " << y;
}

// The two shapes have their bands on different sides, so geometry carried over from the first
// image would show in the second tensor.
TEST_F(Preprocess, BatchWritesConsecutiveTensors) {
  cv::Mat first = random_image(1280, 720, CV_8UC3, 10);
  cv::Mat second = random_image(720, 1280, CV_8UC3, 11);
  std::vector<float> out = run_batch({first, second}, 640, 640);
  expect_matches(out, 0, reference_letterbox(first, 640, 640), geometry_tolerance(first), "first image");
  expect_matches(out, 640 * 640 * 3, reference_letterbox(second, 640, 640), geometry_tolerance(second), "second image");
}

TEST_F(Preprocess, LargePhotoGrowsTheStagingBuffers) {
  cv::Mat img = random_image(4000, 3000, CV_8UC3, 12);
  // total() counts pixels, here 12000000. If the limit were raised above that, the test would no
  // longer make the buffers grow, and this stops it.
  ASSERT_GT(img.total(), size_t(kMaxInputImageSize));
  std::vector<float> out = run_batch({img}, 640, 640);
  expect_matches(out, 0, reference_letterbox(img, 640, 640), geometry_tolerance(img), "4000 x 3000");
  // The grown pair serves a small image afterwards just as well.
  cv::Mat small = random_image(320, 200, CV_8UC3, 13);
  out = run_batch({small}, 640, 640);
  expect_matches(out, 0, reference_letterbox(small, 640, 640), geometry_tolerance(small), "after growth");
}

TEST_F(Preprocess, RoiIsStagedRowByRow) {
  cv::Mat full = random_image(900, 700, CV_8UC3, 14);
  cv::Mat roi = full(cv::Rect(123, 45, 500, 333));
  // A row of the ROI takes 1500 bytes but the next one starts 2700 bytes on, the full image's
  // width. Copying it as one block would pick up pixels from beside the ROI.
  ASSERT_FALSE(roi.isContinuous());
  std::vector<float> out = run_batch({roi}, 640, 640);
  expect_matches(out, 0, reference_letterbox(roi.clone(), 640, 640), geometry_tolerance(roi), "ROI");
}

TEST_F(Preprocess, GreyImageIsConvertedToBgr) {
  cv::Mat grey = random_image(800, 600, CV_8UC1, 15);
  cv::Mat bgr;
  // Three equal channels are what the grey image should become, so the reference can work on a BGR
  // image.
  cv::merge(std::vector<cv::Mat>{grey, grey, grey}, bgr);
  std::vector<float> out = run_batch({grey}, 640, 640);
  expect_matches(out, 0, reference_letterbox(bgr, 640, 640), geometry_tolerance(grey), "grey");
}

TEST_F(Preprocess, BgraImageDropsAlpha) {
  cv::Mat bgr = random_image(600, 800, CV_8UC3, 16);
  cv::Mat bgra;
  // Random alpha, not a constant, so that alpha taken for a colour or a wrong pixel stride changes
  // the result.
  cv::merge(std::vector<cv::Mat>{bgr, random_image(600, 800, CV_8UC1, 17)}, bgra);
  std::vector<float> out = run_batch({bgra}, 640, 640);
  expect_matches(out, 0, reference_letterbox(bgr, 640, 640), geometry_tolerance(bgr), "BGRA");
}

TEST_F(Preprocess, SingleImageCallWritesOnlyItsTensor) {
  cv::Mat img = random_image(1000, 600, CV_8UC3, 18);
  DeviceArray<float> dst(tensor_size(640, 640) * 2);
  dst.fill(kSentinel);
  cuda_preprocess(img.ptr<uint8_t>(), img.cols, img.rows, dst.get(), 640, 640, stream_.get());
  // This call is not expected to wait for its work as the batch call is, so the test does it
  // before reading.
  stream_.synchronize();
  std::vector<float> out = dst.read();
  expect_matches(out, 0, reference_letterbox(img, 640, 640), geometry_tolerance(img), "cuda_preprocess");
  expect_untouched(out, tensor_size(640, 640), "cuda_preprocess");
}

// The staging pair is shared: it stays while any user remains and goes with the last one.
class StagingPair : public ::testing::TestWithParam<bool> {};

TEST_P(StagingPair, LivesUntilTheLastUserGoes) {
  const bool first_goes_first = GetParam();
  TestStream stream;
  DeviceArray<float> dst(tensor_size(64, 64));
  // Taken after dst is allocated, so that the differences below count only the staging buffers.
  const size_t baseline = cudart_cpu::liveAllocations();
  // The users ask for different sizes, yet the count must stay at two: a larger request may
  // replace the pair but not add another.
  auto first = std::make_unique<StagingUser>(1000);
  auto second = std::make_unique<StagingUser>(kMaxInputImageSize);
  EXPECT_EQ(cudart_cpu::liveAllocations(), baseline + 2) << "one pinned and one device buffer for both users";

  (first_goes_first ? first : second).reset();
  EXPECT_EQ(cudart_cpu::liveAllocations(), baseline + 2);
  // 60000 pixels, more than the 1000 the first user asked for, so the pair must also serve it when
  // that user is the one left.
  cv::Mat img = random_image(300, 200, CV_8UC3, 19);
  std::vector<cv::Mat> batch{img};
  cuda_batch_preprocess(batch, dst.get(), 64, 64, stream.get());
  expect_matches(dst.read(), 0, reference_letterbox(img, 64, 64), geometry_tolerance(img), "remaining user");

  (first_goes_first ? second : first).reset();
  EXPECT_EQ(cudart_cpu::liveAllocations(), baseline);
}

INSTANTIATE_TEST_SUITE_P(ReleaseOrder, StagingPair, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "FirstReleasedFirst" : "SecondReleasedFirst";
});

// Preprocesses a valid image and then `second` in one batch.
void preprocess_after_valid_image(const cv::Mat& second) {
  // The user is created inside the statement under test, so it belongs to the child process of the
  // death test and the parent's count of users is not changed.
  StagingUser user;
  DeviceArray<float> dst(tensor_size(32, 32) * 2);
  // The valid image comes first so that the report has to name image 1, the one at fault.
  std::vector<cv::Mat> batch{cv::Mat(40, 30, CV_8UC3, cv::Scalar::all(0)), second};
  cuda_batch_preprocess(batch, dst.get(), 32, 32, nullptr);
}

TEST(PreprocessDeathTest, RefusesImagesItCannotConvert) {
  struct Case {
    int type;
    const char* name;
  };
  for (Case c : {Case{CV_16UC3, "CV_16UC3"}, Case{CV_32FC3, "CV_32FC3"}, Case{CV_8UC2, "CV_8UC2"}})
    EXPECT_EXIT(preprocess_after_valid_image(cv::Mat(40, 30, c.type)), ::testing::ExitedWithCode(1),
                std::string("image 1 has type ") + c.name);
}

// The source and the sizes are valid, which leaves the missing init as the only reason to refuse.
void preprocess_without_init() {
  DeviceArray<float> dst(tensor_size(32, 32));
  std::vector<uint8_t> src(30 * 40 * 3);
  cuda_preprocess(src.data(), 30, 40, dst.get(), 32, 32, nullptr);
}

// A plain TEST, not the fixture: the fixture's user would count as the missing partner, and the
// last two calls would not be refused.
TEST(PreprocessDeathTest, RefusesEmptyImagesAndUnpairedCalls) {
  EXPECT_EXIT(preprocess_after_valid_image(cv::Mat()), ::testing::ExitedWithCode(1), "source image of 0 x 0 pixels");
  EXPECT_EXIT(preprocess_without_init(), ::testing::ExitedWithCode(1), "call cuda_preprocess_init first");
  EXPECT_EXIT(cuda_preprocess_destroy(), ::testing::ExitedWithCode(1), "no user of the staging buffers is left");
}

}  // namespace
