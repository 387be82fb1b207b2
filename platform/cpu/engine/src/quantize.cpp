#include "quantize.h"

#include <algorithm>

#include "kernels/quantize_u8.h"
#include "threads.h"

namespace nvinfer_cpu {

namespace {
// Values per call of the kernel on dense pixels: a few microseconds of work.
constexpr int64_t kRun = 4096;
}  // namespace

void quantizeChannelsLast(float const* src, int64_t pixels, int64_t channels, int64_t pixelStride, float inverseScale,
                          int32_t zeroPoint, uint8_t* dst) {
  QuantizeU8Kernel const kernel = quantizeU8Kernel();
  int64_t const values = pixels * channels;
  if (pixelStride == channels) {
    // Dense pixels are one run of values, quantised in long runs rather than pixel by pixel.
    parallelEach(1, (values + kRun - 1) / kRun, loopTeam(values), [&](int32_t, int64_t r) {
      int64_t const first = r * kRun;
      kernel({src + first, dst + first, std::min(kRun, values - first), inverseScale, zeroPoint});
    });
    return;
  }
  parallelEach(1, pixels, loopTeam(values), [&](int32_t, int64_t p) {
    kernel({src + p * pixelStride, dst + p * channels, channels, inverseScale, zeroPoint});
  });
}

}  // namespace nvinfer_cpu
