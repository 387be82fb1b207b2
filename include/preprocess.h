#pragma once

#include <cuda_runtime_api.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

// Letterbox preprocessing on the GPU: one scale that keeps the aspect ratio, the image centred with
// grey (128) bands, bilinear sampling, BGR to planar RGB, values divided by 255.
//
// Source images pass through one process-wide staging pair (pinned host and device buffers). Every
// user calls cuda_preprocess_init once and cuda_preprocess_destroy once; the pair lives while any
// user remains and is freed when the last one goes. It grows when an image does not fit. A lock
// makes calls from several threads take the pair in turn, each from its copy in until the kernel
// that reads it has run; the rest of their work (inference, post-processing) overlaps.

// The largest source image that the staging pair takes, in pixels of 3 bytes: the kernel addresses
// it with int offsets. A larger image ends the process.
constexpr size_t kMaxSourcePixels = INT_MAX / 3;

// Adds a user of the staging pair, making room for images of max_image_size pixels.
void cuda_preprocess_init(int max_image_size);

// Removes a user; the last one frees the pair.
void cuda_preprocess_destroy();

// Stages one contiguous 8-bit BGR image and queues the kernel that writes its letterboxed planar
// tensor of dst_width x dst_height x 3 floats at dst (device memory). Returns when the kernel has
// run on the stream, which frees the staging pair for the next caller.
void cuda_preprocess(uint8_t* src, int src_width, int src_height, float* dst, int dst_width, int dst_height,
                     cudaStream_t stream);

// Preprocesses every image of the batch into consecutive tensors at dst and waits for the stream.
// Images may be ROIs, and grey or BGRA images are converted to BGR; any other type ends the process.
void cuda_batch_preprocess(std::vector<cv::Mat>& img_batch, float* dst, int dst_width, int dst_height,
                           cudaStream_t stream);
