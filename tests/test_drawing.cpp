/*
 * Draws detections, poses and masks onto synthetic images and checks pixels at points worked out
 * by hand, in one case also against a picture rebuilt with OpenCV. Boxes, keypoints and masks are
 * given in network-input coordinates, and the drawing functions map them onto the image: for 1280
 * x 720, (x, y) goes to (2x, 2y - 280), while 640 x 640 maps one to one. A cv::Mat copy shares its
 * pixels, so tests can pass an image in a vector and inspect the original. Death tests cover
 * refused input, and the last test covers number formatting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "postprocess.h"
#include "utils.h"

namespace {

// Channels are in OpenCV's blue, green, red order.
const cv::Vec3b kBoxColor(39, 193, 54);
const cv::Vec3b kKeypointColor(0, 39, 193);
const cv::Vec3b kWhite(255, 255, 255);

Detection make_det(float l, float t, float r, float b, float conf, int class_id) {
  Detection d{};
  d.bbox[0] = l;
  d.bbox[1] = t;
  d.bbox[2] = r;
  d.bbox[3] = b;
  d.conf = conf;
  d.class_id = class_id;
  return d;
}

cv::Mat network_mask(float value) { return cv::Mat(kInputH, kInputW, CV_32FC1, cv::Scalar(value)); }

// Rows (or columns) of an image that hold at least one pixel of the colour.
struct Extent {
  // -1 means that no row held the colour.
  int first = -1;
  int last = -1;
};

Extent rows_with(const cv::Mat& img, const cv::Vec3b& color) {
  Extent e;
  for (int y = 0; y < img.rows; y++) {
    for (int x = 0; x < img.cols; x++) {
      if (img.at<cv::Vec3b>(y, x) != color) continue;
      if (e.first < 0) e.first = y;
      e.last = y;
      break;
    }
  }
  return e;
}

// Pixels are addressed row first in at(), so x and y swap. The casts print channels as numbers; an
// unsigned char would come out as a character. The point must lie inside an 8-bit three-channel
// image.
void expect_pixel(const cv::Mat& img, int x, int y, const cv::Vec3b& expected, const char* what) {
  const cv::Vec3b got = img.at<cv::Vec3b>(y, x);
  EXPECT_EQ(got, expected) << what << " at (" << x << ", " << y << "): got (" << int(got[0]) << ", " << int(got[1])
                           << ", " << int(got[2]) << ")";
}

TEST(DrawBbox, BoxAndClassNumberInSourcePixels) {
  cv::Mat img(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  std::vector<cv::Mat> imgs = {img};
  // The image is scaled by 0.5 to 640 x 360 and centred with 140 rows above it, so the top is (240
  // - 140) / 0.5 = 200 and the width (300 - 100) / 0.5 = 400.
  std::vector<std::vector<Detection>> res = {{make_det(100, 240, 300, 440, 0.9f, 5)}};
  draw_bbox(imgs, res);

  // The box is mapped to x 200, y 200, 400 x 400: a 2-pixel frame in the box colour.
  expect_pixel(img, 200, 400, kBoxColor, "left edge");
  expect_pixel(img, 599, 400, kBoxColor, "right edge");
  expect_pixel(img, 400, 599, kBoxColor, "bottom edge");
  expect_pixel(img, 400, 400, cv::Vec3b(0, 0, 0), "inside the box");
  expect_pixel(img, 400, 190, cv::Vec3b(0, 0, 0), "above the box, right of the text");

  // The class number sits on the box's top-left corner with its baseline one pixel above it.
  const Extent text = rows_with(img, kWhite);
  ASSERT_GE(text.first, 0) << "no class number drawn";
  // The stroke is 2 pixels thick and may spill one row past the baseline.
  EXPECT_LE(text.last, 200) << "the digit reaches below its baseline at 199";
  EXPECT_GE(text.last, 198);
  EXPECT_LT(text.first, 190) << "the digit is too short for scale 1.2";

  // Everything else follows from the drawing parameters.
  cv::Mat expected(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  // Text and frame meet near row 199, and where they share pixels the later one shows, so the text
  // has to come second.
  cv::rectangle(expected, cv::Rect(200, 200, 400, 400), cv::Scalar(39, 193, 54), 2, cv::LINE_8);
  cv::putText(expected, "5", cv::Point(200, 199), cv::FONT_HERSHEY_PLAIN, 1.2, cv::Scalar(255, 255, 255), 2,
              cv::LINE_8);
  // NORM_INF is the largest difference in any channel, so 0 means identical pictures.
  EXPECT_EQ(cv::norm(img, expected, cv::NORM_INF), 0.0);
}

TEST(DrawBbox, DrawsEveryImageOfTheBatchAndNeedsAListForEach) {
  std::vector<cv::Mat> imgs = {cv::Mat(640, 640, CV_8UC3, cv::Scalar(0, 0, 0)),
                               cv::Mat(640, 640, CV_8UC3, cv::Scalar(0, 0, 0))};
  // A confidence as low as 0.2 is still drawn: draw_bbox is not expected to filter by it.
  std::vector<std::vector<Detection>> res = {{}, {make_det(10, 50, 100, 100, 0.2f, 1)}};
  draw_bbox(imgs, res);
  EXPECT_EQ(cv::countNonZero(imgs[0].reshape(1)), 0) << "an image without detections was drawn on";
  expect_pixel(imgs[1], 10, 75, kBoxColor, "box of the second image");

  std::vector<std::vector<Detection>> too_few = {{}};
  // The death test runs in a child process and matches its error output, so imgs stays as it is
  // here.
  EXPECT_DEATH(draw_bbox(imgs, too_few), "draw_bbox: 1 result lists for 2 images");
}

// A 1280 x 720 image with one person whose keypoints sit at chosen network-input positions.
struct PoseFixture {
  cv::Mat img{720, 1280, CV_8UC3, cv::Scalar(0, 0, 0)};
  std::vector<std::vector<Detection>> res;

  PoseFixture() {
    Detection person = make_det(100, 240, 300, 440, 0.9f, 0);
    // Every keypoint starts hidden with score 0 at the position of keypoint 0, where a black pixel
    // is expected, so drawing a hidden one would show.
    for (int k = 0; k < kNumberOfPoints; k++) {
      person.keypoints[3 * k] = 150;
      person.keypoints[3 * k + 1] = 300;
      person.keypoints[3 * k + 2] = 0.0f;
    }
    // Network (x, y) maps to source (2x, 2y - 280).
    set_keypoint(person, 0, 150, 300, 0.5f);        // source (300, 320)
    set_keypoint(person, 1, 250, 300, 0.51f);       // source (500, 320)
    set_keypoint(person, 3, 250, 400, 0.9f);        // source (500, 520)
    set_keypoint(person, 2, 150.6f, 400.7f, 0.9f);  // source (301.2, 521.4)
    res = {{person}};
  }
  // Keypoints are stored as consecutive (x, y, score) triples.
  static void set_keypoint(Detection& d, int k, float x, float y, float score) {
    d.keypoints[3 * k] = x;
    d.keypoints[3 * k + 1] = y;
    d.keypoints[3 * k + 2] = score;
  }
};

TEST(DrawBboxKeypointsLine, OnlyKeypointsAboveTheThresholdAndTheirBones) {
  PoseFixture f;
  std::vector<cv::Mat> imgs = {f.img};
  draw_bbox_keypoints_line(imgs, f.res);

  expect_pixel(f.img, 200, 400, kBoxColor, "box left edge");
  // The threshold is strict: a score of exactly 0.5 hides the keypoint.
  expect_pixel(f.img, 300, 320, cv::Vec3b(0, 0, 0), "keypoint 0 with score 0.5");
  expect_pixel(f.img, 500, 320, kKeypointColor, "keypoint 1 with score 0.51");
  expect_pixel(f.img, 503, 320, kKeypointColor, "radius 3 of keypoint 1");
  expect_pixel(f.img, 505, 320, cv::Vec3b(0, 0, 0), "beyond the radius of keypoint 1");
  // Bone (1, 3) has both ends visible; bones (0, 1) and (0, 2) have one end at 0.5.
  expect_pixel(f.img, 500, 420, kKeypointColor, "middle of bone 1-3");
  // Bone 1-2 is drawn too, from (500, 320) to (301, 521), but it passes near (400, 421), well
  // clear of this point and the next.
  expect_pixel(f.img, 400, 320, cv::Vec3b(0, 0, 0), "middle of bone 0-1");
  expect_pixel(f.img, 300, 420, cv::Vec3b(0, 0, 0), "middle of bone 0-2");
  // Keypoint 2 is drawn at its source position truncated toward zero: (301, 521).
  expect_pixel(f.img, 304, 521, kKeypointColor, "right rim of keypoint 2");
  expect_pixel(f.img, 298, 521, kKeypointColor, "left rim of keypoint 2");
  expect_pixel(f.img, 297, 521, cv::Vec3b(0, 0, 0), "beyond the left rim of keypoint 2");
}

TEST(DrawBboxKeypointsLine, MapsTheKeypointsInPlaceOncePerCall) {
  PoseFixture f;
  std::vector<cv::Mat> imgs = {f.img};
  draw_bbox_keypoints_line(imgs, f.res);
  const float* kp = f.res[0][0].keypoints;
  EXPECT_FLOAT_EQ(kp[3], 500.0f);
  EXPECT_FLOAT_EQ(kp[4], 320.0f);
  EXPECT_FLOAT_EQ(kp[5], 0.51f) << "the score must stay";
  EXPECT_FLOAT_EQ(kp[6], 301.2f);
  EXPECT_FLOAT_EQ(kp[7], 521.4f);
  // The box itself stays in network coordinates.
  EXPECT_FLOAT_EQ(f.res[0][0].bbox[1], 240.0f);

  // Mapping the already mapped values once more gives 2 * 500 = 1000 and 2 * 320 - 280 = 360, so a
  // result must not be drawn twice unless its keypoints are reset.
  draw_bbox_keypoints_line(imgs, f.res);
  EXPECT_FLOAT_EQ(kp[3], 1000.0f);
  EXPECT_FLOAT_EQ(kp[4], 360.0f);
  EXPECT_FLOAT_EQ(kp[5], 0.51f);
}

TEST(DrawBboxKeypointsLine, DrawsExactlyTheBonesOfTheSkeleton) {
  // Pairs are written smaller index first, as the loops below build them; a reversed pair would
  // not be found.
  const std::vector<std::pair<int, int>> skeleton = {{0, 1},   {0, 2},   {0, 5},   {0, 6},   {1, 2},  {1, 3}, {2, 4},
                                                     {5, 6},   {5, 7},   {5, 11},  {6, 8},   {6, 12}, {7, 9}, {8, 10},
                                                     {11, 12}, {11, 13}, {12, 14}, {13, 15}, {14, 16}};
  // Every pair of keypoints, alone visible, at (200, 400) and (440, 400) of a 640 x 640 image.
  for (int a = 0; a < kNumberOfPoints; a++) {
    for (int b = a + 1; b < kNumberOfPoints; b++) {
      Detection person = make_det(10, 10, 50, 50, 0.9f, 0);
      for (int k = 0; k < kNumberOfPoints; k++) PoseFixture::set_keypoint(person, k, 320, 100, 0.0f);
      PoseFixture::set_keypoint(person, a, 200, 400, 0.9f);
      PoseFixture::set_keypoint(person, b, 440, 400, 0.9f);
      std::vector<cv::Mat> imgs = {cv::Mat(640, 640, CV_8UC3, cv::Scalar(0, 0, 0))};
      std::vector<std::vector<Detection>> res = {{person}};
      draw_bbox_keypoints_line(imgs, res);
      const bool bone = std::find(skeleton.begin(), skeleton.end(), std::make_pair(a, b)) != skeleton.end();
      // The point is halfway between the keypoints, whose dots of radius 3 end at x 203 and 437,
      // so only a bone can colour it.
      EXPECT_EQ(imgs[0].at<cv::Vec3b>(400, 320), bone ? kKeypointColor : cv::Vec3b(0, 0, 0))
          << "keypoints " << a << " and " << b;
    }
  }
}

TEST(ScaleMask, CropsTheLetterboxedAreaAndResizesToTheImage) {
  struct Case {
    int cols, rows;
    bool bands_above_below;  // the image area is rows 140-499, else columns 140-499
  };
  for (const Case& c : {Case{1280, 720, true}, Case{720, 1280, false}}) {
    SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
    // Outside the image area the mask holds a value no pixel inside may pick up. Inside, the half
    // nearer the origin along the band axis holds 0.25, the other 0.75.
    cv::Mat mask = network_mask(5.0f);
    // A 1280 x 720 image fills 640 * 720 / 1280 = 360 rows of the input, leaving bands of 140 on
    // both sides.
    for (int a = 140; a < 500; a++) {
      for (int b = 0; b < 640; b++) {
        const float v = b < 320 ? 0.25f : 0.75f;
        if (c.bands_above_below) {
          mask.at<float>(a, b) = v;
        } else {
          mask.at<float>(b, a) = v;
        }
      }
    }
    cv::Mat img(c.rows, c.cols, CV_8UC3);
    const cv::Mat res = scale_mask(mask, img);
    ASSERT_EQ(res.type(), CV_32FC1);
    ASSERT_EQ(res.cols, c.cols);
    ASSERT_EQ(res.rows, c.rows);
    double lo, hi;
    // Bilinear interpolation cannot leave the range of its inputs, so a maximum above 0.75 can
    // come only from the 5.0 outside.
    cv::minMaxLoc(res, &lo, &hi);
    EXPECT_FLOAT_EQ(lo, 0.25f);
    EXPECT_FLOAT_EQ(hi, 0.75f) << "the crop took in rows or columns of the band";
    // The split at network position 320 lands at the middle of the source.
    const int mid = c.bands_above_below ? c.cols / 2 : c.rows / 2;
    auto at = [&](int along) {
      return c.bands_above_below ? res.at<float>(c.rows / 2, along) : res.at<float>(along, c.cols / 2);
    };
    // This pixel samples the mask at 318.75, between two positions that both hold 0.25, so nothing
    // mixes yet.
    EXPECT_FLOAT_EQ(at(mid - 2), 0.25f);
    EXPECT_FLOAT_EQ(at(mid + 1), 0.75f);
    // Bilinear: the two pixels at the split mix both sides a quarter and three quarters.
    EXPECT_FLOAT_EQ(at(mid - 1), 0.375f);
    // Pixel 640 samples the mask at (640 + 0.5) / 2 - 0.5 = 319.75, which gives 0.25 * 0.25 + 0.75
    // * 0.75 = 0.625; pixel 639 lands on 319.25 and gives 0.375.
    EXPECT_FLOAT_EQ(at(mid), 0.625f);
  }
}

TEST(ScaleMask, RefusesAMaskOfAnotherSize) {
  cv::Mat img(720, 1280, CV_8UC3);
  EXPECT_DEATH(scale_mask(cv::Mat(160, 160, CV_32FC1, cv::Scalar(0)), img),
               "scale_mask: the mask is 160 x 160 pixels, not the network input's");
}

// A 640 x 640 image: masks and boxes map onto it unchanged.
struct SegFixture {
  cv::Mat img{640, 640, CV_8UC3, cv::Scalar(100, 100, 100)};
  // Classes 3 and 23 lie 20 apart, so they share a palette entry: 23 % 20 = 3.
  std::unordered_map<int, std::string> labels{{0, "person"}, {3, "motorcycle"}, {23, "giraffe"}};
};

TEST(DrawMaskBbox, PaletteEntryByClassModuloTwenty) {
  for (int class_id : {3, 23}) {
    SCOPED_TRACE("class " + std::to_string(class_id));
    SegFixture f;
    std::vector<Detection> dets = {make_det(100, 100, 500, 500, 0.9f, class_id)};
    std::vector<cv::Mat> masks = {network_mask(0.0f)};
    draw_mask_bbox(f.img, dets, masks, f.labels);
    expect_pixel(f.img, 100, 300, cv::Vec3b(29, 178, 255), "box edge");
    expect_pixel(f.img, 300, 300, cv::Vec3b(100, 100, 100), "inside, mask 0");
  }
}

TEST(DrawMaskBbox, BlendsHalfColourWhereTheMaskIsAboveOneHalfInsideTheBox) {
  SegFixture f;
  // Mask 0.9 on the left half of the input, exactly 0.5 on the right half.
  cv::Mat mask = network_mask(0.5f);
  mask(cv::Rect(0, 0, 320, 640)).setTo(0.9f);
  std::vector<Detection> dets = {make_det(100, 100, 500, 500, 0.9f, 0)};
  std::vector<cv::Mat> masks = {mask};
  draw_mask_bbox(f.img, dets, masks, f.labels);
  // 100 / 2 + 56 / 2 = 78 and 100 / 2 + 255 / 2 = 177, with each half rounded down.
  expect_pixel(f.img, 200, 300, cv::Vec3b(78, 78, 177), "mask 0.9 inside the box");
  expect_pixel(f.img, 400, 300, cv::Vec3b(100, 100, 100), "mask 0.5 inside the box");
  expect_pixel(f.img, 50, 300, cv::Vec3b(100, 100, 100), "mask 0.9 outside the box");
  expect_pixel(f.img, 100, 300, cv::Vec3b(56, 56, 255), "box edge");
}

TEST(DrawMaskBbox, LaterMasksBlendOverEarlierOnes) {
  SegFixture f;
  // The order is visible in the result: blending class 3 first would end at (60, 97, 215) instead.
  std::vector<Detection> dets = {make_det(100, 100, 500, 500, 0.9f, 0), make_det(100, 100, 500, 500, 0.8f, 3)};
  std::vector<cv::Mat> masks = {network_mask(1.0f), network_mask(1.0f)};
  draw_mask_bbox(f.img, dets, masks, f.labels);
  // (100 >> 1) + (56, 56, 255) / 2 = (78, 78, 177); then (39, 39, 88) + (29, 178, 255) / 2.
  expect_pixel(f.img, 300, 300, cv::Vec3b(53, 128, 215), "under both masks");
}

TEST(DrawMaskBbox, BoxPastTheImageEdgeTouchesOnlyPixelsInside) {
  // The image is a view into a larger canvas, so any write past its edges would show on the
  // canvas around it.
  cv::Mat canvas(800, 800, CV_8UC3, cv::Scalar(100, 100, 100));
  const cv::Rect view(80, 80, 640, 640);
  // A view, not a copy: drawing on img writes straight into the canvas.
  cv::Mat img = canvas(view);
  std::unordered_map<int, std::string> labels{{0, "person"}};
  // The box passes the left, right and bottom edges, so its frame lies outside there and the
  // image's bottom corners show the plain blend.
  std::vector<Detection> dets = {make_det(-40, 500, 700, 700, 0.9f, 0)};
  std::vector<cv::Mat> masks = {network_mask(0.9f)};
  draw_mask_bbox(img, dets, masks, labels);

  expect_pixel(img, 320, 600, cv::Vec3b(78, 78, 177), "inside the image and the box");
  expect_pixel(img, 0, 639, cv::Vec3b(78, 78, 177), "bottom-left corner of the image");
  expect_pixel(img, 639, 639, cv::Vec3b(78, 78, 177), "bottom-right corner of the image");
  expect_pixel(img, 320, 400, cv::Vec3b(100, 100, 100), "inside the image above the box");
  // The view is greyed in a clone, so what still differs from a uniform canvas was written outside
  // the image.
  cv::Mat around = canvas.clone();
  around(view).setTo(cv::Scalar(100, 100, 100));
  EXPECT_EQ(cv::norm(around, cv::Mat(800, 800, CV_8UC3, cv::Scalar(100, 100, 100)), cv::NORM_INF), 0.0)
      << "pixels around the image were written";
}

TEST(DrawMaskBbox, LabelOfNameAndConfidenceOnAFilledBackground) {
  struct Case {
    int class_id;
    float conf;
    std::string label;
  };
  // Class 7 has no name in the fixture's map, so its label begins with the space that separates
  // name and number.
  for (const Case& c : {Case{0, 0.5f, "person 0.50"}, Case{0, 0.8734f, "person 0.87"}, Case{7, 0.9f, " 0.90"}}) {
    SCOPED_TRACE(c.label);
    SegFixture f;
    std::vector<Detection> dets = {make_det(100, 200, 500, 500, c.conf, c.class_id)};
    std::vector<cv::Mat> masks = {network_mask(0.0f)};
    draw_mask_bbox(f.img, dets, masks, f.labels);
    // Font, scale and thickness have to match those of the label, or the width and height below no
    // longer describe its background.
    const cv::Size text = cv::getTextSize(c.label, cv::FONT_HERSHEY_PLAIN, 1.2, 2, nullptr);
    // Read from the frame, so the checks below need no palette colour of their own.
    const cv::Vec3b bgr = f.img.at<cv::Vec3b>(300, 100);  // the box's left edge
    // The background spans x 100 to 100 + width, y 200 - height to 200 + height; its top row is
    // above the text.
    const int top = 200 - text.height;
    expect_pixel(f.img, 100 + text.width, top, bgr, "top-right corner of the label background");
    expect_pixel(f.img, 101 + text.width, top, cv::Vec3b(100, 100, 100), "right of the label background");
    expect_pixel(f.img, 100, top - 1, cv::Vec3b(100, 100, 100), "above the label background");
    expect_pixel(f.img, 100 + text.width, 200 + text.height, bgr, "bottom-right corner of the label background");
    expect_pixel(f.img, 100 + text.width, 201 + text.height, cv::Vec3b(100, 100, 100), "below the label background");
    // The text sits on the background, its baseline at y 204; only a descender reaches below.
    const Extent white = rows_with(f.img, kWhite);
    EXPECT_GT(white.first, top);
    EXPECT_LE(white.last, 200 + text.height);
    // Without a p the lowest row is the baseline at 204, or 205 with the thick stroke.
    if (c.label.find('p') == std::string::npos) {
      EXPECT_GE(white.last, 204);
      EXPECT_LE(white.last, 205);
    }
  }
  SegFixture f;
  std::vector<Detection> dets = {make_det(100, 200, 500, 500, 0.9f, 7)};
  std::vector<cv::Mat> masks = {network_mask(0.0f)};
  draw_mask_bbox(f.img, dets, masks, f.labels);
  // count has to come first, because the labels[7] below would itself insert the key.
  ASSERT_EQ(f.labels.count(7), 1u) << "a missing class id is added to the map";
  EXPECT_EQ(f.labels[7], "");
}

TEST(DrawMaskBbox, RefusesMissingOrWrongMasks) {
  SegFixture f;
  std::vector<Detection> dets = {make_det(100, 100, 500, 500, 0.9f, 0), make_det(10, 10, 50, 50, 0.9f, 0)};
  std::vector<cv::Mat> one_mask = {network_mask(1.0f)};
  EXPECT_DEATH(draw_mask_bbox(f.img, dets, one_mask, f.labels), "draw_mask_bbox: 1 masks for 2 detections");
  // Mask 0 is valid, so the index in the message shows which one was refused.
  std::vector<cv::Mat> byte_masks = {network_mask(1.0f), cv::Mat(kInputH, kInputW, CV_8UC1, cv::Scalar(1))};
  EXPECT_DEATH(draw_mask_bbox(f.img, dets, byte_masks, f.labels), "draw_mask_bbox: mask 1 must be single-channel");
  // Both masks are valid this time, so the image type alone can cause the refusal.
  cv::Mat grey(640, 640, CV_8UC1);
  std::vector<cv::Mat> masks = {network_mask(1.0f), network_mask(1.0f)};
  EXPECT_DEATH(draw_mask_bbox(grey, dets, masks, f.labels), "draw_mask_bbox: the image must be 8-bit BGR");
}

TEST(ToStringWithPrecision, FixedNotation) {
  struct Case {
    float value;
    int n;
    const char* text;
  };
  // Rounding may carry into the integer part (0.996 gives 1.00), zero digits drop the point, and
  // tiny values give no exponent.
  for (const Case& c : {Case{0.5f, 2, "0.50"}, Case{0.8734f, 2, "0.87"}, Case{0.996f, 2, "1.00"}, Case{12.0f, 0, "12"},
                        Case{1e-7f, 3, "0.000"}}) {
    EXPECT_EQ(to_string_with_precision(c.value, c.n), c.text) << c.value << " with " << c.n << " digits";
  }
}

}  // namespace
