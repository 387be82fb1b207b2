#include "linear_resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "check.h"
#include "host_threads.h"

namespace {

// OpenCV's bilinear weights for 8-bit images are fixed point with 11 fraction bits.
constexpr int kCoefScale = 1 << 11;
// Output rows per piece of parallel work; a piece computes its first source rows itself.
constexpr int kRowsPerPiece = 4;

// Output coordinate d reads source cells first and second with weights w0 and w1 (of kCoefScale).
struct Tap {
  int first;
  int second;
  int w0;
  int w1;
};

// The taps along one axis, as OpenCV computes them. Columns past an edge take the edge cell whole;
// rows past an edge keep their fractional weights, both on the edge row.
std::vector<Tap> linear_taps(int dst, int src, bool whole_at_edges) {
  std::vector<Tap> taps(static_cast<size_t>(dst));
  for (int d = 0; d < dst; ++d) {
    auto [s, f] = linear_sample(d, dst, src);
    if (whole_at_edges && s < 0) f = 0, s = 0;
    if (whole_at_edges && s >= src - 1) f = 0, s = src - 1;
    taps[static_cast<size_t>(d)] = {std::clamp(s, 0, src - 1), std::clamp(s + 1, 0, src - 1),
                                    cvRound((1.0f - f) * kCoefScale), cvRound(f * kCoefScale)};
  }
  return taps;
}

// One source row resized along x, in OpenCV's intermediate form: the weighted sum without its low
// 4 bits, which fits 16 bits.
template <int cn>
void horizontal(const uchar* __restrict row, const std::vector<Tap>& xt, int16_t* __restrict out) {
  for (const Tap& t : xt) {
    const uchar* a = row + t.first * cn;
    const uchar* b = row + t.second * cn;
    for (int c = 0; c < cn; ++c) out[c] = static_cast<int16_t>((a[c] * t.w0 + b[c] * t.w1) >> 4);
    out += cn;
  }
}

using Horizontal = void (*)(const uchar*, const std::vector<Tap>&, int16_t*);
constexpr Horizontal kHorizontal[] = {horizontal<1>, horizontal<2>, horizontal<3>, horizontal<4>};

// Output row = upper and lower resized rows weighted by the row's tap, rounded as OpenCV's vertical
// pass does: the high halves of the 16-bit products, summed, then the last 2 bits rounded off.
void vertical(const int16_t* upper, const int16_t* lower, const Tap& t, int width, uchar* out) {
  const int16_t w0 = static_cast<int16_t>(t.w0), w1 = static_cast<int16_t>(t.w1);
  for (int x = 0; x < width; ++x) {
    const int v = ((w0 * upper[x]) >> 16) + ((w1 * lower[x]) >> 16);
    out[x] = static_cast<uchar>(std::clamp((v + 2) >> 2, 0, 255));
  }
}

}  // namespace

LinearSample linear_sample(int d, int dst, int src) {
  const double scale = 1.0 / (static_cast<double>(dst) / src);
  const float f = static_cast<float>((d + 0.5) * scale - 0.5);
  const int s = static_cast<int>(std::floor(f));
  return {s, f - static_cast<float>(s)};
}

void resize_linear(const cv::Mat& src, cv::Mat& dst, cv::Size size) {
  KORVANE_CHECK(src.depth() == CV_8U && src.channels() <= 4 && !src.empty() && !size.empty());
  // Equal sizes are a copy, and halving both sides is an area average: OpenCV's own paths. On one
  // thread OpenCV's vector code is faster than these rows.
  const bool halves = src.cols == 2 * size.width && src.rows == 2 * size.height;
  if (src.size() == size || halves || host_threads() < 2) return cv::resize(src, dst, size, 0, 0, cv::INTER_LINEAR);

  const int cn = src.channels();
  const int width = size.width * cn;
  const std::vector<Tap> xt = linear_taps(size.width, src.cols, true);
  const std::vector<Tap> yt = linear_taps(size.height, src.rows, false);
  const Horizontal resize_row = kHorizontal[cn - 1];
  cv::Mat out(size, src.type());
  const int pieces = (size.height + kRowsPerPiece - 1) / kRowsPerPiece;
  host_parallel_for(pieces, [&](int64_t piece) {
    // The two resized source rows under the current output row, and which rows they are.
    std::vector<int16_t> upper(static_cast<size_t>(width)), lower(static_cast<size_t>(width));
    int held_upper = -1, held_lower = -1;
    const int end = std::min(size.height, static_cast<int>(piece + 1) * kRowsPerPiece);
    for (int dy = static_cast<int>(piece) * kRowsPerPiece; dy < end; ++dy) {
      const Tap& t = yt[static_cast<size_t>(dy)];
      if (t.first == held_lower) std::swap(upper, lower), std::swap(held_upper, held_lower);
      if (t.first != held_upper) resize_row(src.ptr(t.first), xt, upper.data()), held_upper = t.first;
      if (t.second != held_lower) resize_row(src.ptr(t.second), xt, lower.data()), held_lower = t.second;
      vertical(upper.data(), lower.data(), t, width, out.ptr(dy));
    }
  });
  dst = out;
}
