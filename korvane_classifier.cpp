/*
 * Classifies images with a loaded plan, and builds such plans from a weights file. For each batch,
 * classification crops and scales the images on the host, copies them to the device, runs the
 * engine, copies the scores back and turns them into the most probable classes. The plan's record,
 * read in the constructor, sizes the buffers and tensors, so a plan must be loaded before
 * classifying. Buffers last for one classify call, the engine and stream as long as the object.
 * Building a plan needs neither engine nor stream.
 */
#include "korvane_classifier.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <iterator>
#include <numeric>

#include "check.h"
#include "cuda_utils.h"
#include "frontend_utils.h"
#include "host_threads.h"
#include "linear_resize.h"
#include "model.h"

namespace korvane {

namespace {
constexpr const char* kClassify = "korvane_classifier::classify";
constexpr int kRowsPerBand = 8;

// Restricted pointers let the compiler vectorise the three-way split.
void to_planes(const uchar* __restrict bgr, size_t pixels, float* __restrict r, float* __restrict g,
               float* __restrict b) {
  // 1/255 as a float. Multiplying by it can differ in the last bit from dividing by 255.
  const float scale = static_cast<float>(0.00392156862745098);
  for (size_t i = 0; i < pixels; ++i) {
    r[i] = bgr[3 * i + 2] * scale;
    g[i] = bgr[3 * i + 1] * scale;
    b[i] = bgr[3 * i] * scale;
  }
}

}  // namespace

korvane_classifier::korvane_classifier(std::string model_path)
    : gLogger(Severity::kWARNING), runtime(nullptr), engine(nullptr), context(nullptr) {
  // An object without a plan can still build one; the null engine is what classify and the
  // destructor test.
  if (model_path.empty()) return;
  // CUDA's current device belongs to the calling thread, so it is set before the plan is loaded
  // and the stream created.
  cudaSetDevice(kGpuId);
  deserialize_engine(model_path, &runtime, &engine, &context);
  info_ = plan_info_of(*engine, model_path, "cls", "korvane_classifier");
  kOutputSize = info_.classes;
  CUDA_CHECK(cudaStreamCreate(&stream));
}

korvane_classifier::~korvane_classifier() {
  // Without an engine the constructor returned before creating the stream, so there is nothing to
  // destroy.
  if (!engine) return;
  cudaStreamDestroy(stream);
  release_plan(runtime, engine, context);
}

void korvane_classifier::deserialize_engine(std::string& engine_name, nvinfer1::IRuntime** runtime,
                                            nvinfer1::ICudaEngine** engine, nvinfer1::IExecutionContext** context) {
  load_plan(engine_name, gLogger, runtime, engine, context);
}

// Buffers hold kBatchSize images; a smaller batch uses only their front. The caller owns all four:
// cudaFree for the device pair, delete[] for the host pair.
void korvane_classifier::prepare_buffers(nvinfer1::ICudaEngine* engine, float** gpu_input_buffer,
                                         float** gpu_output_buffer, float** cpu_input_buffer,
                                         float** output_buffer_host) {
  KORVANE_CHECK(engine->getNbBindings() == 2);
  const int inputIndex = engine->getBindingIndex(kInputTensorName);
  const int outputIndex = engine->getBindingIndex(kOutputTensorName);
  // infer addresses the bindings by position, input at 0 and output at 1, so any other order would
  // swap the tensors.
  KORVANE_CHECK(inputIndex == 0);
  KORVANE_CHECK(outputIndex == 1);

  *gpu_input_buffer = device_floats(size_t(kBatchSize) * input_floats(info_));
  *gpu_output_buffer = device_floats(kBatchSize * kOutputSize);
  *cpu_input_buffer = new float[size_t(kBatchSize) * input_floats(info_)];
  *output_buffer_host = new float[kBatchSize * kOutputSize];
}

void korvane_classifier::batch_preprocess(std::vector<cv::Mat>& imgs, float* output, int dst_width, int dst_height) {
  const size_t area = size_t(dst_width) * dst_height;
  for (size_t n = 0; n < imgs.size(); ++n) {
    cv::Mat img = as_bgr(imgs[n]);
    // The largest centred square: an image 640 wide and 480 high gives m = 480, left = 80, top =
    // 0. An odd surplus leaves its extra row or column at the bottom or right.
    const int m = std::min(img.rows, img.cols);
    const int top = (img.rows - m) / 2;
    const int left = (img.cols - m) / 2;
    cv::Mat resized;
    resize_linear(img(cv::Rect(left, top, m, m)), resized, cv::Size(dst_width, dst_height));
    // BGR to planar RGB, to float and scaled, in one pass: what convertTo and a split into the
    // planes in reverse order give, value for value.
    float* dst = output + n * 3 * area;
    // In bands of rows over the host's threads: one thread writes these 600 KB at a few GB/s.
    host_parallel_for((dst_height + kRowsPerBand - 1) / kRowsPerBand, [&](int64_t band) {
      // Bands write disjoint ranges of the three planes, so they need no lock. Offsets count
      // pixels across row ends, which requires resized to have no gaps between rows. With 30 rows
      // there are 4 bands, and the minimum cuts the last to 6 rows.
      const size_t first = size_t(band) * kRowsPerBand * dst_width;
      const size_t pixels = std::min(size_t(kRowsPerBand) * dst_width, area - first);
      to_planes(resized.ptr() + 3 * first, pixels, dst + first, dst + area + first, dst + 2 * area + first);
    });
  }
}

// Copies and inference are queued on one stream and so run in order; only batchSize images are
// transferred, not the whole buffers.
void korvane_classifier::infer(nvinfer1::IExecutionContext& context, cudaStream_t& stream, void** buffers, float* input,
                               float* output, int batchSize) {
  CUDA_CHECK(cudaMemcpyAsync(buffers[0], input, size_t(batchSize) * input_floats(info_) * sizeof(float),
                             cudaMemcpyHostToDevice, stream));
  enqueue_batch(context, batchSize, buffers, stream, kClassify);
  CUDA_CHECK(cudaMemcpyAsync(output, buffers[1], size_t(batchSize) * kOutputSize * sizeof(float),
                             cudaMemcpyDeviceToHost, stream));
  // The scores are read right after: an unfinished copy must not pass for a result.
  CUDA_CHECK(cudaStreamSynchronize(stream));
}

std::vector<float> korvane_classifier::softmax(float* prob, int n) {
  std::vector<float> res;
  if (n <= 0) return res;
  // Shifting by the largest score keeps every exponential in (0, 1]: the same probabilities, without
  // the overflow to infinity (and NaN) of scores above about 88.
  const float largest = *std::max_element(prob, prob + n);
  // The largest score adds exp(0) = 1, so for finite scores the sum is at least 1 and the division
  // is sound. Scores 1000 and 999 give 1 and 0.368, then 0.731 and 0.269.
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    res.push_back(std::exp(prob[i] - largest));
    sum += res.back();
  }
  for (float& t : res) t /= sum;
  return res;
}

// Returns positions, not values, best first: {0.1, 0.7, 0.2} with k = 2 gives {1, 2}. A k beyond
// the size returns every index, zero or less none; equal values come in unspecified order.
std::vector<int> korvane_classifier::topk(const std::vector<float>& vec, int k) {
  std::vector<int> idx(vec.size());
  std::iota(idx.begin(), idx.end(), 0);
  const int k_num = std::min(static_cast<int>(vec.size()), k);
  if (k_num <= 0) return {};
  std::partial_sort(idx.begin(), idx.begin() + k_num, idx.end(), [&vec](int a, int b) { return vec[a] > vec[b]; });
  idx.resize(k_num);
  return idx;
}

void korvane_classifier::classify(std::vector<cv::Mat> images,
                                  std::vector<std::vector<Classification>>& classifications, int top_k) {
  // Must come first, since prepare_buffers dereferences the engine.
  check_engine_loaded(engine, kClassify);
  float* gpu_input_buffer = nullptr;
  float* gpu_output_buffer = nullptr;
  float* cpu_input_buffer = nullptr;
  float* output_buffer_host = nullptr;
  prepare_buffers(engine, &gpu_input_buffer, &gpu_output_buffer, &cpu_input_buffer, &output_buffer_host);
  void* buffers[] = {gpu_input_buffer, gpu_output_buffer};

  // One entry per input image; empty images keep an empty one.
  std::vector<std::vector<Classification>> results(images.size());
  for_each_batch(images, kClassify, [&](std::vector<cv::Mat>& batch, const std::vector<size_t>& indices) {
    const int batchsize = static_cast<int>(batch.size());
    batch_preprocess(batch, cpu_input_buffer, info_.input_w, info_.input_h);
    infer(*context, stream, buffers, cpu_input_buffer, output_buffer_host, batchsize);
    for (size_t b = 0; b < indices.size(); ++b) {
      std::vector<float> res = softmax(output_buffer_host + b * kOutputSize, kOutputSize);
      // A batch slot is not an image's position: if the second of three images is empty, slot 1
      // holds the third and indices[1] = 2 files its classes there.
      for (int index : topk(res, top_k)) results[indices[b]].push_back(Classification{index, res[index]});
    }
  });
  // Appended after the last batch, so entries the caller already had stay in front.
  classifications.insert(classifications.end(), std::make_move_iterator(results.begin()),
                         std::make_move_iterator(results.end()));

  // infer waited for the stream, so no queued work still uses these buffers.
  CUDA_CHECK(cudaFree(gpu_input_buffer));
  CUDA_CHECK(cudaFree(gpu_output_buffer));
  delete[] cpu_input_buffer;
  delete[] output_buffer_host;
}

bool korvane_classifier::wts_2_engine(std::string wts_name, std::string engine_name, std::string sub_type) {
  return wts_2_engine(wts_name, engine_name, sub_type, BuildOptions());
}

bool korvane_classifier::wts_2_engine(std::string wts_name, std::string engine_name, std::string sub_type,
                                      const BuildOptions& options) {
  int is_p = 0;
  float gd = 0;
  float gw = 0;
  int max_channels = 0;
  // An unrecognised sub-type returns before any file is touched. The classifier's builder takes
  // only gd and gw, so the other two outputs go no further.
  if (!parse_sub_type(sub_type, gd, gw, max_channels, is_p)) return false;
  serialize_engine(1, gd, gw, wts_name, engine_name, options);
  return true;
}

// The batch argument is ignored because the network builder sets the plan's maximum to kBatchSize.
void korvane_classifier::serialize_engine(unsigned int /*max_batchsize*/, float& gd, float& gw, std::string& wts_name,
                                          std::string& engine_name, const BuildOptions& options) {
  auto build = [&](nvinfer1::IBuilder* builder, nvinfer1::IBuilderConfig* config) {
    return buildEngineYolov8Cls(builder, config, nvinfer1::DataType::kFLOAT, wts_name, gd, gw, options);
  };
  produce_plan(gLogger, engine_name, build, std::cerr, "Could not open plan output file");
}

}  // namespace korvane
