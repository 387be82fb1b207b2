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

// Human pose with one plan: persons with their keypoints, in pixels of the letterboxed network input.
class korvane_pose_detector {
 public:
  // Loads the plan at model_path. An empty path makes an object that only produces plans.
  explicit korvane_pose_detector(std::string model_path);
  ~korvane_pose_detector();
  korvane_pose_detector(const korvane_pose_detector&) = delete;
  korvane_pose_detector& operator=(const korvane_pose_detector&) = delete;

  // Appends one vector of persons per image, in input order, to `detections`; keypoint k of a
  // person is (x, y, score) at keypoints[3k], or -1, -1, -1 when rejected. An empty image gets an
  // empty vector; grey and BGRA images are taken as BGR. The device post-processing mode has no
  // keypoints: it reports so once per batch and appends nothing.
  void detect(std::vector<cv::Mat> images, std::vector<std::vector<Detection>>& detections);

  // Builds the network of sub_type (n, s, m, l or x, optionally followed by 6 for the extra scale)
  // from the weights file and writes its plan. False for an unknown size letter; the P2 variant
  // (a second character 2) does not exist for pose and ends the process.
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
  void serialize_engine(std::string& wts_name, std::string& engine_name, int& is_p, std::string& sub_type, float& gd,
                        float& gw, int& max_channels, const BuildOptions& options);
  void prepare_buffer(nvinfer1::ICudaEngine* engine, float** input_buffer_device, float** output_buffer_device,
                      float** output_buffer_host, float** decode_ptr_host, float** decode_ptr_device,
                      std::string cuda_post_process);
  void infer(nvinfer1::IExecutionContext& context, cudaStream_t& stream, void** buffers, float* output, int batchsize,
             float* decode_ptr_host, float* decode_ptr_device, int model_bboxes, std::string cuda_post_process);

  Logger gLogger;
  PlanInfo info_;
  bool capacity_reached_ = false;
  const int kOutputSize;
  cudaStream_t stream = nullptr;
  int model_bboxes = 0;
  nvinfer1::IRuntime* runtime;
  nvinfer1::ICudaEngine* engine;
  nvinfer1::IExecutionContext* context;
  DetectOptions detect_options;
  std::string cuda_post_process;
};

}  // namespace korvane
