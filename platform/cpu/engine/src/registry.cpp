// The process-wide plugin registry.

#include <NvInferRuntimeCommon.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace nvinfer_cpu {
namespace {

class Registry final : public nvinfer1::IPluginRegistry {
 public:
  // Name, version and namespace together are the key. A creator whose key is taken is refused
  // before setPluginNamespace runs, so its own namespace stays as it was. The address is stored,
  // not a copy, so a registered creator must stay alive until it is deregistered.
  bool registerCreator(nvinfer1::IPluginCreator& creator, char const* const nameSpace) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    char const* space = nameSpace == nullptr ? "" : nameSpace;
    if (find(creator.getPluginName(), creator.getPluginVersion(), space) != nullptr) return false;
    creator.setPluginNamespace(space);
    creators_.push_back(&creator);
    return true;
  }

  nvinfer1::IPluginCreator* const* getPluginCreatorList(int32_t* const numCreators) const noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (numCreators != nullptr) *numCreators = static_cast<int32_t>(creators_.size());
    return creators_.data();
  }

  nvinfer1::IPluginCreator* getPluginCreator(char const* const name, char const* const version,
                                             char const* const nameSpace) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    return find(name, version, nameSpace == nullptr ? "" : nameSpace);
  }

  // Matches by address rather than by key: a different object with the same name, version and
  // namespace is not removed and the call returns false.
  bool deregisterCreator(nvinfer1::IPluginCreator const& creator) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(creators_.begin(), creators_.end(), &creator);
    if (it == creators_.end()) return false;
    creators_.erase(it);
    return true;
  }

 private:
  static bool same(char const* a, char const* b) {
    return std::strcmp(a == nullptr ? "" : a, b == nullptr ? "" : b) == 0;
  }

  // Expects the caller to hold mutex_. Taking the lock here as well would deadlock, because
  // std::mutex is not recursive.
  nvinfer1::IPluginCreator* find(char const* name, char const* version, char const* nameSpace) const {
    for (nvinfer1::IPluginCreator* c : creators_)
      if (same(c->getPluginName(), name) && same(c->getPluginVersion(), version) &&
          same(c->getPluginNamespace(), nameSpace))
        return c;
    return nullptr;
  }

  // Mutable so that the const list query can lock it too.
  mutable std::mutex mutex_;
  std::vector<nvinfer1::IPluginCreator*> creators_;
};

}  // namespace
}  // namespace nvinfer_cpu

// The static local is built on the first call, so a registrar that runs during static
// initialization still finds a constructed registry.
nvinfer1::IPluginRegistry* getPluginRegistry() noexcept {
  // Never destroyed: registrars of other libraries may deregister during their own teardown.
  static auto* registry = new nvinfer_cpu::Registry;
  return registry;
}
