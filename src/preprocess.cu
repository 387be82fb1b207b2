#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <string>

#include "check.h"
#include "cuda_utils.h"
#include "preprocess.h"
#include "types.h"

// One thread per destination pixel: bilinear sample at d2s(dx, dy) + 0.5, grey outside the image.
__global__ void warpaffine_kernel(uint8_t* src, int src_stride, int src_width, int src_height, float* dst,
                                  int dst_width, int dst_height, uint8_t border_value, AffineMatrix d2s, int jobs) {
  int position = blockIdx.x * blockDim.x + threadIdx.x;
  if (position >= jobs) return;
  int dx = position % dst_width;
  int dy = position / dst_width;
  const float* m = d2s.value;
  float src_x = m[0] * dx + m[1] * dy + m[2] + 0.5f;
  float src_y = m[3] * dx + m[4] * dy + m[5] + 0.5f;

  float c0, c1, c2;
  if (src_x <= -1 || src_x >= src_width || src_y <= -1 || src_y >= src_height) {
    c0 = c1 = c2 = border_value;
  } else {
    // Here src_x, src_y > -1: the floor is the truncation, or -1 below zero.
    int x0 = src_x < 0 ? -1 : int(src_x);
    int y0 = src_y < 0 ? -1 : int(src_y);
    int x1 = x0 + 1;
    int y1 = y0 + 1;
    float fx = src_x - x0;
    float fy = src_y - y0;
    float w_tl = (1 - fy) * (1 - fx);
    float w_tr = (1 - fy) * fx;
    float w_bl = fy * (1 - fx);
    float w_br = fy * fx;
    // A neighbour outside the image reads as the border colour.
    const uint8_t border[3] = {border_value, border_value, border_value};
    const uint8_t* tl = border;
    const uint8_t* tr = border;
    const uint8_t* bl = border;
    const uint8_t* br = border;
    if (y0 >= 0) {
      if (x0 >= 0) tl = src + y0 * src_stride + x0 * 3;
      if (x1 < src_width) tr = src + y0 * src_stride + x1 * 3;
    }
    if (y1 < src_height) {
      if (x0 >= 0) bl = src + y1 * src_stride + x0 * 3;
      if (x1 < src_width) br = src + y1 * src_stride + x1 * 3;
    }
    c0 = w_tl * tl[0] + w_tr * tr[0] + w_bl * bl[0] + w_br * br[0];
    c1 = w_tl * tl[1] + w_tr * tr[1] + w_bl * bl[1] + w_br * br[1];
    c2 = w_tl * tl[2] + w_tr * tr[2] + w_bl * bl[2] + w_br * br[2];
  }

  // BGR in, planar RGB out.
  int area = dst_width * dst_height;
  int p = dy * dst_width + dx;
  dst[p] = c2 / 255.0f;
  dst[p + area] = c1 / 255.0f;
  dst[p + 2 * area] = c0 / 255.0f;
}

namespace {

// The process-wide staging pair: one 8-bit BGR image on the way to the device. staging_mutex
// guards the pair and its users: a call holds it from the host copy until the kernel that reads
// the device buffer has run, so that no other call overwrites, grows or frees the pair meanwhile.
std::mutex staging_mutex;
uint8_t* img_buffer_host = nullptr;
uint8_t* img_buffer_device = nullptr;
size_t staging_bytes = 0;  // capacity of each buffer
int staging_users = 0;

void free_staging() {
  CUDA_CHECK(cudaFree(img_buffer_device));
  CUDA_CHECK(cudaFreeHost(img_buffer_host));
  img_buffer_device = nullptr;
  img_buffer_host = nullptr;
  staging_bytes = 0;
}

// Grows the pair to hold `bytes`. Freeing waits for the device, so no queued copy still reads the
// old buffers.
void reserve_staging(size_t bytes) {
  if (bytes <= staging_bytes) return;
  free_staging();
  CUDA_CHECK(cudaMallocHost(reinterpret_cast<void**>(&img_buffer_host), bytes));
  CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&img_buffer_device), bytes));
  staging_bytes = bytes;
}

std::string size_text(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

// Makes room for one source image and returns its size in bytes. The kernel addresses the image
// with int offsets, which bounds its size.
size_t stage_room(const char* caller, int src_width, int src_height) {
  KORVANE_CHECK_MSG(
      staging_users > 0,
      (std::string(caller) + ": the staging buffers are not set up; call cuda_preprocess_init first").c_str());
  KORVANE_CHECK_MSG(src_width > 0 && src_height > 0,
                    (std::string(caller) + ": source image of " + size_text(src_width, src_height) +
                     " pixels; expected a non-empty image")
                        .c_str());
  const size_t pixels = size_t(src_width) * size_t(src_height);
  KORVANE_CHECK_MSG(pixels <= kMaxSourcePixels,
                    (std::string(caller) + ": source image of " + size_text(src_width, src_height) +
                     " pixels is larger than the " + std::to_string(kMaxSourcePixels) + " pixels supported")
                        .c_str());
  const size_t bytes = pixels * 3;
  reserve_staging(bytes);
  return bytes;
}

// Writes `img` into `staged`, an 8-bit BGR view of the host staging buffer of the same size. ROIs
// are copied row by row; grey and BGRA images are converted.
void stage_as_bgr(const cv::Mat& img, cv::Mat& staged, size_t index) {
  switch (img.type()) {
    case CV_8UC3:
      img.copyTo(staged);
      return;
    case CV_8UC1:
      cv::cvtColor(img, staged, cv::COLOR_GRAY2BGR);
      return;
    case CV_8UC4:
      cv::cvtColor(img, staged, cv::COLOR_BGRA2BGR);
      return;
  }
  std::string report = "cuda_batch_preprocess: image " + std::to_string(index) + " has type " +
                       cv::typeToString(img.type()) + "; expected CV_8UC3 (BGR), CV_8UC1 (grey) or CV_8UC4 (BGRA)";
  korvane_fatal(__FILE__, __LINE__, report.c_str());
}

// Copies the staged image to the device and queues the kernel that letterboxes it into dst.
void warp_staged(int src_width, int src_height, float* dst, int dst_width, int dst_height, cudaStream_t stream) {
  KORVANE_CHECK_MSG(
      dst_width > 0 && dst_height > 0,
      ("cuda_preprocess: destination of " + size_text(dst_width, dst_height) + " pixels; expected a non-empty tensor")
          .c_str());
  size_t img_size = size_t(src_width) * size_t(src_height) * 3;
  CUDA_CHECK(cudaMemcpyAsync(img_buffer_device, img_buffer_host, img_size, cudaMemcpyHostToDevice, stream));

  AffineMatrix s2d, d2s;
  float scale = std::min(dst_height / float(src_height), dst_width / float(src_width));
  // The products stay in float, the halving and the sum are in double: the geometry that get_rect inverts.
  s2d.value[0] = scale;
  s2d.value[1] = 0;
  s2d.value[2] = float(-scale * src_width * 0.5 + dst_width * 0.5);
  s2d.value[3] = 0;
  s2d.value[4] = scale;
  s2d.value[5] = float(-scale * src_height * 0.5 + dst_height * 0.5);
  cv::Mat m2x3_s2d(2, 3, CV_32F, s2d.value);
  cv::Mat m2x3_d2s(2, 3, CV_32F, d2s.value);
  cv::invertAffineTransform(m2x3_s2d, m2x3_d2s);

  int jobs = dst_width * dst_height;
  int threads = 256;
  int blocks = int(std::ceil(jobs / float(threads)));
  launch_kernel(warpaffine_kernel, dim3(blocks), dim3(threads), 0, stream, img_buffer_device, src_width * 3, src_width,
                src_height, dst, dst_width, dst_height, uint8_t(128), d2s, jobs);
}

}  // namespace

void cuda_preprocess_init(int max_image_size) {
  KORVANE_CHECK_MSG(max_image_size >= 0, ("cuda_preprocess_init: max_image_size " + std::to_string(max_image_size) +
                                          " pixels; expected zero or more")
                                             .c_str());
  std::lock_guard<std::mutex> lock(staging_mutex);
  ++staging_users;
  reserve_staging(size_t(max_image_size) * 3);
}

void cuda_preprocess_destroy() {
  std::lock_guard<std::mutex> lock(staging_mutex);
  KORVANE_CHECK_MSG(staging_users > 0, "cuda_preprocess_destroy: no user of the staging buffers is left");
  if (--staging_users == 0) free_staging();
}

void cuda_preprocess(uint8_t* src, int src_width, int src_height, float* dst, int dst_width, int dst_height,
                     cudaStream_t stream) {
  std::lock_guard<std::mutex> lock(staging_mutex);
  size_t img_size = stage_room("cuda_preprocess", src_width, src_height);
  std::memcpy(img_buffer_host, src, img_size);
  warp_staged(src_width, src_height, dst, dst_width, dst_height, stream);
  CUDA_CHECK(cudaStreamSynchronize(stream));
}

void cuda_batch_preprocess(std::vector<cv::Mat>& img_batch, float* dst, int dst_width, int dst_height,
                           cudaStream_t stream) {
  size_t dst_size = size_t(dst_width) * size_t(dst_height) * 3;
  for (size_t i = 0; i < img_batch.size(); ++i) {
    const cv::Mat& img = img_batch[i];
    KORVANE_CHECK_MSG(img.dims <= 2, ("cuda_batch_preprocess: image " + std::to_string(i) + " has " +
                                      std::to_string(img.dims) + " dimensions; expected a 2-D image")
                                         .c_str());
    std::lock_guard<std::mutex> lock(staging_mutex);
    stage_room("cuda_batch_preprocess", img.cols, img.rows);
    cv::Mat staged(img.rows, img.cols, CV_8UC3, img_buffer_host);
    stage_as_bgr(img, staged, i);
    warp_staged(img.cols, img.rows, dst + i * dst_size, dst_width, dst_height, stream);
    CUDA_CHECK(cudaStreamSynchronize(stream));
  }
}
