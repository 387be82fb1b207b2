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

const static char* kInputTensorName = "images";
const static char* kOutputTensorName = "output";
const static int kNumClass = KORVANE_NUM_CLASS;
const static int kNumberOfPoints = KORVANE_NUMBER_OF_POINTS;
const static int kBatchSize = 1;
const static int kGpuId = 0;
const static int kInputH = KORVANE_INPUT_H;
const static int kInputW = KORVANE_INPUT_W;
const static float kNmsThresh = 0.45f;
const static float kConfThresh = 0.5f;
const static float kConfThreshKeypoints = 0.5f;
const static int kMaxInputImageSize = 9000000;
const static int kMaxNumOutputBbox = 1000;
const static char* kInputQuantizationFolder = "./coco_calib";
const static int kClsNumClass = KORVANE_CLS_NUM_CLASS;
const static int kClsInputH = KORVANE_CLS_INPUT_H;
const static int kClsInputW = KORVANE_CLS_INPUT_W;
