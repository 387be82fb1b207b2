/*
 * Runs instance segmentation with a TensorRT plan, giving detections with a mask for each, and
 * produces such plans from a weights file. When cuda_post_process is "c", each batch is
 * preprocessed and inferred, both network outputs are copied to the host, the first is decoded
 * into detections, and these are combined with the second, the prototypes, into masks. In any
 * other mode the batch is decoded on the device and no results are appended. kOutputSegSize,
 * derived from the plan's input size, ties together the allocation, the copy and the per-image
 * offsets of the prototypes.
 */
#include "korvane_seg_detector.h"

#include <iostream>
#include <iterator>

#include "check.h"
#include "cuda_utils.h"
#include "frontend_utils.h"
#include "mask.h"
#include "model.h"
#include "postprocess.h"
#include "preprocess.h"

namespace korvane {

namespace {
constexpr const char* kDetect = "korvane_seg_detector::detect";
// Has to match the name of the plan's prototype output, which prepare_buffer looks up; an unknown
// name gives index -1 and fails the check there.
constexpr const char* kProtoTensorName = "proto";
}  // namespace

korvane_seg_detector::korvane_seg_detector(std::string model_path)
    : gLogger(Severity::kWARNING),
      kOutputSize(kCandidateFloats),
      cuda_post_process(KORVANE_CUDA_POST_PROCESS),
      runtime(nullptr),
      engine(nullptr),
      context(nullptr) {
  if (model_path.empty()) return;
  cudaSetDevice(kGpuId);
  deserialize_engine(model_path, &runtime, &engine, &context);
  info_ = plan_info_of(*engine, model_path, "seg", "korvane_seg_detector");
  // Floats of prototype output per image; each plane is a quarter of the input in both directions.
  // A 640 by 640 input gives 160 * 160 = 25600 floats per plane. The sizes come from info_, so
  // this has to follow plan_info_of.
  kOutputSegSize = kProtoPlanes * (info_.input_h / 4) * (info_.input_w / 4);
  CUDA_CHECK(cudaStreamCreate(&stream));
  cuda_preprocess_init(kMaxInputImageSize);
  model_bboxes = engine->getBindingDimensions(1).d[0];
}

korvane_seg_detector::~korvane_seg_detector() {
  if (!engine) return;
  cudaStreamDestroy(stream);
  cuda_preprocess_destroy();
  release_plan(runtime, engine, context);
}

void korvane_seg_detector::deserialize_engine(std::string& engine_name, nvinfer1::IRuntime** runtime,
                                              nvinfer1::ICudaEngine** engine, nvinfer1::IExecutionContext** context) {
  load_plan(engine_name, gLogger, runtime, engine, context);
}

void korvane_seg_detector::prepare_buffer(nvinfer1::ICudaEngine* engine, float** input_buffer_device,
                                          float** output_buffer_device, float** output_seg_buffer_device,
                                          float** output_buffer_host, float** output_seg_buffer_host,
                                          float** decode_ptr_host, float** decode_ptr_device,
                                          std::string cuda_post_process) {
  // detect passes its buffers as an array in the order input, candidates, prototypes, and TensorRT
  // matches them by binding index. These checks make sure the plan numbers its tensors the same
  // way.
  KORVANE_CHECK(engine->getNbBindings() == 3);
  const int inputIndex = engine->getBindingIndex(kInputTensorName);
  const int outputIndex = engine->getBindingIndex(kOutputTensorName);
  const int outputIndex_seg = engine->getBindingIndex(kProtoTensorName);
  KORVANE_CHECK(inputIndex == 0);
  KORVANE_CHECK(outputIndex == 1);
  KORVANE_CHECK(outputIndex_seg == 2);

  *input_buffer_device = device_floats(size_t(kBatchSize) * input_floats(info_));
  *output_buffer_device = device_floats(kBatchSize * kOutputSize);
  *output_seg_buffer_device = device_floats(kBatchSize * kOutputSegSize);
  // One group of host buffers is allocated: raw outputs for "c", decoded candidates otherwise. The
  // pointers of the other group keep the null that detect gave them.
  if (cuda_post_process == "c") {
    *output_buffer_host = new float[kBatchSize * kOutputSize];
    *output_seg_buffer_host = new float[kBatchSize * kOutputSegSize];
  } else {
    *decode_ptr_host = new float[kDecodeFloats];
    *decode_ptr_device = device_floats(kDecodeFloats);
  }
}

void korvane_seg_detector::infer(nvinfer1::IExecutionContext& context, cudaStream_t& stream, void** buffers,
                                 float* output, float* output_seg, int batchsize, float* decode_ptr_host,
                                 float* decode_ptr_device, int model_bboxes, std::string cuda_post_process) {
  enqueue_batch(context, batchsize, buffers, stream, kDetect);
  if (cuda_post_process == "c") {
    CUDA_CHECK(cudaMemcpyAsync(output, buffers[1], size_t(batchsize) * kOutputSize * sizeof(float),
                               cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaMemcpyAsync(output_seg, buffers[2], size_t(batchsize) * kOutputSegSize * sizeof(float),
                               cudaMemcpyDeviceToHost, stream));
  } else {
    decode_on_device(static_cast<float*>(buffers[1]), model_bboxes, decode_ptr_host, decode_ptr_device, detect_options,
                     stream);
  }
  // The copies above are asynchronous, so the host buffers may be read only after this wait.
  CUDA_CHECK(cudaStreamSynchronize(stream));
}

std::vector<cv::Mat> korvane_seg_detector::process_mask(const float* proto, int proto_size,
                                                        std::vector<Detection>& dets) {
  // The leading :: is needed: the bare name would find this member, which takes no size argument,
  // instead of the free function.
  return ::process_mask(proto, proto_size, dets, cv::Size(info_.input_w, info_.input_h));
}

void korvane_seg_detector::detect(std::vector<cv::Mat> images, std::vector<std::vector<Detection>>& detections,
                                  std::vector<std::vector<cv::Mat>>& masks) {
  check_engine_loaded(engine, kDetect);
  capacity_reached_ = false;
  float* input_buffer_device = nullptr;
  float* output_buffer_device = nullptr;
  float* output_seg_buffer_device = nullptr;
  float* output_buffer_host = nullptr;
  float* output_seg_buffer_host = nullptr;
  float* decode_ptr_host = nullptr;
  float* decode_ptr_device = nullptr;
  prepare_buffer(engine, &input_buffer_device, &output_buffer_device, &output_seg_buffer_device, &output_buffer_host,
                 &output_seg_buffer_host, &decode_ptr_host, &decode_ptr_device, cuda_post_process);
  void* buffers[] = {input_buffer_device, output_buffer_device, output_seg_buffer_device};

  // One entry per input image; empty images keep empty ones. The device path has no mask
  // coefficients, so in that mode nothing is appended.
  std::vector<std::vector<Detection>> results(images.size());
  std::vector<std::vector<cv::Mat>> result_masks(images.size());
  for_each_batch(images, kDetect, [&](std::vector<cv::Mat>& batch, const std::vector<size_t>& indices) {
    const int batchsize = static_cast<int>(batch.size());
    cuda_batch_preprocess(batch, input_buffer_device, info_.input_w, info_.input_h, stream);
    infer(*context, stream, buffers, output_buffer_host, output_seg_buffer_host, batchsize, decode_ptr_host,
          decode_ptr_device, model_bboxes, cuda_post_process);
    // Evaluated before the mode test, so the flag is updated in the device mode too; a true from
    // an earlier batch is carried over.
    capacity_reached_ =
        candidates_beyond_capacity(output_buffer_host, buffers[1], batchsize, cuda_post_process) || capacity_reached_;
    if (cuda_post_process != "c") {
      std::cerr << "seg_postprocess is not support in gpu right now" << std::endl;
      // Leaves the lambda, not detect, which still goes on to free its buffers.
      return;
    }
    std::vector<std::vector<Detection>> res_batch;
    detections_of_batch(res_batch, output_buffer_host, kOutputSize, decode_ptr_host, batch, cuda_post_process,
                        detect_options);
    for (size_t b = 0; b < indices.size(); ++b) {
      // Prototypes lie one image after another, so image b starts at b * kOutputSegSize; b = 2
      // skips two images. The masks are made first because the move below takes the detections out
      // of res_batch[b].
      result_masks[indices[b]] =
          process_mask(output_seg_buffer_host + b * kOutputSegSize, kOutputSegSize, res_batch[b]);
      results[indices[b]] = std::move(res_batch[b]);
    }
  });
  // results has an entry per image in either mode, so appending without this test would add empty
  // vectors. Both lists grow by the same count, which keeps masks aligned with detections if they
  // were aligned before.
  if (cuda_post_process == "c") {
    detections.insert(detections.end(), std::make_move_iterator(results.begin()),
                      std::make_move_iterator(results.end()));
    masks.insert(masks.end(), std::make_move_iterator(result_masks.begin()),
                 std::make_move_iterator(result_masks.end()));
  }

  CUDA_CHECK(cudaFree(input_buffer_device));
  CUDA_CHECK(cudaFree(output_buffer_device));
  CUDA_CHECK(cudaFree(output_seg_buffer_device));
  // Still null in mode "c", which cudaFree accepts; delete[] likewise accepts the host pointers
  // that the mode left null.
  CUDA_CHECK(cudaFree(decode_ptr_device));
  delete[] decode_ptr_host;
  delete[] output_buffer_host;
  delete[] output_seg_buffer_host;
}

void korvane_seg_detector::set_options(const DetectOptions& options) {
  // Checked before the assignment, so values out of range never reach detect_options, which infer
  // and the decoding read in later calls.
  check_detect_options(options, "korvane_seg_detector::set_options");
  detect_options = options;
}

bool korvane_seg_detector::wts_2_engine(std::string wts_name, std::string engine_name, std::string sub_type) {
  return wts_2_engine(wts_name, engine_name, sub_type, BuildOptions());
}

bool korvane_seg_detector::wts_2_engine(std::string wts_name, std::string engine_name, std::string sub_type,
                                        const BuildOptions& options) {
  int is_p = 0;
  float gd = 0;
  float gw = 0;
  int max_channels = 0;
  // parse_sub_type also fills is_p, but it is not passed on: serialize_engine has a single
  // segmentation network to build, from gd, gw and max_channels.
  if (!parse_sub_type(sub_type, gd, gw, max_channels, is_p)) return false;
  serialize_engine(wts_name, engine_name, sub_type, gd, gw, max_channels, options);
  return true;
}

void korvane_seg_detector::serialize_engine(std::string& wts_name, std::string& engine_name, std::string& /*sub_type*/,
                                            float& gd, float& gw, int& max_channels, const BuildOptions& options) {
  auto build = [&](nvinfer1::IBuilder* builder, nvinfer1::IBuilderConfig* config) {
    return buildEngineYolov8Seg(builder, config, nvinfer1::DataType::kFLOAT, wts_name, gd, gw, max_channels, options);
  };
  produce_plan(gLogger, engine_name, build, std::cout, "could not open plan output file");
}

}  // namespace korvane
