/*
 * Turns raw network output into Detection lists and draws those lists on images. batch_nms cuts a
 * buffer into one slice per image and lets nms filter by confidence and suppress overlaps, while
 * batch_process copies the records that are already flagged as kept. Both append to the lists they
 * are given. Boxes stay in network-input pixels until get_rect or get_rect_adapt_landmark undoes
 * the letterbox for drawing. The latter also rewrites the keypoints in place, so a list should go
 * through draw_bbox_keypoints_line once.
 */
#include "postprocess.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <opencv2/imgproc.hpp>
#include <string>

#include "check.h"
#include "config.h"
#include "utils.h"

namespace {

// Floats per Detection record in the detection output buffer.
constexpr int kDetSize = sizeof(Detection) / sizeof(float);

// The casts below are undefined for NaN and values beyond int; going through long keeps garbage input
// an unspecified number instead.
int round_to_int(float v) { return static_cast<int>(std::lround(v)); }
// Drops the fraction towards zero before the conversion: 2.7 gives 2 and -2.7 gives -2, where
// round_to_int gives 3 and -3.
int truncate_to_int(float v) { return static_cast<int>(std::lround(std::trunc(v))); }

// Boxes are left, top, right, bottom. {0, 0, 10, 10} and {5, 0, 15, 10} share 50 of a union of
// 150, which gives 1/3. Two empty boxes at one point divide 0 by 0, and the NaN is not above a
// threshold, so nms keeps both.
float iou(const float* lbox, const float* rbox) {
  float left = std::max(lbox[0], rbox[0]);
  float right = std::min(lbox[2], rbox[2]);
  float top = std::max(lbox[1], rbox[1]);
  float bottom = std::min(lbox[3], rbox[3]);
  if (top > bottom || left > right) return 0.0f;
  float interBoxS = (right - left) * (bottom - top);
  float unionBoxS = (lbox[2] - lbox[0]) * (lbox[3] - lbox[1]) + (rbox[2] - rbox[0]) * (rbox[3] - rbox[1]) - interBoxS;
  return interBoxS / unionBoxS;
}

// Descending confidence, ties by ascending left edge. A NaN left edge goes after every number so that
// the order stays a strict weak ordering, which std::sort needs to stay inside the array; NaN
// confidences never get here.
bool cmp(const Detection& a, const Detection& b) {
  if (a.conf == b.conf) return a.bbox[0] < b.bbox[0] || (std::isnan(b.bbox[0]) && !std::isnan(a.bbox[0]));
  return a.conf > b.conf;
}

// Decode counts are whole numbers as floats; anything below one slot, NaN included, means none.
int decode_count(float count) {
  if (!(count >= 1.0f)) return 0;
  // The limit is applied while the count is still a float, so a huge count never reaches the
  // conversion to int.
  return static_cast<int>(std::min(count, static_cast<float>(kMaxNumOutputBbox)));
}

// Letterbox geometry of the network input over an image: one scale and the pad band on one axis.
struct Letterbox {
  // Network-input pixels per image pixel on each axis. The smaller of the two ratios is the scale
  // in use; the other axis has room to spare and gets the bands.
  float r_w;
  float r_h;
  bool bands_above_below;
  // Thickness of one of the two bands, in network-input pixels.
  float pad;
};

// An image of 1280 x 720 in a 640 x 640 input has r_w 0.5 and r_h 0.889, so the bands lie above
// and below, each (640 - 0.5 * 720) / 2 = 140 thick. With equal ratios the second branch applies
// and the pad is 0. The size check comes first because both ratios divide by the image size.
Letterbox letterbox_of(const cv::Mat& img, int input_w, int input_h, const char* caller) {
  KORVANE_CHECK_MSG(img.cols > 0 && img.rows > 0, (std::string(caller) + ": image of " + std::to_string(img.cols) +
                                                   " x " + std::to_string(img.rows) + " pixels has no letterbox")
                                                      .c_str());
  Letterbox lb;
  lb.r_w = static_cast<float>(input_w / static_cast<double>(img.cols));
  lb.r_h = static_cast<float>(input_h / static_cast<double>(img.rows));
  lb.bands_above_below = lb.r_h > lb.r_w;
  lb.pad = lb.bands_above_below ? (input_h - lb.r_w * img.rows) / 2 : (input_w - lb.r_h * img.cols) / 2;
  return lb;
}

}  // namespace

// Expects a count followed by records laid out like Detection. Results are appended to res class
// by class in ascending class order, and by descending confidence inside a class.
void nms(std::vector<Detection>& res, float* output, float conf_thresh, float nms_thresh) {
  // The output layer keeps counting past the records it has room for.
  const float n = std::min(output[0], static_cast<float>(kMaxNumOutputBbox));
  // Suppression runs inside one class, so overlapping boxes of different classes don't remove each
  // other.
  std::map<float, std::vector<Detection>> by_class;
  // A zero, negative or NaN count fails this test at once and yields no detections.
  for (int i = 0; static_cast<float>(i) < n; i++) {
    const float* record = output + 1 + kDetSize * i;
    // Written as "not above" so that a NaN confidence is dropped rather than sorted.
    if (!(record[4] > conf_thresh)) continue;
    Detection det;
    // Copies the record as raw bytes, so the field order of Detection must match the float order
    // in the buffer.
    std::memcpy(&det, record, sizeof(Detection));
    by_class[static_cast<float>(det.class_id)].push_back(det);
  }
  for (auto& entry : by_class) {
    std::vector<Detection>& dets = entry.second;
    std::sort(dets.begin(), dets.end(), cmp);
    // The list is sorted, so dets[i] is the strongest box not yet handled and is kept. It then
    // removes the weaker ones that overlap it too much.
    for (size_t i = 0; i < dets.size(); ++i) {
      // This reference stays valid through the erasing below, because only elements after i are
      // removed.
      const Detection& item = dets[i];
      res.push_back(item);
      for (size_t j = i + 1; j < dets.size();) {
        // An overlap exactly equal to the threshold keeps both boxes.
        if (iou(item.bbox, dets[j].bbox) > nms_thresh) {
          // The next element moves into slot j, so j must not advance here.
          dets.erase(dets.begin() + j);
        } else {
          ++j;
        }
      }
    }
  }
}

// output_size is the distance in floats from one image's buffer to the next. It may be larger than
// a buffer needs but not smaller, or the records of neighbouring images would run into each other.
void batch_nms(std::vector<std::vector<Detection>>& res_batch, float* output, int batch_size, int output_size,
               float conf_thresh, float nms_thresh) {
  const int buffer_size = 1 + kMaxNumOutputBbox * kDetSize;
  KORVANE_CHECK_MSG(batch_size >= 0, ("batch_nms: batch_size " + std::to_string(batch_size) + " is negative").c_str());
  KORVANE_CHECK_MSG(output_size >= buffer_size,
                    ("batch_nms: output_size " + std::to_string(output_size) +
                     " is shorter than one detection output buffer (" + std::to_string(buffer_size) + " floats)")
                        .c_str());
  // Lists that exist already keep their contents and nms appends to them, so pass an empty
  // res_batch to get this batch alone.
  res_batch.resize(batch_size);
  for (int i = 0; i < batch_size; i++) {
    // Widened before multiplying, so that the offset of a late image in a large batch doesn't
    // overflow int.
    nms(res_batch[i], &output[static_cast<size_t>(i) * output_size], conf_thresh, nms_thresh);
  }
}

// Record layout is four box values, confidence, class and keep flag. The caller must make sure
// that count records are really present; batch_process does so through decode_count.
void process_decode_ptr_host(std::vector<Detection>& res, const float* decode_ptr_host, int bbox_element,
                             cv::Mat& /*img*/, int count) {
  // The parameter hides the global constant of the same name, hence the ::. A wider record is
  // fine: the extra floats are stepped over.
  KORVANE_CHECK_MSG(bbox_element >= ::bbox_element,
                    ("process_decode_ptr_host: bbox_element " + std::to_string(bbox_element) +
                     " is narrower than a decode record (" + std::to_string(::bbox_element) + " floats)")
                        .c_str());
  for (int i = 0; i < count; i++) {
    const float* record = decode_ptr_host + 1 + static_cast<size_t>(i) * bbox_element;
    // Keep flags truncate to 1 exactly on [1, 2); NaN is not kept.
    if (!(record[6] >= 1.0f && record[6] < 2.0f)) continue;
    // Both bounds are powers of two and exact as floats: -2147483648 is the lowest int, while
    // 2147483648 is one past the highest. NaN fails the comparison too. The test follows the keep
    // flag, so dropped slots may hold anything.
    KORVANE_CHECK_MSG(record[5] >= -2147483648.0f && record[5] < 2147483648.0f,
                      ("process_decode_ptr_host: decode record " + std::to_string(i) + " has class value " +
                       std::to_string(record[5]) + ", which is not a class number")
                          .c_str());
    Detection det{};  // this path carries no mask or keypoints
    for (int j = 0; j < 4; j++) det.bbox[j] = record[j];
    det.conf = record[4];
    det.class_id = static_cast<int>(record[5]);
    res.push_back(det);
  }
}

void batch_process(std::vector<std::vector<Detection>>& res_batch, const float* decode_ptr_host, int batch_size,
                   int bbox_element, const std::vector<cv::Mat>& img_batch) {
  KORVANE_CHECK_MSG(batch_size >= 0,
                    ("batch_process: batch_size " + std::to_string(batch_size) + " is negative").c_str());
  KORVANE_CHECK_MSG(
      img_batch.size() >= static_cast<size_t>(batch_size),
      ("batch_process: " + std::to_string(img_batch.size()) + " images for a batch of " + std::to_string(batch_size))
          .c_str());
  res_batch.resize(batch_size);
  // Must equal the stride of the buffer: one count plus room for the maximum number of records,
  // however few are filled.
  const size_t decode_size = 1 + static_cast<size_t>(kMaxNumOutputBbox) * bbox_element;
  for (int i = 0; i < batch_size; i++) {
    const float* image_decode = decode_ptr_host + i * decode_size;
    // Copies the header and shares the pixels; process_decode_ptr_host takes a non-const
    // reference, which an element of the const batch can't provide.
    cv::Mat img = img_batch[i];
    process_decode_ptr_host(res_batch[i], image_decode, bbox_element, img, decode_count(image_decode[0]));
  }
}

// Takes the pad off the banded axis, then divides both axes by the one scale. For a 1280 x 720
// image in a 640 x 640 input, {100, 190, 300, 340} becomes x 200, y (190 - 140) / 0.5 = 100, width
// 400, height 300. The result isn't clipped to the image.
cv::Rect get_rect(cv::Mat& img, float bbox[4], int input_w, int input_h) {
  const Letterbox lb = letterbox_of(img, input_w, input_h, "get_rect");
  float l, r, t, b;
  if (lb.bands_above_below) {
    l = bbox[0] / lb.r_w;
    r = bbox[2] / lb.r_w;
    t = (bbox[1] - lb.pad) / lb.r_w;
    b = (bbox[3] - lb.pad) / lb.r_w;
  } else {
    l = (bbox[0] - lb.pad) / lb.r_h;
    r = (bbox[2] - lb.pad) / lb.r_h;
    t = bbox[1] / lb.r_h;
    b = bbox[3] / lb.r_h;
  }
  // The size is rounded from the exact difference, not from rounded edges: 0.4 to 2.6 gives width
  // 2, though the edges alone would round to 0 and 3.
  return cv::Rect(round_to_int(l), round_to_int(t), round_to_int(r - l), round_to_int(b - t));
}

// Maps the box as get_rect does but truncates the edges before subtracting: 0.9 to 3.1 gives x 0
// and width 3, where get_rect gives x 1 and width 2. The keypoints are overwritten with image
// coordinates and stay floats; bbox is left as it was.
cv::Rect get_rect_adapt_landmark(cv::Mat& img, float bbox[4], float lmk[kNumberOfPoints * 3], int input_w,
                                 int input_h) {
  const Letterbox lb = letterbox_of(img, input_w, input_h, "get_rect_adapt_landmark");
  int l, r, t, b;
  if (lb.bands_above_below) {
    l = truncate_to_int(bbox[0] / lb.r_w);
    r = truncate_to_int(bbox[2] / lb.r_w);
    t = truncate_to_int((bbox[1] - lb.pad) / lb.r_w);
    b = truncate_to_int((bbox[3] - lb.pad) / lb.r_w);
    // Keypoints are triples of x, y and score; the score at k + 2 has no position to map.
    for (int k = 0; k < kNumberOfPoints * 3; k += 3) {
      lmk[k] /= lb.r_w;
      lmk[k + 1] = (lmk[k + 1] - lb.pad) / lb.r_w;
    }
  } else {
    l = truncate_to_int((bbox[0] - lb.pad) / lb.r_h);
    r = truncate_to_int((bbox[2] - lb.pad) / lb.r_h);
    t = truncate_to_int(bbox[1] / lb.r_h);
    b = truncate_to_int(bbox[3] / lb.r_h);
    for (int k = 0; k < kNumberOfPoints * 3; k += 3) {
      lmk[k] = (lmk[k] - lb.pad) / lb.r_h;
      lmk[k + 1] /= lb.r_h;
    }
  }
  return cv::Rect(l, t, r - l, b - t);
}

namespace {

const cv::Scalar kDetectionBoxColor(39, 193, 54);
const cv::Scalar kTextColor(255, 255, 255);
const cv::Scalar kKeypointColor(0, 39, 193);
constexpr int kFontFace = cv::FONT_HERSHEY_PLAIN;
constexpr double kFontScale = 1.2;
constexpr int kThickness = 2;
constexpr int kLineType = cv::LINE_8;

// Calls draw(image, detection) for every detection of every image's list.
template <typename Draw>
void draw_each(std::vector<cv::Mat>& img_batch, std::vector<std::vector<Detection>>& res_batch, const char* caller,
               Draw draw) {
  KORVANE_CHECK_MSG(res_batch.size() >= img_batch.size(),
                    (std::string(caller) + ": " + std::to_string(res_batch.size()) + " result lists for " +
                     std::to_string(img_batch.size()) + " images")
                        .c_str());
  // Surplus result lists are ignored. Detections are passed by non-const reference because a draw
  // callback may rewrite their keypoints.
  for (size_t i = 0; i < img_batch.size(); i++) {
    for (Detection& det : res_batch[i]) draw(img_batch[i], det);
  }
}

// putText places the bottom-left corner of the text, so y - 1 sets the number just above the box.
void draw_box_and_class(cv::Mat& img, const cv::Rect& r, int class_id) {
  cv::rectangle(img, r, kDetectionBoxColor, kThickness, kLineType);
  cv::putText(img, std::to_string(class_id), cv::Point(r.x, r.y - 1), kFontFace, kFontScale, kTextColor, kThickness,
              kLineType);
}

// The score must be strictly above the threshold, so a NaN score hides the point.
bool keypoint_visible(const float* kp) { return kp[2] > kConfThreshKeypoints; }
cv::Point keypoint_point(const float* kp) { return cv::Point(truncate_to_int(kp[0]), truncate_to_int(kp[1])); }

}  // namespace

cv::Scalar class_color(int class_id) {
  // Red in bits 16-23, green in 8-15, blue in 0-7.
  static const std::vector<uint32_t> colors = {0xFF3838, 0xFF9D97, 0xFF701F, 0xFFB21D, 0xCFD231, 0x48F90A, 0x92CC17,
                                               0x3DDB86, 0x1A9334, 0x00D4BB, 0x2C99A8, 0x00C2FF, 0x344593, 0x6473FF,
                                               0x0018EC, 0x8438FF, 0x520085, 0xCB38FF, 0xFF95C8, 0xFF37C7};
  const int n = static_cast<int>(colors.size());
  // A negative id still picks an entry instead of reading before the table.
  const uint32_t color = colors[((class_id % n) + n) % n];
  // Returns blue, green, red: entry 0, 0xFF3838, becomes (56, 56, 255).
  return cv::Scalar(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

// Needs an 8-bit three-channel image and a float mask that covers it in image coordinates. The box
// is clipped to the image, and one that lies wholly outside leaves the loops empty.
void blend_mask(cv::Mat& img, const cv::Mat& img_mask, const cv::Rect& r, const cv::Scalar& bgr) {
  // In 64 bits: a box mapped from garbage coordinates may sit near the ends of int.
  const int x0 = static_cast<int>(std::max<int64_t>(r.x, 0));
  const int y0 = static_cast<int>(std::max<int64_t>(r.y, 0));
  const int x1 = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(r.x) + r.width, img.cols));
  const int y1 = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(r.y) + r.height, img.rows));
  for (int y = y0; y < y1; y++) {
    const float* mask_row = img_mask.ptr<float>(y);
    cv::Vec3b* pixels = img.ptr<cv::Vec3b>(y);
    for (int x = x0; x < x1; x++) {
      if (!(mask_row[x] > 0.5f)) continue;
      // Half the pixel plus half the colour: 200 under 54 gives 100 + 27 = 127. The largest sum is
      // 127 + 127.5, so the cast to uchar can't wrap.
      for (int c = 0; c < 3; c++) pixels[x][c] = static_cast<uchar>((pixels[x][c] >> 1) + bgr[c] / 2.0);
    }
  }
}

// Expects keypoints already in image pixels, as get_rect_adapt_landmark leaves them.
void draw_keypoints_line(cv::Mat& img, const float* keypoints) {
  // COCO's skeleton; a model with fewer keypoints draws the bones whose ends it has.
  const int skeleton_pairs[19][2] = {{0, 1},   {0, 2},   {0, 5},   {0, 6},   {1, 2},  {1, 3}, {2, 4},
                                     {5, 6},   {5, 7},   {5, 11},  {6, 8},   {6, 12}, {7, 9}, {8, 10},
                                     {11, 12}, {11, 13}, {12, 14}, {13, 15}, {14, 16}};
  for (int k = 0; k < kNumberOfPoints * 3; k += 3) {
    if (keypoint_visible(keypoints + k)) cv::circle(img, keypoint_point(keypoints + k), 3, kKeypointColor, -1, kLineType);
  }
  for (const auto& bone : skeleton_pairs) {
    // Keeps the reads below inside the array of kNumberOfPoints triples; the last bone needs index
    // 16.
    if (bone[0] >= kNumberOfPoints || bone[1] >= kNumberOfPoints) continue;
    const float* a = keypoints + 3 * bone[0];
    const float* b = keypoints + 3 * bone[1];
    if (keypoint_visible(a) && keypoint_visible(b)) {
      cv::line(img, keypoint_point(a), keypoint_point(b), kKeypointColor, kThickness, kLineType);
    }
  }
}

// get_rect leaves the detections unchanged, so the same lists can be drawn again or used
// afterwards.
void draw_bbox(std::vector<cv::Mat>& img_batch, std::vector<std::vector<Detection>>& res_batch, int input_w,
               int input_h) {
  draw_each(img_batch, res_batch, "draw_bbox", [=](cv::Mat& img, Detection& det) {
    draw_box_and_class(img, get_rect(img, det.bbox, input_w, input_h), det.class_id);
  });
}

void draw_bbox_keypoints_line(std::vector<cv::Mat>& img_batch, std::vector<std::vector<Detection>>& res_batch,
                              int input_w, int input_h) {
  draw_each(img_batch, res_batch, "draw_bbox_keypoints_line", [=](cv::Mat& img, Detection& det) {
    // The rectangle is computed first, and that call is what moves the keypoints to image pixels,
    // so the line drawing has to come after it.
    draw_box_and_class(img, get_rect_adapt_landmark(img, det.bbox, det.keypoints, input_w, input_h), det.class_id);
    draw_keypoints_line(img, det.keypoints);
  });
}

// masks[i] belongs to dets[i]. Detections are drawn in list order, so a later one paints over the
// earlier ones.
void draw_mask_bbox(cv::Mat& img, std::vector<Detection>& dets, std::vector<cv::Mat>& masks,
                    std::unordered_map<int, std::string>& labels_map, int input_w, int input_h) {
  // blend_mask reads pixels as three bytes and mask values as floats without looking at the type,
  // so both types are checked before it runs.
  KORVANE_CHECK_MSG(img.type() == CV_8UC3, ("draw_mask_bbox: the image must be 8-bit BGR (type " +
                                            std::to_string(CV_8UC3) + "), not type " + std::to_string(img.type()))
                                               .c_str());
  KORVANE_CHECK_MSG(masks.size() >= dets.size(), ("draw_mask_bbox: " + std::to_string(masks.size()) + " masks for " +
                                                  std::to_string(dets.size()) + " detections")
                                                     .c_str());
  for (size_t i = 0; i < dets.size(); i++) {
    KORVANE_CHECK_MSG(masks[i].type() == CV_32FC1,
                      ("draw_mask_bbox: mask " + std::to_string(i) + " must be single-channel float (type " +
                       std::to_string(CV_32FC1) + "), not type " + std::to_string(masks[i].type()))
                          .c_str());
    const cv::Mat img_mask = scale_mask(masks[i], img, input_w, input_h);
    const cv::Scalar bgr = class_color(dets[i].class_id);
    const cv::Rect r = get_rect(img, dets[i].bbox, input_w, input_h);
    // The tint goes on first, so this detection's outline and label stay in full colour.
    blend_mask(img, img_mask, r, bgr);
    cv::rectangle(img, r, bgr, kThickness, kLineType);

    // Indexing the map adds an empty name for an unknown class, so the label then starts with the
    // space, and labels_map can't be const.
    const std::string label = labels_map[dets[i].class_id] + " " + to_string_with_precision(dets[i].conf, 2);
    const cv::Size textSize = cv::getTextSize(label, kFontFace, kFontScale, kThickness, nullptr);
    // The filled background reaches one text height above and below the box's top edge, and the
    // baseline sits 4 pixels under that edge.
    const cv::Point topLeft(r.x, r.y - textSize.height);
    const cv::Point bottomRight(r.x + textSize.width, r.y + textSize.height);
    cv::rectangle(img, topLeft, bottomRight, bgr, -1, kLineType);
    cv::putText(img, label, cv::Point(r.x, r.y + 4), kFontFace, kFontScale, kTextColor, kThickness, kLineType);
  }
}
