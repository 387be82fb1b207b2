#pragma once

#include <NvInfer.h>
#include <cuda_runtime_api.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "detect_options.h"
#include "logging.h"
#include "plan_info.h"
#include "types.h"

namespace korvane {

// Instance segmentation with one plan: objects and one soft mask each, in the letterboxed
// network-input frame.
class korvane_seg_detector {
 public:
  // Loads the plan at model_path. An empty path makes an object that only produces plans.
  explicit korvane_seg_detector(std::string model_path);
  ~korvane_seg_detector();
  korvane_seg_detector(const korvane_seg_detector&) = delete;
  korvane_seg_detector& operator=(const korvane_seg_detector&) = delete;

  // Appends one vector of detections and one vector of masks per image, in input order. Mask k
  // belongs to detection k: a CV_32FC1 of the plan's input size of probabilities inside the box's region
  // and 0 outside. An empty image gets empty vectors; grey and BGRA images are taken as BGR. The
  // device post-processing mode has no masks: it reports so once per batch and appends nothing.
  void detect(std::vector<cv::Mat> images, std::vector<std::vector<Detection>>& detections,
              std::vector<std::vector<cv::Mat>>& masks);

  // Builds the segmentation network of sub_type (n, s, m, l or x; a second character is ignored)
  // from the weights file and writes its plan. False for an unknown size letter.
  bool wts_2_engine(std::string wts_name, std::string engine_name, std::string sub_type);
  // As above, with the input size and, for INT8, the calibrator of `options`.
  bool wts_2_engine(std::string wts_name, std::string engine_name, std::string sub_type, const BuildOptions& options);

  // What the loaded plan records of its model: task, classes, input size, keypoints, precision.
  const PlanInfo& plan_info() const { return info_; }

  // Whether an image of the last detect call had more candidates than the output layer holds
  // (kMaxNumOutputBbox): the most confident of them were kept.
  bool output_capacity_reached() const { return capacity_reached_; }

  // What later detect calls keep: thresholds, classes and detections per image. Values out of range
  // end the process.
  void set_options(const DetectOptions& options);

 private:
  void deserialize_engine(std::string& engine_name, nvinfer1::IRuntime** runtime, nvinfer1::ICudaEngine** engine,
                          nvinfer1::IExecutionContext** context);
  void serialize_engine(std::string& wts_name, std::string& engine_name, std::string& sub_type, float& gd, float& gw,
                        int& max_channels, const BuildOptions& options);
  std::vector<cv::Mat> process_mask(const float* proto, int proto_size, std::vector<Detection>& dets);
  void prepare_buffer(nvinfer1::ICudaEngine* engine, float** input_buffer_device, float** output_buffer_device,
                      float** output_seg_buffer_device, float** output_buffer_host, float** output_seg_buffer_host,
                      float** decode_ptr_host, float** decode_ptr_device, std::string cuda_post_process);
  void infer(nvinfer1::IExecutionContext& context, cudaStream_t& stream, void** buffers, float* output,
             float* output_seg, int batchsize, float* decode_ptr_host, float* decode_ptr_device, int model_bboxes,
             std::string cuda_post_process);

  Logger gLogger;
  PlanInfo info_;
  bool capacity_reached_ = false;
  const int kOutputSize;
  int kOutputSegSize = 0;
  std::string cuda_post_process;
  int model_bboxes = 0;
  cudaStream_t stream = nullptr;
  nvinfer1::IRuntime* runtime;
  nvinfer1::ICudaEngine* engine;
  nvinfer1::IExecutionContext* context;
  DetectOptions detect_options;
};

}  // namespace korvane
