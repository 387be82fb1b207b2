/*
 * Moves weights between the plain K x C x taps order and the panel layout. Both directions take
 * their positions from productRow and panelOffset, so they invert each other when given the same
 * sizes and order.
 */
#include "panel_weights.h"

namespace nvinfer_cpu {

namespace {

// B's row of input channel c and tap t.
int64_t productRow(RowOrder order, int64_t C, int64_t taps, int64_t c, int64_t t) {
  // With C = 3 and taps = 4, channel 2 at tap 1 is row 5 by tap, row 9 by channel.
  return order == RowOrder::kTapChannel ? t * C + c : c * taps + t;
}

}  // namespace

PanelWeights arrangeForProduct(float const* kernel, int64_t K, int64_t C, int64_t taps, RowOrder order) {
  int64_t const Kp = roundUp(K, kLanes);
  // Zero-filled because the loops write only K channels: K = 20 leaves 20 to 31 as padding.
  PanelWeights arranged(C * taps * Kp, 0.0f);
  for (int64_t k = 0; k < K; ++k)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t t = 0; t < taps; ++t)
        arranged[panelOffset(Kp, C * taps, productRow(order, C, taps, c, t), k)] = kernel[(k * C + c) * taps + t];
  return arranged;
}

std::vector<float> plainFromProduct(PanelWeights const& arranged, int64_t K, int64_t C, int64_t taps, RowOrder order) {
  int64_t const Kp = roundUp(K, kLanes);
  std::vector<float> kernel(K * C * taps);
  for (int64_t k = 0; k < K; ++k)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t t = 0; t < taps; ++t)
        kernel[(k * C + c) * taps + t] = arranged[panelOffset(Kp, C * taps, productRow(order, C, taps, c, t), k)];
  return kernel;
}

}  // namespace nvinfer_cpu
