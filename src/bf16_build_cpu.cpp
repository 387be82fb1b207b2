// BF16 on the CPU platform: the engine's own builder switch.

#include <nvinfer_cpu.h>

#include "bf16_build.h"

std::string ask_bf16(nvinfer1::IBuilderConfig* config) {
  nvinfer_cpu::setBf16(*config, true);
  return "BF16";
}
