#pragma once

#include <NvInfer.h>
#include <cuda_runtime_api.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "logging.h"
#include "plan_info.h"
#include "types.h"

namespace korvane {

// Image classification with one plan: the most probable classes of each image.
class korvane_classifier {
 public:
  // Loads the plan at model_path. An empty path makes an object that only produces plans.
  explicit korvane_classifier(std::string model_path);
  ~korvane_classifier();
  korvane_classifier(const korvane_classifier&) = delete;
  korvane_classifier& operator=(const korvane_classifier&) = delete;

  // Appends one vector per image, in input order, of at most top_k classes, most probable first,
  // with their softmax probabilities. Images are centre-cropped to a square and resized. An empty
  // image gets an empty vector; grey and BGRA images are taken as BGR.
  void classify(std::vector<cv::Mat> images, std::vector<std::vector<Classification>>& classifications, int top_k);

  // Builds the classification network of sub_type (n, s, m, l or x; a second character is
  // ignored) from the weights file and writes its plan. False for an unknown size letter.
  bool wts_2_engine(std::string wts_name, std::string engine_name, std::string sub_type);
  // As above, with the input size and, for INT8, the calibrator of `options`.
  bool wts_2_engine(std::string wts_name, std::string engine_name, std::string sub_type, const BuildOptions& options);

  // What the loaded plan records of its model: task, classes, input size, keypoints, precision.
  const PlanInfo& plan_info() const { return info_; }

 private:
  void deserialize_engine(std::string& engine_name, nvinfer1::IRuntime** runtime, nvinfer1::ICudaEngine** engine,
                          nvinfer1::IExecutionContext** context);
  void serialize_engine(unsigned int max_batchsize, float& gd, float& gw, std::string& wts_name,
                        std::string& engine_name, const BuildOptions& options);
  void prepare_buffers(nvinfer1::ICudaEngine* engine, float** gpu_input_buffer, float** gpu_output_buffer,
                       float** cpu_input_buffer, float** output_buffer_host);
  void batch_preprocess(std::vector<cv::Mat>& imgs, float* output, int dst_width, int dst_height);
  void infer(nvinfer1::IExecutionContext& context, cudaStream_t& stream, void** buffers, float* input, float* output,
             int batchSize);
  std::vector<float> softmax(float* prob, int n);
  std::vector<int> topk(const std::vector<float>& vec, int k);

  Logger gLogger;
  PlanInfo info_;
  int kOutputSize = 0;
  nvinfer1::IRuntime* runtime;
  nvinfer1::ICudaEngine* engine;
  nvinfer1::IExecutionContext* context;
  cudaStream_t stream = nullptr;
};

}  // namespace korvane
