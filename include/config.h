#pragma once

// Build-time constants. Several are baked into plan files (class count, keypoint count, input size,
// output capacity), so a plan only works with a library built with the same values. Each numeric
// value may be overridden when the library is configured (-DKORVANE_NUM_CLASS=... and so on).

#ifndef KORVANE_NUM_CLASS
#define KORVANE_NUM_CLASS 80
#endif
#ifndef KORVANE_NUMBER_OF_POINTS
#define KORVANE_NUMBER_OF_POINTS 17
#endif
#ifndef KORVANE_INPUT_H
#define KORVANE_INPUT_H 640
#endif
#ifndef KORVANE_INPUT_W
#define KORVANE_INPUT_W 640
#endif
#ifndef KORVANE_CLS_NUM_CLASS
#define KORVANE_CLS_NUM_CLASS 1000
#endif
#ifndef KORVANE_CLS_INPUT_H
#define KORVANE_CLS_INPUT_H 224
#endif
#ifndef KORVANE_CLS_INPUT_W
#define KORVANE_CLS_INPUT_W 224
#endif

constexpr const char* kInputTensorName = "images";
constexpr const char* kOutputTensorName = "output";
constexpr int kNumClass = KORVANE_NUM_CLASS;
constexpr int kNumberOfPoints = KORVANE_NUMBER_OF_POINTS;
constexpr int kBatchSize = 1;
constexpr int kGpuId = 0;
constexpr int kInputH = KORVANE_INPUT_H;
constexpr int kInputW = KORVANE_INPUT_W;
constexpr float kNmsThresh = 0.45f;
constexpr float kConfThresh = 0.5f;
constexpr float kConfThreshKeypoints = 0.5f;
constexpr int kMaxInputImageSize = 9000000;
constexpr int kMaxNumOutputBbox = 1000;
constexpr const char* kInputQuantizationFolder = "./coco_calib";
constexpr int kClsNumClass = KORVANE_CLS_NUM_CLASS;
constexpr int kClsInputH = KORVANE_CLS_INPUT_H;
constexpr int kClsInputW = KORVANE_CLS_INPUT_W;
