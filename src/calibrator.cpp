/*
 * Feeds preprocessed images to an INT8 calibration pass one batch at a time, and keeps the
 * resulting table in a file so that a later build can reuse it. The constructor allocates one
 * device buffer and lists the image files. getBatch then walks that list through img_idx_,
 * refilling the same buffer on each call, until too few names remain for a full batch. The two
 * cache methods do not touch the images; they pass the table to and from the file as raw bytes.
 */
#include "calibrator.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "check.h"
#include "cuda_utils.h"
#include "utils.h"

Int8EntropyCalibrator2::Int8EntropyCalibrator2(int batchsize, int input_w, int input_h, const char* img_dir,
                                               const char* calib_table_name, const char* input_blob_name,
                                               bool read_cache)
    : batchsize_(batchsize), input_w_(input_w), input_h_(input_h), img_idx_(0) {
  KORVANE_CHECK_MSG(batchsize > 0 && input_w > 0 && input_h > 0,
                    ("Int8EntropyCalibrator2: batch size " + std::to_string(batchsize) + " and input " +
                     std::to_string(input_w) + " x " + std::to_string(input_h) + " must be positive")
                        .c_str());
  KORVANE_CHECK_MSG(img_dir != nullptr && calib_table_name != nullptr && input_blob_name != nullptr,
                    "Int8EntropyCalibrator2: the image directory, cache file and input name must be given");
  // getBatch joins this to a file name by plain concatenation, so the text must end in a
  // separator.
  img_dir_ = img_dir;
  // Floats in one full batch of 3-channel images: 2 images of 640 x 640 need 3 * 640 * 640 * 2 =
  // 2457600. The casts make the product size_t, so large inputs do not overflow int.
  input_count_ = 3 * static_cast<size_t>(input_w) * static_cast<size_t>(input_h) * static_cast<size_t>(batchsize);
  calib_table_name_ = calib_table_name;
  // Only the pointer is kept, so the caller's string must outlive this object.
  input_blob_name_ = input_blob_name;
  read_cache_ = read_cache;
  CUDA_CHECK(cudaMalloc(&device_input_, input_count_ * sizeof(float)));
  // An unreadable directory leaves the list empty, and calibration then has no batch. Folders and
  // other entries that are not files are no images: they are left out rather than ending the pass.
  std::vector<std::string> entries;
  read_files_in_dir(img_dir, entries);
  for (const std::string& name : entries) {
    std::error_code ec;
    // With an error_code the test returns false instead of throwing, so an entry that cannot be
    // examined is skipped as well.
    if (std::filesystem::is_regular_file(std::filesystem::path(img_dir) / name, ec)) img_files_.push_back(name);
  }
}

// getBatch hands this buffer out through bindings, so the object must live until calibration has
// finished with it.
Int8EntropyCalibrator2::~Int8EntropyCalibrator2() noexcept { CUDA_CHECK(cudaFree(device_input_)); }

int Int8EntropyCalibrator2::getBatchSize() const noexcept { return batchsize_; }

bool Int8EntropyCalibrator2::getBatch(void* bindings[], const char* names[], int nbBindings) noexcept {
  // Only full batches are served. With 10 files and a batch size of 4, calls start at 0 and 4; at
  // 8 the sum 12 exceeds 10, so the last two files go unused.
  if (static_cast<size_t>(img_idx_) + batchsize_ > img_files_.size()) return false;

  std::vector<cv::Mat> input_imgs;
  for (int i = img_idx_; i < img_idx_ + batchsize_; i++) {
    std::cout << img_files_[i] << "  " << i << std::endl;
    const std::string path = img_dir_ + img_files_[i];
    cv::Mat temp = cv::imread(path, cv::IMREAD_COLOR);
    if (temp.empty()) {
      // The path names the file: a directory given without its trailing separator shows here.
      std::cerr << "Fatal error: image cannot open!" << std::endl << "  while reading " << path << std::endl;
      // img_idx_ has not moved yet, so another call would start again at this same batch.
      return false;
    }
    input_imgs.push_back(preprocess_img(temp, input_w_, input_h_));
  }
  img_idx_ += batchsize_;

  // Packs the images into one planar float blob, batch by channel by height by width. Scaling maps
  // 0..255 to 0..1, so 51 becomes 0.2, and the first true swaps OpenCV's BGR order to RGB.
  cv::Mat blob = cv::dnn::blobFromImages(input_imgs, 1.0 / 255.0, cv::Size(input_w_, input_h_), cv::Scalar(0, 0, 0),
                                         true, false, CV_32F);
  // The blocking copy matters: blob is a local and its memory is gone once this method returns.
  CUDA_CHECK(cudaMemcpy(device_input_, blob.ptr<float>(0), input_count_ * sizeof(float), cudaMemcpyHostToDevice));

  // Reading names[0] needs the engine to have passed at least one binding.
  const char* first_input = names != nullptr && nbBindings >= 1 ? names[0] : nullptr;
  KORVANE_CHECK_MSG(first_input != nullptr && !strcmp(names[0], input_blob_name_),
                    ("!strcmp(names[0], input_blob_name_): the calibrator feeds the input \"" +
                     std::string(input_blob_name_) + "\", but the network's first input is " +
                     (first_input != nullptr ? "\"" + std::string(first_input) + "\"" : std::string("not named")))
                        .c_str());
  // The buffer is lent, not copied; the next call to getBatch overwrites its contents.
  bindings[0] = device_input_;
  return true;
}

// The returned pointer refers to calib_cache_, so it holds only until the next call or the end of
// this object. Null with length 0 tells the builder that there is no table and that it must
// calibrate.
const void* Int8EntropyCalibrator2::readCalibrationCache(size_t& length) noexcept {
  std::cout << "reading calib cache: " << calib_table_name_ << std::endl;
  calib_cache_.clear();
  std::ifstream input(calib_table_name_, std::ios::binary);
  if (read_cache_ && input.good()) {
    // Buffer iterators take every byte, whitespace included.
    std::copy(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>(),
              std::back_inserter(calib_cache_));
  }
  length = calib_cache_.size();
  return length ? calib_cache_.data() : nullptr;
}

void Int8EntropyCalibrator2::writeCalibrationCache(const void* cache, size_t length) noexcept {
  std::cout << "writing calib cache: " << calib_table_name_ << " size: " << length << std::endl;
  std::ofstream output(calib_table_name_, std::ios::binary);
  if (length > 0) output.write(static_cast<const char*>(cache), static_cast<std::streamsize>(length));
  // Closing flushes the buffered bytes, so a write error that only appears then is still seen by
  // the test below.
  output.close();
  // The builder cannot hear of a failure here; without this line the next build would silently
  // calibrate again.
  if (output.fail()) std::cerr << "cannot write calib cache: " << calib_table_name_ << std::endl;
}
