/*
 * Holds the steps a detector shares around TensorRT: translating model size names, building and
 * loading plan files, grouping images into batches, and running inference. A plan written by
 * produce_plan is read back by load_plan, after which prepare_detection_buffers allocates memory
 * and infer_detection runs each batch. The setting "c" selects candidates copied to the host;
 * other values decode and suppress on the device. The same value must be used for allocation,
 * inference and the capacity test, since each touches different buffers.
 */
#include "frontend_utils.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <opencv2/imgproc.hpp>

#include "check.h"
#include "cuda_utils.h"
#include "postprocess.h"
#include "whole_file.h"

namespace korvane {

namespace {

struct SizeRow {
  char letter;
  float gd;
  float gw;
  int max_channels;
};

// Letters are unique, and so are the pairs of gd and gw, which lets the table be searched both
// ways. The rows n and s share gd 0.33 and differ only in gw.
constexpr SizeRow kSizes[] = {
    {'n', 0.33f, 0.25f, 1024}, {'s', 0.33f, 0.50f, 1024}, {'m', 0.67f, 0.75f, 576},
    {'l', 1.0f, 1.0f, 512},    {'x', 1.0f, 1.25f, 640},
};

bool supported_type(int type) { return type == CV_8UC3 || type == CV_8UC1 || type == CV_8UC4; }

}  // namespace

// Fills the outputs from the row of the first letter: "n6" gives 0.33, 0.25, 1024 and is_p 6,
// while plain "n" gives is_p 0. An empty name or unknown letter returns false and leaves the
// outputs untouched.
bool parse_sub_type(const std::string& sub_type, float& gd, float& gw, int& max_channels, int& is_p) {
  if (sub_type.empty()) return false;
  for (const SizeRow& row : kSizes) {
    if (row.letter != sub_type[0]) continue;
    gd = row.gd;
    gw = row.gw;
    max_channels = row.max_channels;
    is_p = 0;
    if (sub_type.size() == 2 && sub_type[1] == '6') is_p = 6;
    if (sub_type.size() == 2 && sub_type[1] == '2') is_p = 2;
    return true;
  }
  return false;
}

// Reverses parse_sub_type: 0.33, 0.50 and 2 give "s2". The floats are compared exactly, so they
// must be the table's own values; an unlisted pair keeps the "?".
std::string sub_type_of(float gd, float gw, int is_p) {
  std::string sub_type = "?";
  for (const SizeRow& row : kSizes)
    if (row.gd == gd && row.gw == gw) sub_type = std::string(1, row.letter);
  if (is_p == 6 || is_p == 2) sub_type += std::to_string(is_p);
  return sub_type;
}

// On success the caller owns all three objects and hands them back through release_plan.
void load_plan(const std::string& engine_name, nvinfer1::ILogger& logger, nvinfer1::IRuntime** runtime,
               nvinfer1::ICudaEngine** engine, nvinfer1::IExecutionContext** context) {
  std::ifstream file(engine_name, std::ios::binary);
  // A directory opens, but has no bytes to read.
  if (!file.good() || std::filesystem::is_directory(engine_name)) {
    std::cerr << "read " << engine_name << " error!" << std::endl;
    KORVANE_CHECK_MSG(false, ("cannot read the plan file " + engine_name).c_str());
  }
  file.seekg(0, file.end);
  std::streamoff size = file.tellg();
  file.seekg(0, file.beg);
  // tellg gives -1 on failure, which must be caught before the size is used for the allocation.
  KORVANE_CHECK_MSG(size >= 0, ("cannot tell the size of the plan file " + engine_name).c_str());
  // The nothrow form returns null when memory runs out, so the check below reports it instead of
  // an exception.
  char* serialized_engine = new (std::nothrow) char[size];
  KORVANE_CHECK(serialized_engine);
  file.read(serialized_engine, size);
  KORVANE_CHECK_MSG(file.gcount() == size, ("short read of the plan file " + engine_name).c_str());
  file.close();

  *runtime = nvinfer1::createInferRuntime(logger);
  KORVANE_CHECK(*runtime);
  *engine = (*runtime)->deserializeCudaEngine(serialized_engine, static_cast<size_t>(size));
  // The engine holds what it needs; the file's bytes go before the context takes its memory, so
  // that the two never count together in the resident peak.
  delete[] serialized_engine;
  KORVANE_CHECK(*engine);
  *context = (*engine)->createExecutionContext();
  KORVANE_CHECK(*context);
}

// Deletes in the reverse order of creation, since the context depends on the engine and the engine
// on the runtime. Null pointers are harmless here.
void release_plan(nvinfer1::IRuntime* runtime, nvinfer1::ICudaEngine* engine, nvinfer1::IExecutionContext* context) {
  delete context;
  delete engine;
  delete runtime;
}

// The build callback returns the serialized network, and this function takes ownership of it. The
// target file is opened only after the build has succeeded.
void produce_plan(nvinfer1::ILogger& logger, const std::string& engine_name, const NetworkBuild& build,
                  std::ostream& message_stream, const char* open_failure) {
  nvinfer1::IBuilder* builder = nvinfer1::createInferBuilder(logger);
  KORVANE_CHECK(builder);
  nvinfer1::IBuilderConfig* config = builder->createBuilderConfig();
  KORVANE_CHECK(config);
  nvinfer1::IHostMemory* serialized_engine = build(builder, config);
  KORVANE_CHECK(serialized_engine);

  // A failed write leaves no partial plan behind, and an existing plan as it was.
  WholeFile plan(engine_name);
  if (!plan.open()) {
    message_stream << open_failure << std::endl;
    KORVANE_CHECK_MSG(false, ("cannot write the plan file " + engine_name + ": " + plan.error()).c_str());
  }
  // The && keeps commit from running after a failed write.
  KORVANE_CHECK_MSG(plan.write(serialized_engine->data(), serialized_engine->size()) && plan.commit(),
                    ("writing the plan file " + engine_name + " failed: " + plan.error()).c_str());

  delete serialized_engine;
  delete config;
  delete builder;
}

void check_engine_loaded(const nvinfer1::ICudaEngine* engine, const char* caller) {
  KORVANE_CHECK_MSG(engine, (std::string(caller) +
                             ": no plan is loaded; an object constructed with an empty path only produces plans "
                             "with wts_2_engine")
                                .c_str());
}

// An empty string means no problem. Empty images pass too, because for_each_batch skips them. The
// dimension test is separate because a Mat with more than two dimensions can have a supported type
// as well.
std::string image_problem(const cv::Mat& img, size_t index, const char* caller) {
  if (img.empty() || (img.dims == 2 && supported_type(img.type()))) return "";
  return std::string(caller) + ": image " + std::to_string(index) + " has type " + cv::typeToString(img.type()) +
         " and " + std::to_string(img.dims) +
         " dimensions; expected a 2-D CV_8UC3 (BGR), CV_8UC1 (grey) or CV_8UC4 (BGRA) image";
}

// Every image is checked before the first batch runs. The indices passed along let the callback
// match results to the caller's list: with a batch size of 2 and image 1 of 0..3 empty, it
// receives 0, 2 and then 3. If no image is usable, it is not called.
void for_each_batch(const std::vector<cv::Mat>& images, const char* caller, const BatchStep& process) {
  std::vector<size_t> usable;
  for (size_t i = 0; i < images.size(); ++i) {
    const cv::Mat& img = images[i];
    if (img.empty()) continue;
    const std::string problem = image_problem(img, i, caller);
    KORVANE_CHECK_MSG(problem.empty(), problem.c_str());
    usable.push_back(i);
  }
  for (size_t first = 0; first < usable.size(); first += kBatchSize) {
    size_t last = std::min(first + kBatchSize, usable.size());
    std::vector<size_t> indices(usable.begin() + first, usable.begin() + last);
    std::vector<cv::Mat> batch;
    // Copying a Mat copies only its header; the pixels stay shared with the caller's image.
    for (size_t i : indices) batch.push_back(images[i]);
    process(batch, indices);
  }
}

// The default case shares pixels with the argument, so writing to the result would change the
// caller's image. The converted cases own new memory.
cv::Mat as_bgr(const cv::Mat& image) {
  cv::Mat bgr;
  switch (image.type()) {
    case CV_8UC1:
      cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
      return bgr;
    case CV_8UC4:
      cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
      return bgr;
    default:
      return image;
  }
}

// The memory is uninitialised, and the caller releases it with cudaFree.
float* device_floats(size_t count) {
  float* buffer = nullptr;
  CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&buffer), count * sizeof(float)));
  return buffer;
}

// Only queues the work. The outputs may be read once the stream has been synchronised.
void enqueue_batch(nvinfer1::IExecutionContext& context, int batchsize, void** buffers, cudaStream_t stream,
                   const char* caller) {
  KORVANE_CHECK_MSG(context.enqueue(batchsize, buffers, stream, nullptr),
                    (std::string(caller) + ": the engine could not queue a batch of " + std::to_string(batchsize) +
                     " (its reason is in the log above)")
                        .c_str());
}

// All four steps go onto one stream and so run in order. decode_ptr_host is filled only after the
// caller synchronises that stream.
void decode_on_device(float* output_device, int model_bboxes, float* decode_ptr_host, float* decode_ptr_device,
                      const DetectOptions& options, cudaStream_t stream) {
  const size_t decode_bytes = kDecodeFloats * sizeof(float);
  // The buffer is reused between batches, so clearing it keeps old detections out of slots that
  // decoding does not fill.
  CUDA_CHECK(cudaMemsetAsync(decode_ptr_device, 0, decode_bytes, stream));
  cuda_decode(output_device, model_bboxes, options.conf_thresh, decode_ptr_device, kMaxNumOutputBbox, stream);
  cuda_nms(decode_ptr_device, options.nms_thresh, kMaxNumOutputBbox, stream);
  CUDA_CHECK(cudaMemcpyAsync(decode_ptr_host, decode_ptr_device, decode_bytes, cudaMemcpyDeviceToHost, stream));
}

// The first float of each image's block is its candidate count, and image b starts at b *
// kCandidateFloats. Call this after infer_detection, which waits for the results. A count equal to
// kMaxNumOutputBbox still fits.
bool candidates_beyond_capacity(const float* output_host, const void* output_device, int batchsize,
                                const std::string& cuda_post_process) {
  for (int b = 0; b < batchsize; ++b) {
    float count = 0;
    if (cuda_post_process == "c") {
      count = output_host[size_t(b) * kCandidateFloats];
    } else {
      // On this path the raw output stays on the device, so just the one count is fetched.
      CUDA_CHECK(cudaMemcpy(&count, static_cast<const float*>(output_device) + size_t(b) * kCandidateFloats,
                            sizeof count, cudaMemcpyDeviceToHost));
    }
    if (count > kMaxNumOutputBbox) return true;
  }
  return false;
}

// Allocates only what the chosen path uses and leaves the other pointers as they were. Host
// buffers come from new[] and need delete[]; device buffers need cudaFree.
void prepare_detection_buffers(nvinfer1::ICudaEngine* engine, float** input_buffer_device, float** output_buffer_device,
                               float** output_buffer_host, float** decode_ptr_host, float** decode_ptr_device,
                               const std::string& cuda_post_process, int input_floats) {
  KORVANE_CHECK(engine->getNbBindings() == 2);
  const int inputIndex = engine->getBindingIndex(kInputTensorName);
  const int outputIndex = engine->getBindingIndex(kOutputTensorName);
  KORVANE_CHECK(inputIndex == 0);
  // infer_detection reads the output from buffers[1], so the binding order has to match.
  KORVANE_CHECK(outputIndex == 1);

  *input_buffer_device = device_floats(size_t(kBatchSize) * input_floats);
  *output_buffer_device = device_floats(kBatchSize * kCandidateFloats);
  if (cuda_post_process == "c") {
    *output_buffer_host = new float[kBatchSize * kCandidateFloats];
  } else {
    *decode_ptr_host = new float[kDecodeFloats];
    *decode_ptr_device = device_floats(kDecodeFloats);
  }
}

void infer_detection(nvinfer1::IExecutionContext& context, cudaStream_t stream, void** buffers, float* output,
                     int batchsize, float* decode_ptr_host, float* decode_ptr_device, int model_bboxes,
                     const std::string& cuda_post_process, const DetectOptions& options, const char* caller) {
  enqueue_batch(context, batchsize, buffers, stream, caller);
  if (cuda_post_process == "c") {
    // Copies only the blocks of the images present, so a last, smaller batch moves less data.
    CUDA_CHECK(cudaMemcpyAsync(output, buffers[1], size_t(batchsize) * kCandidateFloats * sizeof(float),
                               cudaMemcpyDeviceToHost, stream));
  } else {
    decode_on_device(static_cast<float*>(buffers[1]), model_bboxes, decode_ptr_host, decode_ptr_device, options,
                     stream);
  }
  // Both paths end in an asynchronous copy, so the host buffers are not ready until this wait
  // returns.
  CUDA_CHECK(cudaStreamSynchronize(stream));
}

}  // namespace korvane
