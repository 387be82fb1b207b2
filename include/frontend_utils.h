#pragma once

#include <NvInfer.h>
#include <cuda_runtime_api.h>

#include <cstddef>
#include <functional>
#include <opencv2/core.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "config.h"
#include "detect_options.h"
#include "types.h"

// What the four task front-ends share: plan loading and writing, the sub-type table, the checks
// and conversions of the caller's images, and the buffer sizes derived from the constants.

// Initial post-processing mode of the detectors, fixed when the library is built: "c" host, "g" device.
#ifndef KORVANE_CUDA_POST_PROCESS
#define KORVANE_CUDA_POST_PROCESS "c"
#endif

namespace korvane {

// Floats of one Detection record, and of one image's candidate output buffer: a count, then records.
constexpr int kDetectionFloats = static_cast<int>(sizeof(Detection) / sizeof(float));
constexpr int kCandidateFloats = 1 + kMaxNumOutputBbox * kDetectionFloats;
// Floats of the device decode buffer: a count, then bbox_element floats per record.
constexpr int kDecodeFloats = 1 + kMaxNumOutputBbox * bbox_element;
// The segmentation prototypes: 32 planes at a quarter of the input resolution.
constexpr int kProtoPlanes = 32;

// Fills the model-size multipliers and the extra output scale (6, 2 or 0) of a sub-type string.
// False, with nothing changed, when its first character is not one of n, s, m, l, x.
bool parse_sub_type(const std::string& sub_type, float& gd, float& gw, int& max_channels, int& is_p);

// The sub-type string of a network of these multiples and extra scale ("s", "n6", "x2"); a "?" in
// place of the size letter for multiples that no size has.
std::string sub_type_of(float gd, float gw, int is_p);

// Reads the whole plan file and creates the runtime, the engine and its execution context. A file
// that cannot be read prints "read <path> error!"; every failure ends the process.
void load_plan(const std::string& engine_name, nvinfer1::ILogger& logger, nvinfer1::IRuntime** runtime,
               nvinfer1::ICudaEngine** engine, nvinfer1::IExecutionContext** context);

// Deletes the engine objects that exist, context first.
void release_plan(nvinfer1::IRuntime* runtime, nvinfer1::ICudaEngine* engine, nvinfer1::IExecutionContext* context);

// Creates a builder and its configuration, lets `build` define and build the network, and writes the
// plan to engine_name, whole: a failed write leaves no partial plan and an existing one as it was.
// A missing plan, a file that cannot be created (after `open_failure` is written to
// `message_stream`) or a failed write ends the process.
using NetworkBuild = std::function<nvinfer1::IHostMemory*(nvinfer1::IBuilder*, nvinfer1::IBuilderConfig*)>;
void produce_plan(nvinfer1::ILogger& logger, const std::string& engine_name, const NetworkBuild& build,
                  std::ostream& message_stream, const char* open_failure);

// Ends the process with a message naming `caller` when the object holds no engine.
void check_engine_loaded(const nvinfer1::ICudaEngine* engine, const char* caller);

// Why the pipeline cannot take image `index` of a call by `caller`, as the message that ends the
// process; empty when it can (empty images are skipped, so they pass).
std::string image_problem(const cv::Mat& img, size_t index, const char* caller);

// Calls `process` for each batch of at most kBatchSize non-empty images, in input order, with the
// images' headers and their indices in `images`. Empty images are skipped. An image of a type the
// pipeline cannot take ends the process, before any batch runs, with a message naming the type.
using BatchStep = std::function<void(std::vector<cv::Mat>& batch, const std::vector<size_t>& indices)>;
void for_each_batch(const std::vector<cv::Mat>& images, const char* caller, const BatchStep& process);

// The image as 8-bit BGR: the same header for BGR, a converted copy for grey and BGRA.
cv::Mat as_bgr(const cv::Mat& image);

// Device memory for `count` floats, guarded; released with cudaFree.
float* device_floats(size_t count);

// Queues the network on the stream; an engine that cannot queue the batch ends the process instead
// of leaving stale outputs to be read as results.
void enqueue_batch(nvinfer1::IExecutionContext& context, int batchsize, void** buffers, cudaStream_t stream,
                   const char* caller);

// The per-call buffers of a plan with the bindings "images" and "output", after checking their
// indices (their sizes were checked against the plan's record when it loaded):
// the device input (input_floats per image) and output, and the host output ("c") or the host and
// device decode buffers ("g").
void prepare_detection_buffers(nvinfer1::ICudaEngine* engine, float** input_buffer_device, float** output_buffer_device,
                               float** output_buffer_host, float** decode_ptr_host, float** decode_ptr_device,
                               const std::string& cuda_post_process, int input_floats);

// Runs one batch on such a plan and waits for it: the candidate buffers copied to `output` ("c"),
// or the device decode buffer of the first image, decoded with the options' thresholds, copied to
// decode_ptr_host ("g").
void infer_detection(nvinfer1::IExecutionContext& context, cudaStream_t stream, void** buffers, float* output,
                     int batchsize, float* decode_ptr_host, float* decode_ptr_device, int model_bboxes,
                     const std::string& cuda_post_process, const DetectOptions& options, const char* caller);

// Whether an image of the batch had more candidates than the output layer holds records for: the
// count in float 0 of each image's candidate buffer, read from the host copy ("c") or from the
// device ("g"). The layer then kept the most confident.
bool candidates_beyond_capacity(const float* output_host, const void* output_device, int batchsize,
                                const std::string& cuda_post_process);

// Queues the device filter and suppression of one image's candidates at the options' thresholds
// into the decode buffer and the copy of that buffer to decode_ptr_host. The caller synchronises
// the stream.
void decode_on_device(float* output_device, int model_bboxes, float* decode_ptr_host, float* decode_ptr_device,
                      const DetectOptions& options, cudaStream_t stream);

}  // namespace korvane
