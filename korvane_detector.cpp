/*
 * Runs object detection on images with a TensorRT plan and produces such plans from a weights
 * file. The constructor loads the plan and creates the CUDA stream that later calls share; an
 * object made with an empty path has no engine and serves for producing plans. Detection goes
 * batch by batch: preprocess, infer, turn the output into detections, then put each result back at
 * its image's position. The mode in cuda_post_process is handed to the buffer, inference and
 * decoding steps, which have to agree on it.
 */
#include "korvane_detector.h"

#include <iostream>
#include <iterator>

#include "check.h"
#include "cuda_utils.h"
#include "frontend_utils.h"
#include "model.h"
#include "postprocess.h"
#include "preprocess.h"

namespace korvane {

namespace {
constexpr const char* kDetect = "korvane_detector::detect";
}

korvane_detector::korvane_detector(std::string model_path)
    : kOutputSize(kCandidateFloats),
      gLogger(Severity::kWARNING),
      runtime(nullptr),
      engine(nullptr),
      context(nullptr),
      cuda_post_process(KORVANE_CUDA_POST_PROCESS) {
  // An empty path returns before any CUDA call, so engine stays null; detect and the destructor
  // both test for that.
  if (model_path.empty()) return;
  // Selected first, because the stream below is created on the calling thread's current device.
  cudaSetDevice(kGpuId);
  deserialize_engine(model_path, &runtime, &engine, &context);
  info_ = plan_info_of(*engine, model_path, "det", "korvane_detector");
  CUDA_CHECK(cudaStreamCreate(&stream));
  cuda_preprocess_init(kMaxInputImageSize);
  // The first dimension of binding 1, the output; infer hands it on for decoding.
  model_bboxes = engine->getBindingDimensions(1).d[0];
}

korvane_detector::~korvane_detector() {
  if (!engine) return;
  cudaStreamDestroy(stream);
  cuda_preprocess_destroy();
  release_plan(runtime, engine, context);
}

void korvane_detector::deserialize_engine(std::string& engine_name, nvinfer1::IRuntime** runtime,
                                          nvinfer1::ICudaEngine** engine, nvinfer1::IExecutionContext** context) {
  load_plan(engine_name, gLogger, runtime, engine, context);
}

void korvane_detector::prepare_buffer(nvinfer1::ICudaEngine* engine, float** input_buffer_device,
                                      float** output_buffer_device, float** output_buffer_host, float** decode_ptr_host,
                                      float** decode_ptr_device, std::string cuda_post_process) {
  prepare_detection_buffers(engine, input_buffer_device, output_buffer_device, output_buffer_host, decode_ptr_host,
                            decode_ptr_device, cuda_post_process, input_floats(info_));
}

void korvane_detector::infer(nvinfer1::IExecutionContext& context, cudaStream_t& stream, void** buffers, float* output,
                             int batchsize, float* decode_ptr_host, float* decode_ptr_device, int model_bboxes,
                             std::string cuda_post_process) {
  infer_detection(context, stream, buffers, output, batchsize, decode_ptr_host, decode_ptr_device, model_bboxes,
                  cuda_post_process, detect_options, kDetect);
}

void korvane_detector::detect(std::vector<cv::Mat> images, std::vector<std::vector<Detection>>& detections) {
  check_engine_loaded(engine, kDetect);
  capacity_reached_ = false;
  // Pointers start null so that any buffer prepare_buffer leaves unallocated can still be released
  // below: cudaFree and delete[] both accept null.
  float* input_buffer_device = nullptr;
  float* output_buffer_device = nullptr;
  float* output_buffer_host = nullptr;
  float* decode_ptr_host = nullptr;
  float* decode_ptr_device = nullptr;
  prepare_buffer(engine, &input_buffer_device, &output_buffer_device, &output_buffer_host, &decode_ptr_host,
                 &decode_ptr_device, cuda_post_process);
  // TensorRT takes buffers by binding index, so the input has to come first and the output second.
  void* buffers[] = {input_buffer_device, output_buffer_device};

  // One entry per input image; empty images keep an empty one.
  std::vector<std::vector<Detection>> results(images.size());
  for_each_batch(images, kDetect, [&](std::vector<cv::Mat>& batch, const std::vector<size_t>& indices) {
    const int batchsize = static_cast<int>(batch.size());
    cuda_batch_preprocess(batch, input_buffer_device, info_.input_w, info_.input_h, stream);
    infer(*context, stream, buffers, output_buffer_host, batchsize, decode_ptr_host, decode_ptr_device, model_bboxes,
          cuda_post_process);
    // The call stands left of the || so that every batch is tested, and an earlier true survives:
    // false || true stays true.
    capacity_reached_ =
        candidates_beyond_capacity(output_buffer_host, buffers[1], batchsize, cuda_post_process) || capacity_reached_;
    std::vector<std::vector<Detection>> res_batch;
    detections_of_batch(res_batch, output_buffer_host, kOutputSize, decode_ptr_host, batch, cuda_post_process,
                        detect_options);
    // b counts within the batch, indices[b] within the caller's list. If a batch holds images 0
    // and 2, res_batch[1] goes to results[2].
    for (size_t b = 0; b < indices.size(); ++b) results[indices[b]] = std::move(res_batch[b]);
  });
  // Appended in one go after the batches, so what detections already held stays in front.
  detections.insert(detections.end(), std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));

  CUDA_CHECK(cudaFree(input_buffer_device));
  CUDA_CHECK(cudaFree(output_buffer_device));
  CUDA_CHECK(cudaFree(decode_ptr_device));
  delete[] decode_ptr_host;
  delete[] output_buffer_host;
}

void korvane_detector::set_options(const DetectOptions& options) {
  check_detect_options(options, "korvane_detector::set_options");
  detect_options = options;
}

bool korvane_detector::wts_2_engine(std::string wts_name, std::string engine_name, std::string sub_type) {
  return wts_2_engine(wts_name, engine_name, sub_type, BuildOptions());
}

bool korvane_detector::wts_2_engine(std::string wts_name, std::string engine_name, std::string sub_type,
                                    const BuildOptions& options) {
  int is_p = 0;
  float gd = 0;
  float gw = 0;
  int max_channels = 0;
  if (!parse_sub_type(sub_type, gd, gw, max_channels, is_p)) return false;
  serialize_engine(wts_name, engine_name, is_p, sub_type, gd, gw, max_channels, options);
  return true;
}

void korvane_detector::serialize_engine(std::string& wts_name, std::string& engine_name, int& is_p,
                                        std::string& /*sub_type*/, float& gd, float& gw, int& max_channels,
                                        const BuildOptions& options) {
  // Captures by reference, so it must run before this function returns.
  auto build = [&](nvinfer1::IBuilder* builder, nvinfer1::IBuilderConfig* config) {
    const nvinfer1::DataType dt = nvinfer1::DataType::kFLOAT;
    // is_p comes from parse_sub_type: 6 and 2 select the P6 and P2 networks, anything else the
    // plain one.
    if (is_p == 6) return buildEngineYolov8DetP6(builder, config, dt, wts_name, gd, gw, max_channels, options);
    if (is_p == 2) return buildEngineYolov8DetP2(builder, config, dt, wts_name, gd, gw, max_channels, options);
    return buildEngineYolov8Det(builder, config, dt, wts_name, gd, gw, max_channels, options);
  };
  produce_plan(gLogger, engine_name, build, std::cout, "could not open plan output file");
}

}  // namespace korvane
