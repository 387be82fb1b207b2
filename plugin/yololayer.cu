#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "check.h"
#include "config.h"
#include "cuda_utils.h"
#include "types.h"
#include "yololayer.h"

namespace {

const char* kPluginName = "YoloLayer_TRT";
const char* kPluginVersion = "1";
constexpr int kDetectionFloats = sizeof(Detection) / sizeof(float);
constexpr int kMaskCoefficients = sizeof(Detection::mask) / sizeof(float);
constexpr int kNetInfoCount = 8;  // "combinedInfo" values before the strides
constexpr int kMaxThreadsPerBlock = 1024;

__device__ float sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

// sigmoid(-2.25) is about 0.095; the logit of 0.1 is about -2.197.
constexpr float kLowestPassingLogit = -2.25f;

// Beyond the capacity the records go to the candidates of highest confidence, ties to the lower
// cell (scales in input order, then row-major). A candidate's key is the bit pattern of its
// confidence, which orders as the confidence does for these positive floats; 0 is no candidate.
// Per image, the workspace holds the selection (the key and cell of the last candidate kept, a
// slot counter), a histogram of the keys by their high bits, then the key of every cell.
constexpr int kLowestKey = 0x3DCCCCCD;  // 0.1f, the lowest confidence that passes
constexpr int kBucketShift = 12;
constexpr int kSubBuckets = 1 << kBucketShift;
constexpr int kBuckets = ((0x3F800000 - kLowestKey) >> kBucketShift) + 1;  // keys up to 1.0f
constexpr int kSelectionHeader = 4;
constexpr int kMayPass = 1;    // the key of a cell screened in, below every confidence's
constexpr int kScreenRun = 8;  // cells screened by one thread
enum SelectionWord { kTieKey, kTieCell, kSlots };

// Serialized size for S scales: eight int32 fields, the strides, two flag bytes.
size_t serializedSize(int stridesLength) { return (size_t(stridesLength) + kNetInfoCount) * 4 + 2; }

void require(bool condition, const char* origin, const std::string& problem) {
  KORVANE_CHECK_MSG(condition, (std::string(kPluginName) + " " + origin + ": " + problem).c_str());
}

}  // namespace

namespace nvinfer1 {

// The best class probability of a cell and its class (ties keep the lower class).
__device__ float bestClass(const float* v, int cells, int class_count, int* best_class) {
  float best = 0.0f;
  *best_class = 0;
  for (int i = 0; i < class_count; ++i) {
    float p = sigmoid(v[(4 + i) * cells]);
    if (p > best) {
      best = p;
      *best_class = i;
    }
  }
  return best;
}

__device__ int keyOf(float conf) {
  int key;
  memcpy(&key, &conf, sizeof key);
  return key;
}

// The record of the cell whose values start at v.
__device__ void writeRecord(Detection* det, const float* v, int cells, int cell, int grid_w, int stride, float best,
                            int best_class, int class_count, int numberofpoints, float confthreshkeypoints,
                            bool is_segmentation, bool is_pose) {
  det->conf = best;
  det->class_id = best_class;

  const int row = cell / grid_w;
  const int col = cell % grid_w;
  const float fstride = float(stride);
  det->bbox[0] = (float(col) + 0.5f - v[0]) * fstride;
  det->bbox[1] = (float(row) + 0.5f - v[cells]) * fstride;
  det->bbox[2] = (float(col) + 0.5f + v[2 * cells]) * fstride;
  det->bbox[3] = (float(row) + 0.5f + v[3 * cells]) * fstride;

  if (is_segmentation)
    for (int k = 0; k < kMaskCoefficients; ++k) det->mask[k] = v[(4 + class_count + k) * cells];

  if (is_pose) {
    const int first = 4 + class_count + (is_segmentation ? kMaskCoefficients : 0);
    for (int k = 0; k < numberofpoints; ++k) {
      // The doubled offset already holds the half-cell shift that boxes add.
      float x = float(double(stride) * (2.0 * double(v[(first + 3 * k) * cells]) + col));
      float y = float(double(stride) * (2.0 * double(v[(first + 3 * k + 1) * cells]) + row));
      float s = sigmoid(v[(first + 3 * k + 2) * cells]);
      bool inside = det->bbox[0] <= x && x <= det->bbox[2] && det->bbox[1] <= y && y <= det->bbox[3];
      float* point = det->keypoints + 3 * k;
      if (s < confthreshkeypoints || !inside) {
        point[0] = point[1] = point[2] = -1.0f;
      } else {
        point[0] = x;
        point[1] = y;
        point[2] = s;
      }
    }
  }
}

// Marks the first `count` cells of rows whose class logits start at v: 1 where a logit reaches
// kLowestPassingLogit, 0 elsewhere.
__device__ void screenCells(const float* v, int cells, int class_count, int count, int* may_pass) {
  for (int j = 0; j < count; ++j) may_pass[j] = 0;
  for (int i = 0; i < class_count; ++i)
    for (int j = 0; j < count; ++j) may_pass[j] |= v[i * cells + j] >= kLowestPassingLogit;
}

// The scales one ScreenCells launch takes: the P6 networks' four.
constexpr int kScreenScales = 4;
struct ScreenedScales {
  const float* input[kScreenScales];
  int cells[kScreenScales];
  int first_cell[kScreenScales];     // of the scale's keys in an image's
  int first_run[kScreenScales + 1];  // runs of the batch before the scale's
  int count;
};

// One thread per run of kScreenRun cells of an image and scale, before CalDetection: the logistic
// of any logit below kLowestPassingLogit is well under 0.1, so a cell without a larger logit
// cannot pass and gets the key of no candidate; the others get kMayPass. Most cells stop here,
// after compares along consecutive cells instead of exponentials. One launch for all the scales,
// since at every thread count each launch costs more than the screening of a small scale.
__global__ void ScreenCells(ScreenedScales scales, int batch, int values, int class_count, int* selection,
                            int selectionWords) {
  int idx = blockIdx.x * blockDim.x + threadIdx.x;
  if (idx >= scales.first_run[scales.count]) return;
  int s = 0;
  while (idx >= scales.first_run[s + 1]) ++s;
  const int cells = scales.cells[s];
  const int run = idx - scales.first_run[s];
  const int runs_per_image = (scales.first_run[s + 1] - scales.first_run[s]) / batch;
  const int image = run / runs_per_image;
  const int first = run % runs_per_image * kScreenRun;
  const int count = cells - first < kScreenRun ? cells - first : kScreenRun;
  const float* v = scales.input[s] + image * cells * values + 4 * cells + first;
  int may_pass[kScreenRun];
  // A whole run with its count known, so that the compares go in vectors.
  if (count == kScreenRun)
    screenCells(v, cells, class_count, kScreenRun, may_pass);
  else
    screenCells(v, cells, class_count, count, may_pass);
  int* key = selection + image * selectionWords + kSelectionHeader + kBuckets + scales.first_cell[s] + first;
  for (int j = 0; j < count; ++j) key[j] = may_pass[j] ? kMayPass : 0;
}

// One thread per cell and image: counts every candidate, keeps its key and histogram entry, and
// writes the first candidates while they fit. Beyond the capacity, WriteSelected rewrites them all.
__global__ void CalDetection(const float* input, float* output, int numElem, int max_output_object_count,
                             const int grid_h, int grid_w, const int stride, int class_count, int numberofpoints,
                             float confthreshkeypoints, int outputElem, bool is_segmentation, bool is_pose,
                             int* selection, int selectionWords, int first_cell) {
  int idx = blockIdx.x * blockDim.x + threadIdx.x;
  if (idx >= numElem) return;
  const int cells = grid_h * grid_w;
  const int values = 4 + class_count + (is_segmentation ? kMaskCoefficients : 0) + (is_pose ? 3 * numberofpoints : 0);
  const int image = idx / cells;
  const int cell = idx % cells;
  // Row c of this cell is at v[c * cells].
  const float* v = input + image * cells * values + cell;
  int* image_selection = selection + image * selectionWords;
  int* key = image_selection + kSelectionHeader + kBuckets + first_cell + cell;

  if (*key == 0) return;  // screened out
  int best_class;
  const float best = bestClass(v, cells, class_count, &best_class);
  if (double(best) < 0.1) {
    *key = 0;
    return;
  }
  *key = keyOf(best);
  atomicAdd(image_selection + kSelectionHeader + ((*key - kLowestKey) >> kBucketShift), 1);

  float* image_output = output + image * outputElem;
  int count = int(atomicAdd(image_output, 1.0f));
  if (count >= max_output_object_count) return;
  writeRecord(reinterpret_cast<Detection*>(image_output + 1) + count, v, cells, cell, grid_w, stride, best, best_class,
              class_count, numberofpoints, confthreshkeypoints, is_segmentation, is_pose);
}

// One thread per image, after every scale's CalDetection: when the candidates exceed the capacity,
// finds the last one kept in (confidence, then lower cell) order. The histogram gives the bucket it
// falls in; one pass over the keys splits that bucket to the exact confidence, one more finds the
// cell where its ties run out.
__global__ void SelectCandidates(const float* output, int outputElem, int batch, int max_output_object_count,
                                 int* selection, int selectionWords, int cells) {
  int image = blockIdx.x * blockDim.x + threadIdx.x;
  if (image >= batch) return;
  int* s = selection + image * selectionWords;
  const int* histogram = s + kSelectionHeader;
  const int* keys = histogram + kBuckets;
  s[kTieKey] = 0;  // no selection: CalDetection's records stand
  if (int(output[image * outputElem]) <= max_output_object_count) return;

  int above = 0;  // candidates ordered before the bucket or value looked at
  int bucket = kBuckets - 1;
  while (bucket > 0 && above + histogram[bucket] < max_output_object_count) above += histogram[bucket--];
  int split[kSubBuckets];
  for (int i = 0; i < kSubBuckets; ++i) split[i] = 0;
  for (int c = 0; c < cells; ++c)
    if (keys[c] != 0 && (keys[c] - kLowestKey) >> kBucketShift == bucket)
      ++split[(keys[c] - kLowestKey) & (kSubBuckets - 1)];
  int value = kSubBuckets - 1;
  while (value > 0 && above + split[value] < max_output_object_count) above += split[value--];
  const int tie = kLowestKey + (bucket << kBucketShift) + value;
  int ties = max_output_object_count - above;
  int last = -1;
  for (int c = 0; c < cells && ties > 0; ++c)
    if (keys[c] == tie) {
      --ties;
      last = c;
    }
  s[kTieKey] = tie;
  s[kTieCell] = last;
  s[kSlots] = 0;
}

// One thread per cell and image, after SelectCandidates: where the capacity was exceeded, writes
// the records of the candidates selected, in slots claimed in any order.
__global__ void WriteSelected(const float* input, float* output, int numElem, int max_output_object_count,
                              const int grid_h, int grid_w, const int stride, int class_count, int numberofpoints,
                              float confthreshkeypoints, int outputElem, bool is_segmentation, bool is_pose,
                              int* selection, int selectionWords, int first_cell) {
  int idx = blockIdx.x * blockDim.x + threadIdx.x;
  if (idx >= numElem) return;
  const int cells = grid_h * grid_w;
  const int image = idx / cells;
  const int cell = idx % cells;
  int* s = selection + image * selectionWords;
  const int tie = s[kTieKey];
  if (tie == 0) return;
  const int key = s[kSelectionHeader + kBuckets + first_cell + cell];
  if (key < tie || (key == tie && first_cell + cell > s[kTieCell])) return;
  const int slot = atomicAdd(s + kSlots, 1);
  if (slot >= max_output_object_count) return;
  const int values = 4 + class_count + (is_segmentation ? kMaskCoefficients : 0) + (is_pose ? 3 * numberofpoints : 0);
  const float* v = input + image * cells * values + cell;
  int best_class;
  const float best = bestClass(v, cells, class_count, &best_class);
  float* image_output = output + image * outputElem;
  writeRecord(reinterpret_cast<Detection*>(image_output + 1) + slot, v, cells, cell, grid_w, stride, best, best_class,
              class_count, numberofpoints, confthreshkeypoints, is_segmentation, is_pose);
}

YoloLayerPlugin::YoloLayerPlugin(int classCount, int numberofpoints, float confthreshkeypoints, int netWidth,
                                 int netHeight, int maxOut, bool is_segmentation, bool is_pose, const int* strides,
                                 int stridesLength)
    : mClassCount(classCount),
      mNumberofpoints(numberofpoints),
      mConfthreshkeypoints(confthreshkeypoints),
      mYoloV8NetWidth(netWidth),
      mYoloV8netHeight(netHeight),
      mMaxOutObject(maxOut),
      is_segmentation_(is_segmentation),
      is_pose_(is_pose),
      mStridesLength(stridesLength) {
  require(stridesLength >= 0 && (stridesLength == 0 || strides != nullptr), "configuration",
          std::to_string(stridesLength) + " strides given; expected a stride array of zero or more");
  mStrides = new int[stridesLength];
  for (int i = 0; i < stridesLength; ++i) mStrides[i] = strides[i];
  checkConfiguration("configuration");
}

YoloLayerPlugin::YoloLayerPlugin(const void* data, size_t length) {
  const std::string problem = read(data, length);
  KORVANE_CHECK_MSG(problem.empty(), problem.c_str());
}

std::string YoloLayerPlugin::deserializationProblem(const void* data, size_t length) {
  YoloLayerPlugin probe;
  return probe.read(data, length);
}

std::string YoloLayerPlugin::read(const void* data, size_t length) {
  const char* d = static_cast<const char*>(data);
  const char* a = d;
  // The stride count at offset 28 fixes the length; the whole table is checked before any read.
  int32_t strides = -1;
  if (data != nullptr && length >= serializedSize(0)) std::memcpy(&strides, a + 28, sizeof strides);
  if (strides < 0 || length != serializedSize(strides)) {
    return "d == a + length (" + std::string(kPluginName) + " serialized data of " + std::to_string(length) + " bytes" +
           (strides >= 0 ? " with " + std::to_string(strides) + " strides, which take " +
                               std::to_string(serializedSize(strides)) + " bytes)"
                         : "; expected 34 bytes and 4 per stride)");
  }
  Tn::read(d, mClassCount);
  Tn::read(d, mNumberofpoints);
  Tn::read(d, mConfthreshkeypoints);
  Tn::read(d, mThreadCount);
  Tn::read(d, mYoloV8NetWidth);
  Tn::read(d, mYoloV8netHeight);
  Tn::read(d, mMaxOutObject);
  Tn::read(d, mStridesLength);
  mStrides = new int[mStridesLength];
  for (int i = 0; i < mStridesLength; ++i) Tn::read(d, mStrides[i]);
  // Flags are read as bytes: any nonzero byte is true, and no invalid bool is ever formed.
  uint8_t flag;
  Tn::read(d, flag);
  is_segmentation_ = flag != 0;
  Tn::read(d, flag);
  is_pose_ = flag != 0;
  const std::string problem = configurationProblem();
  return problem.empty() ? problem : std::string(kPluginName) + " serialized data: " + problem;
}

YoloLayerPlugin::~YoloLayerPlugin() {
  delete[] mStrides;
  mStrides = nullptr;
}

void YoloLayerPlugin::checkConfiguration(const char* origin) const {
  const std::string problem = configurationProblem();
  require(problem.empty(), origin, problem);
}

std::string YoloLayerPlugin::configurationProblem() const {
  if (mClassCount < 0) return "class count " + std::to_string(mClassCount) + "; expected zero or more";
  // Every plan stores a keypoint count, read or not; more than a record holds is never valid.
  if (mNumberofpoints < 0 || mNumberofpoints > kNumberOfPoints) {
    return std::to_string(mNumberofpoints) + " keypoints per object; a record holds 0 to " +
           std::to_string(kNumberOfPoints);
  }
  if (mYoloV8NetWidth <= 0 || mYoloV8netHeight <= 0) {
    return "input of " + std::to_string(mYoloV8NetWidth) + " x " + std::to_string(mYoloV8netHeight) +
           " pixels; expected a positive size";
  }
  if (mMaxOutObject < 0 || mMaxOutObject > (INT_MAX - 1) / kDetectionFloats) {
    return std::to_string(mMaxOutObject) + " records per image; expected 0 to " +
           std::to_string((INT_MAX - 1) / kDetectionFloats);
  }
  if (mThreadCount <= 0 || mThreadCount > kMaxThreadsPerBlock) {
    return "thread count " + std::to_string(mThreadCount) + "; expected 1 to " + std::to_string(kMaxThreadsPerBlock);
  }
  for (int i = 0; i < mStridesLength; ++i) {
    if (mStrides[i] <= 0) {
      return "stride " + std::to_string(i) + " is " + std::to_string(mStrides[i]) + "; expected a positive stride";
    }
    // The builders take input sizes in multiples of the largest stride; a grid that leaves pixels
    // over would place boxes on another input than the network's.
    if (mYoloV8NetWidth % mStrides[i] != 0 || mYoloV8netHeight % mStrides[i] != 0) {
      return "stride " + std::to_string(i) + " is " + std::to_string(mStrides[i]) +
             ", which does not divide the input of " + std::to_string(mYoloV8NetWidth) + " x " +
             std::to_string(mYoloV8netHeight) + " pixels";
    }
  }
  return "";
}

std::string YoloLayerPlugin::networkProblem(const PluginTensorDesc* in, int nbInput) const {
  if (nbInput != mStridesLength)
    return std::to_string(nbInput) + " inputs for " + std::to_string(mStridesLength) + " strides";
  const int rows = valuesPerCell();
  for (int i = 0; i < nbInput; ++i) {
    const Dims& d = in[i].dims;
    int64_t volume = 1;
    for (int k = 0; k < d.nbDims; ++k) volume *= d.d[k];
    const int grid_h = mYoloV8netHeight / mStrides[i], grid_w = mYoloV8NetWidth / mStrides[i];
    const int64_t cells = int64_t(grid_h) * grid_w;
    // A head tensor is (rows, cells): the row count follows from the class count and the flags,
    // the cell count from the stride and the input size.
    const bool rows_match = d.nbDims == 2 && d.d[0] == rows;
    const bool cells_match = d.nbDims == 2 && d.d[1] == cells;
    if (rows_match && cells_match) continue;
    std::string problem = "input " + std::to_string(i) + " holds " + std::to_string(volume) + " values per image";
    if (d.nbDims != 2) return problem + " as " + std::to_string(d.nbDims) + " dimensions; expected rows x cells";
    problem += " (" + std::to_string(d.d[0]) + " rows of " + std::to_string(d.d[1]) + " cells); ";
    if (!rows_match) {
      return problem + "class count " + std::to_string(mClassCount) + ", segmentation flag " +
             (is_segmentation_ ? "on" : "off") + ", pose flag " + (is_pose_ ? "on" : "off") + " with " +
             std::to_string(mNumberofpoints) + " keypoints need " + std::to_string(rows) + " rows";
    }
    return problem + "stride " + std::to_string(mStrides[i]) + " on the input of " + std::to_string(mYoloV8NetWidth) +
           " x " + std::to_string(mYoloV8netHeight) + " pixels makes " + std::to_string(grid_h) + " x " +
           std::to_string(grid_w) + " = " + std::to_string(cells) + " cells";
  }
  return "";
}

int YoloLayerPlugin::valuesPerCell() const {
  return 4 + mClassCount + (is_segmentation_ ? kMaskCoefficients : 0) + (is_pose_ ? 3 * mNumberofpoints : 0);
}

const char* YoloLayerPlugin::getPluginType() const noexcept { return kPluginName; }

const char* YoloLayerPlugin::getPluginVersion() const noexcept { return kPluginVersion; }

int YoloLayerPlugin::getNbOutputs() const noexcept { return 1; }

Dims YoloLayerPlugin::getOutputDimensions(int, const Dims*, int) noexcept {
  return Dims3(1 + mMaxOutObject * kDetectionFloats, 1, 1);
}

int YoloLayerPlugin::initialize() noexcept { return 0; }

void YoloLayerPlugin::terminate() noexcept {}

size_t YoloLayerPlugin::getWorkspaceSize(int maxBatchSize) const noexcept {
  return size_t(maxBatchSize > 0 ? maxBatchSize : 0) * selectionWords() * sizeof(int);
}

int YoloLayerPlugin::enqueue(int batchSize, const void* const* inputs, void* const* outputs, void* workspace,
                             cudaStream_t stream) noexcept {
  forwardGpu(reinterpret_cast<const float* const*>(inputs), static_cast<float*>(outputs[0]),
             static_cast<int*>(workspace), stream, mYoloV8netHeight, mYoloV8NetWidth, batchSize);
  return 0;
}

size_t YoloLayerPlugin::getSerializationSize() const noexcept { return serializedSize(mStridesLength); }

void YoloLayerPlugin::serialize(void* buffer) const noexcept {
  char* d = static_cast<char*>(buffer);
  const char* a = d;
  Tn::write(d, mClassCount);
  Tn::write(d, mNumberofpoints);
  Tn::write(d, mConfthreshkeypoints);
  Tn::write(d, mThreadCount);
  Tn::write(d, mYoloV8NetWidth);
  Tn::write(d, mYoloV8netHeight);
  Tn::write(d, mMaxOutObject);
  Tn::write(d, mStridesLength);
  for (int i = 0; i < mStridesLength; ++i) Tn::write(d, mStrides[i]);
  Tn::write(d, is_segmentation_);
  Tn::write(d, is_pose_);
  KORVANE_CHECK(d == a + getSerializationSize());
}

void YoloLayerPlugin::destroy() noexcept { delete this; }

IPluginV2IOExt* YoloLayerPlugin::clone() const noexcept {
  // The clone starts again at 256 threads per block.
  auto* plugin =
      new YoloLayerPlugin(mClassCount, mNumberofpoints, mConfthreshkeypoints, mYoloV8NetWidth, mYoloV8netHeight,
                          mMaxOutObject, is_segmentation_, is_pose_, mStrides, mStridesLength);
  plugin->setPluginNamespace(mPluginNamespace);
  return plugin;
}

void YoloLayerPlugin::setPluginNamespace(const char* pluginNamespace) noexcept { mPluginNamespace = pluginNamespace; }

const char* YoloLayerPlugin::getPluginNamespace() const noexcept { return mPluginNamespace; }

DataType YoloLayerPlugin::getOutputDataType(int, const DataType*, int) const noexcept { return DataType::kFLOAT; }

bool YoloLayerPlugin::isOutputBroadcastAcrossBatch(int, const bool*, int) const noexcept { return false; }

bool YoloLayerPlugin::canBroadcastInputAcrossBatch(int) const noexcept { return false; }

void YoloLayerPlugin::attachToContext(cudnnContext*, cublasContext*, IGpuAllocator*) noexcept {}

void YoloLayerPlugin::detachFromContext() noexcept {}

void YoloLayerPlugin::configurePlugin(const PluginTensorDesc* in, int nbInput, const PluginTensorDesc*, int) noexcept {
  // The kernel reads valuesPerCell() rows of cells from every input; a plan whose stored fields do
  // not fit its head tensors would be read past their ends or decoded wrongly, so it is refused here.
  const std::string problem = networkProblem(in, nbInput);
  require(problem.empty(), "network", problem);
}

bool YoloLayerPlugin::supportsFormatCombination(int pos, const PluginTensorDesc* inOut, int, int) const noexcept {
  return inOut[pos].format == TensorFormat::kLINEAR && inOut[pos].type == DataType::kFLOAT;
}

int YoloLayerPlugin::cellsPerImage() const {
  int cells = 0;
  for (int i = 0; i < mStridesLength; ++i) cells += (mYoloV8netHeight / mStrides[i]) * (mYoloV8NetWidth / mStrides[i]);
  return cells;
}

int YoloLayerPlugin::selectionWords() const { return kSelectionHeader + kBuckets + cellsPerImage(); }

void YoloLayerPlugin::forwardGpu(const float* const* inputs, float* output, int* selection, cudaStream_t stream,
                                 int mYoloV8netHeight, int mYoloV8NetWidth, int batchSize) {
  const int outputElem = 1 + mMaxOutObject * kDetectionFloats;
  for (int idx = 0; idx < batchSize; ++idx)
    CUDA_CHECK(cudaMemsetAsync(output + size_t(idx) * outputElem, 0, sizeof(float), stream));
  const int words = selectionWords();
  // ScreenCells and CalDetection write every cell's key; the header and the histogram start at zero.
  for (int idx = 0; idx < batchSize; ++idx)
    CUDA_CHECK(
        cudaMemsetAsync(selection + size_t(idx) * words, 0, (kSelectionHeader + kBuckets) * sizeof(int), stream));
  // The same launches twice: decoding every scale, then, after the selection, its rewrite.
  auto each_scale = [&](auto launch) {
    int first_cell = 0;
    for (int i = 0; i < mStridesLength; ++i) {
      const int stride = mStrides[i];
      const int grid_h = mYoloV8netHeight / stride;
      const int grid_w = mYoloV8NetWidth / stride;
      const int numElem = grid_h * grid_w * batchSize;
      // A scale without cells has nothing to decode and must not lower the block size to zero.
      if (numElem <= 0) continue;
      if (numElem < mThreadCount) mThreadCount = numElem;
      launch(inputs[i], numElem, grid_h, grid_w, stride, first_cell);
      first_cell += grid_h * grid_w;
    }
  };
  const int values = valuesPerCell();
  ScreenedScales screened{};
  auto screen = [&] {
    const int runs = screened.first_run[screened.count];
    const int threads = runs < mThreadCount ? runs : mThreadCount;
    if (runs > 0)
      launch_kernel(ScreenCells, dim3((runs + threads - 1) / threads), dim3(threads), 0, stream, screened, batchSize,
                    values, mClassCount, selection, words);
    screened = ScreenedScales{};
  };
  each_scale([&](const float* input, int, int grid_h, int grid_w, int, int first_cell) {
    const int cells = grid_h * grid_w;
    const int n = screened.count++;
    screened.input[n] = input;
    screened.cells[n] = cells;
    screened.first_cell[n] = first_cell;
    screened.first_run[n + 1] = screened.first_run[n] + (cells + kScreenRun - 1) / kScreenRun * batchSize;
    if (screened.count == kScreenScales) screen();
  });
  screen();
  each_scale([&](const float* input, int numElem, int grid_h, int grid_w, int stride, int first_cell) {
    launch_kernel(CalDetection, dim3((numElem + mThreadCount - 1) / mThreadCount), dim3(mThreadCount), 0, stream, input,
                  output, numElem, mMaxOutObject, grid_h, grid_w, stride, mClassCount, mNumberofpoints,
                  mConfthreshkeypoints, outputElem, is_segmentation_, is_pose_, selection, words, first_cell);
  });
  const int imageThreads = batchSize < kMaxThreadsPerBlock ? batchSize : kMaxThreadsPerBlock;
  launch_kernel(SelectCandidates, dim3((batchSize + imageThreads - 1) / imageThreads), dim3(imageThreads), 0, stream,
                output, outputElem, batchSize, mMaxOutObject, selection, words, cellsPerImage());
  each_scale([&](const float* input, int numElem, int grid_h, int grid_w, int stride, int first_cell) {
    launch_kernel(WriteSelected, dim3((numElem + mThreadCount - 1) / mThreadCount), dim3(mThreadCount), 0, stream,
                  input, output, numElem, mMaxOutObject, grid_h, grid_w, stride, mClassCount, mNumberofpoints,
                  mConfthreshkeypoints, outputElem, is_segmentation_, is_pose_, selection, words, first_cell);
  });
}

PluginFieldCollection YoloPluginCreator::mFC{};
std::vector<PluginField> YoloPluginCreator::mPluginAttributes;

YoloPluginCreator::YoloPluginCreator() {
  mPluginAttributes.clear();
  mFC.nbFields = int32_t(mPluginAttributes.size());
  mFC.fields = mPluginAttributes.data();
}

const char* YoloPluginCreator::getPluginName() const noexcept { return kPluginName; }

const char* YoloPluginCreator::getPluginVersion() const noexcept { return kPluginVersion; }

const PluginFieldCollection* YoloPluginCreator::getFieldNames() noexcept { return &mFC; }

IPluginV2IOExt* YoloPluginCreator::createPlugin(const char*, const PluginFieldCollection* fc) noexcept {
  KORVANE_CHECK_MSG(fc != nullptr && fc->nbFields == 1,
                    ("fc->nbFields == 1 (" + std::string(kPluginName) + " takes one field, \"combinedInfo\"; got " +
                     (fc ? std::to_string(fc->nbFields) : std::string("no collection")) + ")")
                        .c_str());
  const PluginField& field = fc->fields[0];
  KORVANE_CHECK_MSG(field.name != nullptr && strcmp(field.name, "combinedInfo") == 0,
                    ("strcmp(fc->fields[0].name, \"combinedInfo\") == 0 (" + std::string(kPluginName) +
                     " got a field named \"" + (field.name ? field.name : "") + "\")")
                        .c_str());
  KORVANE_CHECK_MSG(field.length >= kNetInfoCount && field.data != nullptr,
                    ("fc->fields[0].length >= 8 (combinedInfo holds " + std::to_string(field.length) +
                     " values; expected 8 settings and then one stride per scale)")
                        .c_str());
  const int* combinedInfo = static_cast<const int*>(field.data);
  auto* plugin = new YoloLayerPlugin(combinedInfo[0], combinedInfo[1], float(combinedInfo[2]), combinedInfo[3],
                                     combinedInfo[4], combinedInfo[5], combinedInfo[6] != 0, combinedInfo[7] != 0,
                                     combinedInfo + kNetInfoCount, field.length - kNetInfoCount);
  plugin->setPluginNamespace(mNamespace.c_str());
  return plugin;
}

IPluginV2IOExt* YoloPluginCreator::deserializePlugin(const char*, const void* serialData,
                                                     size_t serialLength) noexcept {
  auto* plugin = new YoloLayerPlugin(serialData, serialLength);
  plugin->setPluginNamespace(mNamespace.c_str());
  return plugin;
}

void YoloPluginCreator::setPluginNamespace(const char* libNamespace) noexcept { mNamespace = libNamespace; }

const char* YoloPluginCreator::getPluginNamespace() const noexcept { return mNamespace.c_str(); }

// Registers the creator when the library is loaded, before any plan can be read.
REGISTER_TENSORRT_PLUGIN(YoloPluginCreator);

}  // namespace nvinfer1
