// libnvinfer for scripts/check-cuda's link only: the entry points the library and its programs
// link against. It never runs (there is no GPU where it is used).
extern "C" {
void* createInferBuilder_INTERNAL(void*, int) noexcept { return nullptr; }
void* createInferRuntime_INTERNAL(void*, int) noexcept { return nullptr; }
void* getPluginRegistry() noexcept { return nullptr; }
}
