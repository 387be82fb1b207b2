#pragma once

// Weights of a layer: borrowed from the caller while a network is being defined, owned once the
// builder has taken its copy or a plan has been read. A copy never borrows: copying borrowed
// values takes them over, copying owned ones shares them until one side asks to change them.

#include <cstdint>
#include <memory>
#include <vector>

namespace nvinfer_cpu {

class Blob {
 public:
  Blob() = default;
  explicit Blob(std::vector<float> values)
      : owned_(std::make_shared<std::vector<float>>(std::move(values))),
        data_(owned_->data()),
        size_(static_cast<int64_t>(owned_->size())) {}
  Blob(Blob const& other) { *this = other; }
  Blob(Blob&&) = default;
  Blob& operator=(Blob&&) = default;
  Blob& operator=(Blob const& other) {
    if (this == &other) return *this;
    if (other.data_ == nullptr) {
      owned_.reset();
      data_ = nullptr;
      size_ = other.size_;
      return *this;
    }
    owned_ = other.owned_ ? other.owned_ : std::make_shared<std::vector<float>>(other.data_, other.data_ + other.size_);
    data_ = owned_->data();
    size_ = other.size_;
    return *this;
  }

  static Blob borrow(float const* data, int64_t size) {
    Blob b;
    b.data_ = data;
    b.size_ = size;
    return b;
  }

  // Gives the values up once a kernel holds them in its own layout; the size stays for shape checks
  // and data() becomes null.
  void release() {
    owned_.reset();
    data_ = nullptr;
  }

  int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float const* data() const { return data_; }
  float operator[](int64_t i) const { return data_[i]; }

  // Values this blob alone owns, copied from the borrowed or shared ones first.
  std::vector<float>& values() {
    if (!owned_ || owned_.use_count() > 1) {
      owned_ = std::make_shared<std::vector<float>>(data_, data_ + size_);
      data_ = owned_->data();
    }
    return *owned_;
  }

 private:
  std::shared_ptr<std::vector<float>> owned_;
  float const* data_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace nvinfer_cpu
