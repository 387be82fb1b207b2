#pragma once

#include <NvInfer.h>

#include <string>

// Asks the platform's builder for a BF16 plan under config and returns the precision the plan
// records: the CPU engine's own switch ("BF16"); TensorRT 8.5 has no BF16, and every plan already
// runs FP16 where the GPU gains by it ("FP16", said on stdout).
std::string ask_bf16(nvinfer1::IBuilderConfig* config);
