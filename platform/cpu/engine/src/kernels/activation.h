#pragma once

// The point-wise functions a layer's result goes through, as plans store them and as the
// reference kernels apply them.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace nvinfer_cpu {

// Stored in plans; never renumber. kSILU is x * sigmoid(x), which only fusion produces.
enum class Fn : uint32_t {
  kNONE = 0,
  kSILU = 1,
  kRELU = 2,
  kSIGMOID = 3,
  kTANH = 4,
  kLEAKY_RELU = 5,
  kELU = 6,
  kSELU = 7,
  kSOFTSIGN = 8,
  kSOFTPLUS = 9,
  kCLIP = 10,
  kHARD_SIGMOID = 11,
  kSCALED_TANH = 12,
  kTHRESHOLDED_RELU = 13,
};

struct Activation {
  Fn fn = Fn::kNONE;
  float alpha = 0.0f;
  float beta = 0.0f;
};

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

inline float activate(Activation const& a, float x) {
  switch (a.fn) {
    case Fn::kNONE:
      return x;
    case Fn::kSILU:
      return x * sigmoid(x);
    case Fn::kRELU:
      return std::max(x, 0.0f);
    case Fn::kSIGMOID:
      return sigmoid(x);
    case Fn::kTANH:
      return std::tanh(x);
    case Fn::kLEAKY_RELU:
      return x >= 0.0f ? x : a.alpha * x;
    case Fn::kELU:
      return x >= 0.0f ? x : a.alpha * (std::exp(x) - 1.0f);
    case Fn::kSELU:
      return a.beta * (x > 0.0f ? x : a.alpha * (std::exp(x) - 1.0f));
    case Fn::kSOFTSIGN:
      return x / (1.0f + std::fabs(x));
    case Fn::kSOFTPLUS:
      return a.alpha * std::log1p(std::exp(a.beta * x));
    case Fn::kCLIP:
      return std::max(a.alpha, std::min(a.beta, x));
    case Fn::kHARD_SIGMOID:
      return std::max(0.0f, std::min(1.0f, a.alpha * x + a.beta));
    case Fn::kSCALED_TANH:
      return a.alpha * std::tanh(a.beta * x);
    case Fn::kTHRESHOLDED_RELU:
      return x > a.alpha ? x : 0.0f;
  }
  return x;
}

}  // namespace nvinfer_cpu
