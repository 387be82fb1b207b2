/*
 * Tells whether a primitive runs reference code, and stops the load of a channels-last layer that
 * got no primitive.
 */
#include "primitive.h"

#include <stdexcept>
#include <string>

#include "../text.h"

namespace nvinfer_cpu {

// Searching backwards from position 0 can match only a prefix.
bool isReferenceCode(dnnl::primitive_desc const& pd) { return std::string(pd.impl_info_str()).rfind("ref", 0) == 0; }

std::shared_ptr<DnnlPrimitive> requirePrimitive(Op const& op, std::shared_ptr<DnnlPrimitive> fast) {
  if (!fast && op.channelsLast())
    throw std::runtime_error(cat("oneDNN has no ", op.kindName(), " for the channels-last tensors planned for it"));
  return fast;
}

}  // namespace nvinfer_cpu
