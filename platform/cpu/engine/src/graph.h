#pragma once

// A built network: values (tensors) and nodes (layers) in execution order. The builder lowers a
// network definition to it, optimises it and writes it to a plan; the runtime reads it back and
// checks it with the same shape inference before it runs anything.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "op.h"

namespace nvinfer_cpu {

struct Node {
  std::string name;
  std::unique_ptr<Op> op;
  std::vector<int32_t> inputs;   // value ids
  std::vector<int32_t> outputs;  // value ids
};

struct Graph {
  struct Input {
    int32_t value;
    Dims dims;
  };

  std::string name;  // the network's, which callers may use to describe what the plan holds
  int32_t maxBatch = 1;
  bool optimized = false;  // the memory plan may turn layers into views and place values in place
  bool bf16 = false;       // convolutions may take bfloat16 inputs and weights where the processor has them
  std::vector<std::string> valueNames;
  std::vector<Input> inputs;     // binding order
  std::vector<int32_t> outputs;  // binding order, after the inputs
  std::vector<Node> nodes;

  // Derived by check().
  std::vector<Dims> shapes;
  std::vector<int32_t> producer;  // node index; -1 for a network input
  std::vector<std::vector<int32_t>> consumers;

  // Checks the structure and infers every shape; the first problem, naming its layer, otherwise.
  std::string check();
  bool isOutput(int32_t value) const;
};

// "layer 3 'conv1' (convolution)"
std::string describe(Graph const& graph, int32_t node);

}  // namespace nvinfer_cpu
