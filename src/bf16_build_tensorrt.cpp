// BF16 on a GPU platform: TensorRT 8.5 has none, and the plan runs FP16 already.

#include <iostream>

#include "bf16_build.h"

std::string ask_bf16(nvinfer1::IBuilderConfig*) {
  std::cout << "BF16: TensorRT builds no BF16 plans; this plan runs FP16 where the GPU gains by it" << std::endl;
  return "FP16";
}
