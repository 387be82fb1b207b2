#pragma once

#include <cstddef>

#include "config.h"

// Floats per record of the device decode buffer: left, top, right, bottom, confidence, class, keep.
constexpr int bbox_element = 7;

// One detected object. The layout is also a wire format: 89 consecutive floats of the engine's
// output buffer are copied byte for byte into one record.
struct Detection {
  float bbox[4];  // left, top, right, bottom in network-input pixels
  float conf;
  int class_id;  // stored as the integer's bit pattern in float slot 5
  float mask[32];
  float keypoints[kNumberOfPoints * 3];  // (x, y, score) per point
};

static_assert(sizeof(int) == sizeof(float), "class_id must be as wide as a float");
static_assert(offsetof(Detection, conf) == 4 * sizeof(float), "conf at float offset 4");
static_assert(offsetof(Detection, class_id) == 5 * sizeof(float), "class_id at float offset 5");
static_assert(offsetof(Detection, mask) == 6 * sizeof(float), "mask at float offset 6");
static_assert(offsetof(Detection, keypoints) == 38 * sizeof(float), "keypoints at float offset 38");
static_assert(sizeof(Detection) == (38 + kNumberOfPoints * 3) * sizeof(float), "Detection has no padding");
static_assert(kNumberOfPoints != 17 || sizeof(Detection) == 356, "the 17-point record is 356 bytes");

struct Classification {
  int class_id;
  float conf;
};

struct AffineMatrix {
  float value[6];  // row-major 2x3
};
