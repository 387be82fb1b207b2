#pragma once

#include <NvInfer.h>

#include <cstddef>
#include <string>
#include <vector>

// Feeds an engine builder's INT8 calibration with letterboxed images from a directory and keeps
// the calibration table in a cache file, so that later builds can skip the image pass.
//
// Every file of img_dir is taken for an image, in listing order; subfolders and entries that are
// not files (pipes, devices) are left out. A file's path is img_dir followed directly by its name,
// so img_dir must end with a separator. A batch is batchsize images of 3 planes (red, green, blue)
// of input_h x input_w floats, byte / 255. A final group of fewer than batchsize files is never
// used, and a file that is not an image ends calibration. The object serves one calibration pass.
class Int8EntropyCalibrator2 : public nvinfer1::IInt8EntropyCalibrator2 {
 public:
  // input_blob_name is borrowed and must outlive the object. read_cache false ignores an existing
  // cache file.
  Int8EntropyCalibrator2(int batchsize, int input_w, int input_h, const char* img_dir, const char* calib_table_name,
                         const char* input_blob_name, bool read_cache);
  ~Int8EntropyCalibrator2() noexcept override;

  Int8EntropyCalibrator2(const Int8EntropyCalibrator2&) = delete;
  Int8EntropyCalibrator2& operator=(const Int8EntropyCalibrator2&) = delete;

  int getBatchSize() const noexcept override;
  // Loads the next batch to the device and puts its address in bindings[0]; false when no full
  // batch is left or an image cannot be read. A first input not named input_blob_name ends the
  // process.
  bool getBatch(void* bindings[], const char* names[], int nbBindings) noexcept override;
  // The cache file's bytes, or null with length 0 when there is none or read_cache is false.
  const void* readCalibrationCache(size_t& length) noexcept override;
  // Replaces the cache file with the table's bytes.
  void writeCalibrationCache(const void* cache, size_t length) noexcept override;

 private:
  int batchsize_;
  int input_w_;
  int input_h_;
  int img_idx_;
  std::string img_dir_;
  std::vector<std::string> img_files_;
  size_t input_count_;
  std::string calib_table_name_;
  const char* input_blob_name_;
  bool read_cache_;
  void* device_input_;
  std::vector<char> calib_cache_;
};
