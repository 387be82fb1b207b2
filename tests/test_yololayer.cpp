/*
 * Runs an output layer that decodes YOLO head tensors into one flat float buffer, and checks its
 * serialized form, engine queries, creator, decoding, insertion into a network and loading from a
 * built plan. Most decoding tests follow one path: a LayerConfig fixes the shapes, HeadInputs
 * fills host tensors with quiet cells, a test wakes chosen cells, and run uploads them, calls
 * enqueue and hands back the output for count_of and record to read. Each image owns a slot of
 * that output, a count followed by a fixed number of Detection records, and a sentinel value shows
 * which floats were never written. Running a plugin can lower its stored thread count, so tests
 * that look at serialized bytes depend on whether run came first. The plan tests share the global
 * plugin registry, and the one that removes the creator has to put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "block.h"
#include "config.h"
#include "device_array.h"
#include "engine_logger.h"
#include "model.h"
#include "plugin/yololayer.h"
#include "types.h"

using namespace nvinfer1;

namespace {

// Records are addressed in whole floats. With 89 floats per record and 1000 records, an image's
// slot is 1 + 1000 * 89 = 89001 floats, the literal several tests compare against.
constexpr int kDetFloats = sizeof(Detection) / sizeof(float);
// Exactly representable as a float, so untouched output can be tested with ==, and different from
// the -1 that marks a rejected keypoint.
constexpr float kSentinel = -7.0f;
constexpr float kQuietLogit = -20.0f;  // a class probability far below 0.1

// Stays in single precision throughout, because the tests compare its result with the layer's
// confidences by exact equality rather than within a tolerance.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// An output layer's configuration, with the head tensors it decodes.
struct LayerConfig {
  int classes = kNumClass;
  int points = kNumberOfPoints;
  // At 0 no keypoint is rejected for its score, since a sigmoid is never negative.
  float kpt_thresh = 0.0f;
  int width = kInputW;
  int height = kInputH;
  int max_out = kMaxNumOutputBbox;
  bool seg = false;
  bool pose = false;
  // One stride per head tensor, in the order the tensors are passed to enqueue; a scale number
  // anywhere in these tests is an index into this list.
  std::vector<int> strides{8, 16, 32};

  // Rows per cell, in tensor order: 4 side distances, the classes, 32 mask coefficients if seg,
  // then 3 values per keypoint if pose. 80 classes give 84 rows, or 116 with masks; one class with
  // 17 keypoints gives 4 + 1 + 51 = 56.
  int values() const { return 4 + classes + (seg ? 32 : 0) + (pose ? 3 * points : 0); }
  // Integer division, so the input size should be a multiple of each stride: 640 / 8 gives 80
  // columns, and cells() then gives 80 * 80 = 6400.
  int grid_w(int scale) const { return width / strides[scale]; }
  int cells(int scale) const { return (height / strides[scale]) * grid_w(scale); }
  // The leading 1 is the image's candidate count, stored as a float ahead of the records.
  int output_elem() const { return 1 + max_out * kDetFloats; }
  // Callers write with(...).make(), which destroys the config at the end of the statement, so the
  // plugin must not go on reading the strides through the pointer passed here.
  std::unique_ptr<YoloLayerPlugin> make() const {
    return std::make_unique<YoloLayerPlugin>(classes, points, kpt_thresh, width, height, max_out, seg, pose,
                                             strides.data(), int(strides.size()));
  }
};

// The head tensors of a batch: row-major cells, C rows per image, every class quiet to begin with.
class HeadInputs {
 public:
  HeadInputs(const LayerConfig& config, int batch) : config_(config), batch_(batch) {
    for (size_t s = 0; s < config.strides.size(); ++s) {
      // Zero suits the box, mask and keypoint rows but not the class rows: sigmoid(0) is 0.5,
      // which would make each cell a detection. The loop below therefore overwrites the class
      // rows.
      std::vector<float> scale(size_t(batch) * config.values() * config.cells(int(s)), 0.0f);
      for (int b = 0; b < batch; ++b)
        for (int c = 0; c < config.classes; ++c)
          for (int cell = 0; cell < config.cells(int(s)); ++cell) scale[index(int(s), b, cell, 4 + c)] = kQuietLogit;
      host_.push_back(std::move(scale));
    }
  }

  // Returns a reference into the host tensor, so writes made between two runs are picked up by the
  // next run's upload. The indices are not checked against the grid.
  float& at(int scale, int image, int cell, int row) { return host_[scale][index(scale, image, cell, row)]; }

  // Makes a cell pass with class `cls` at logit 4 and sets its side distances.
  void pass(int scale, int image, int cell, int cls, float l = 0.5f, float t = 0.5f, float r = 0.5f, float b = 0.5f) {
    // sigmoid(4) is about 0.98, well past the threshold. The default distances of 0.5 make the box
    // the cell's own square: cell 0 at stride 8 becomes (0, 0) to (8, 8), which lets tests recover
    // the cell from the box.
    at(scale, image, cell, 4 + cls) = 4.0f;
    at(scale, image, cell, 0) = l;
    at(scale, image, cell, 1) = t;
    at(scale, image, cell, 2) = r;
    at(scale, image, cell, 3) = b;
  }

  // Runs the layer through enqueue into a sentinel-filled output with a guard tail, on a zeroed
  // workspace.
  std::vector<float> run(YoloLayerPlugin& plugin) const {
    // Owns the uploaded tensors until the function returns; inputs holds nothing but their raw
    // pointers, and the stream may still be reading them until it is synchronized.
    std::vector<std::unique_ptr<DeviceArray<float>>> device;
    std::vector<const void*> inputs;
    for (const std::vector<float>& scale : host_) {
      device.push_back(std::make_unique<DeviceArray<float>>(scale));
      inputs.push_back(device.back()->get());
    }
    const size_t output_floats = size_t(batch_) * config_.output_elem();
    // The extra 256 floats lie past the last image's slot. Should the layer write more records
    // than its capacity, the overrun lands there and is reported instead of damaging other memory.
    DeviceArray<float> output(output_floats + 256);
    output.fill(kSentinel);
    DeviceArray<char> workspace(plugin.getWorkspaceSize(batch_));
    workspace.fill(0);  // a cell's key left unwritten then reads as no candidate
    TestStream stream;
    void* outputs[] = {output.get()};
    EXPECT_EQ(plugin.enqueue(batch_, inputs.data(), outputs, workspace.get(), stream.get()), 0);
    // enqueue may return before the work on the stream is done, so the output must not be read
    // back ahead of this wait.
    stream.synchronize();
    std::vector<float> out = output.read();
    for (size_t i = output_floats; i < out.size(); ++i) EXPECT_EQ(out[i], kSentinel) << "written past the output";
    // Drops the guard tail, so that a test looping over the whole vector sees the images' slots
    // and nothing else.
    out.resize(output_floats);
    return out;
  }

 private:
  size_t index(int scale, int image, int cell, int row) const {
    // Images follow one another, and within an image each row holds one value for every cell. With
    // 84 rows of 400 cells, image 1, row 5, cell 3 lies at (84 + 5) * 400 + 3 = 35603.
    const size_t cells = config_.cells(scale);
    return (size_t(image) * config_.values() + row) * cells + cell;
  }

  // A copy, so changes made to a test's config after construction do not reach the shapes used
  // here; set width, height or classes first.
  LayerConfig config_;
  int batch_;
  std::vector<std::vector<float>> host_;
};

// The count is that of the candidates found, which can exceed the number of records written.
float count_of(const std::vector<float>& out, const LayerConfig& config, int image) {
  return out[size_t(image) * config.output_elem()];
}

// Copies the record out of the float buffer with memcpy instead of casting the pointer. k must be
// below max_out: a larger one reads the next image's slot or runs off the end, and a k at or past
// the count yields sentinels.
Detection record(const std::vector<float>& out, const LayerConfig& config, int image, int k) {
  Detection det;
  std::memcpy(&det, &out[size_t(image) * config.output_elem() + 1 + size_t(k) * kDetFloats], sizeof det);
  return det;
}

// The size is asked for first because serialize gets a bare pointer and no length; the buffer must
// already be large enough.
std::vector<char> serialized(const IPluginV2& plugin) {
  std::vector<char> bytes(plugin.getSerializationSize());
  plugin.serialize(bytes.data());
  return bytes;
}

template <typename T>
T field_at(const std::vector<char>& bytes, size_t offset) {
  // The value starts at zero, and a field past the end records a failure and returns that zero, so
  // the test goes on to its other comparisons instead of reading outside the buffer. memcpy also
  // copes with unaligned offsets.
  T value{};
  if (offset + sizeof(T) <= bytes.size())
    std::memcpy(&value, bytes.data() + offset, sizeof value);
  else
    ADD_FAILURE() << "no field at offset " << offset << " of " << bytes.size() << " bytes";
  return value;
}

// The thread count has no accessor in use here, so it is read from its place in the serialized
// form, the int at byte 12.
int thread_count_of(const IPluginV2& plugin) { return field_at<int32_t>(serialized(plugin), 12); }

// Finds the creator under the type name and version that the plugin also reports, with an empty
// namespace. The pointer is checked before it is dereferenced.
IPluginCreator& registered_creator() {
  IPluginCreator* creator = getPluginRegistry()->getPluginCreator("YoloLayer_TRT", "1", "");
  KORVANE_CHECK_MSG(creator, "the output layer's creator is not registered");
  return *creator;
}

// The smallest logit whose probability, in the kernel's single precision, reaches 0.1f, the float
// just above the double 0.1: that logit passes, the float below it does not.
float threshold_logit() {
  // Starts near the answer, at about -2.197. The first loop steps down until the probability falls
  // below 0.1f, and the second climbs one float at a time to the first logit that reaches it, so
  // the result does not depend on how the starting value was rounded.
  float x = float(std::log(0.1 / 0.9));
  while (sigmoid(x) >= 0.1f) x = std::nextafter(x, -INFINITY);
  while (sigmoid(x) < 0.1f) x = std::nextafter(x, INFINITY);
  return x;
}

// ---- Serialized form ------------------------------------------------------------------------

struct SerializationCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and made of
  // letters, digits and underscores.
  const char* name;
  LayerConfig config;
  int batch_before_serialize;  // 0: serialized fresh
  // Block size expected in the serialized bytes: 256 for a fresh plugin, possibly less once it has
  // run.
  int expected_threads;
};

// GoogleTest finds this overload by argument type and prints the case's name in failure messages
// instead of a dump of its bytes.
void PrintTo(const SerializationCase& c, std::ostream* os) { *os << c.name; }

// Sets what the tests vary most; size, capacity, keypoint count and keypoint threshold keep their
// defaults until a test changes them on the result.
LayerConfig with(std::vector<int> strides, bool seg, bool pose, int classes = kNumClass) {
  LayerConfig c;
  c.strides = std::move(strides);
  c.seg = seg;
  c.pose = pose;
  c.classes = classes;
  return c;
}

class YoloLayerSerialization : public ::testing::TestWithParam<SerializationCase> {};

// Checks each field at its byte offset, then rebuilds a plugin from the bytes and serializes it
// again. Comparing the bytes catches a field that is written but not read back, including a thread
// count lowered by an earlier run.
TEST_P(YoloLayerSerialization, RoundTripReproducesEveryField) {
  const SerializationCase& c = GetParam();
  auto plugin = c.config.make();
  // The run matters here for its side effect on the plugin's thread count alone; the decoded
  // output is discarded.
  if (c.batch_before_serialize > 0) HeadInputs(c.config, c.batch_before_serialize).run(*plugin);
  std::vector<char> bytes = serialized(*plugin);
  const size_t s = c.config.strides.size();
  // Eight 4-byte fields, then s strides, then two flag bytes: 32 + 4s + 2. Three strides make 46
  // bytes.
  ASSERT_EQ(bytes.size(), 34 + 4 * s);

  EXPECT_EQ(field_at<int32_t>(bytes, 0), c.config.classes);
  EXPECT_EQ(field_at<int32_t>(bytes, 4), c.config.points);
  EXPECT_EQ(field_at<float>(bytes, 8), c.config.kpt_thresh);
  EXPECT_EQ(field_at<int32_t>(bytes, 12), c.expected_threads);
  EXPECT_EQ(field_at<int32_t>(bytes, 16), c.config.width);
  EXPECT_EQ(field_at<int32_t>(bytes, 20), c.config.height);
  EXPECT_EQ(field_at<int32_t>(bytes, 24), c.config.max_out);
  EXPECT_EQ(field_at<int32_t>(bytes, 28), int(s));
  for (size_t i = 0; i < s; ++i) EXPECT_EQ(field_at<int32_t>(bytes, 32 + 4 * i), c.config.strides[i]) << i;
  EXPECT_EQ(field_at<uint8_t>(bytes, 32 + 4 * s), c.config.seg ? 1 : 0);
  EXPECT_EQ(field_at<uint8_t>(bytes, 33 + 4 * s), c.config.pose ? 1 : 0);

  IPluginCreator& creator = registered_creator();
  std::unique_ptr<IPluginV2> restored(creator.deserializePlugin("yololayer", bytes.data(), bytes.size()));
  EXPECT_EQ(serialized(*restored), bytes);
  // Both sides are const char pointers, so this compares addresses, not text: the restored plugin
  // must carry the creator's own namespace pointer.
  EXPECT_EQ(restored->getPluginNamespace(), creator.getPluginNamespace());
}

// The expected thread counts follow the smallest scale. Stride 64 has 10 * 10 = 100 cells, so one
// image lowers 256 to 100 and two images to 200, whereas the 400 cells of stride 32 leave 256 in
// place.
INSTANTIATE_TEST_SUITE_P(
    Configurations, YoloLayerSerialization,
    ::testing::Values(SerializationCase{"detection_fresh", with({8, 16, 32}, false, false), 0, 256},
                      SerializationCase{"segmentation", with({8, 16, 32}, true, false), 0, 256},
                      SerializationCase{"pose", with({8, 16, 32}, false, true, 1), 0, 256},
                      SerializationCase{"p6_after_one_image", with({8, 16, 32, 64}, false, false), 1, 100},
                      SerializationCase{"p6_after_two_images", with({8, 16, 32, 64}, false, false), 2, 200},
                      SerializationCase{"p2_after_one_image", with({4, 8, 16, 32}, false, false), 1, 256}),
    [](const ::testing::TestParamInfo<SerializationCase>& info) { return info.param.name; });

TEST(YoloLayerPlugin, SerializationSizeIs34BytesAnd4PerStride) {
  EXPECT_EQ(with({8, 16, 32}, false, false).make()->getSerializationSize(), 46u);
  EXPECT_EQ(with({8, 16, 32, 64}, false, true).make()->getSerializationSize(), 50u);
}

// A clone differs from a deserialized plugin in one respect: it goes back to 256 threads, although
// the plugin it was cloned from had come down to 100.
TEST(YoloLayerPlugin, CloneStartsAtFullBlockSizeAndKeepsTheNamespace) {
  LayerConfig config = with({8, 16, 32, 64}, false, false);
  auto plugin = config.make();
  HeadInputs(config, 1).run(*plugin);
  ASSERT_EQ(thread_count_of(*plugin), 100);
  const char* ns = "korvane_test_namespace";
  plugin->setPluginNamespace(ns);
  std::unique_ptr<IPluginV2IOExt> clone(plugin->clone());
  EXPECT_EQ(thread_count_of(*clone), 256);
  EXPECT_EQ(clone->getPluginNamespace(), ns) << "the same pointer, not a copy";
  std::vector<char> a = serialized(*plugin), b = serialized(*clone);
  // Cuts the 4 bytes of the thread count out of both buffers, so that the rest can be compared in
  // one step.
  a.erase(a.begin() + 12, a.begin() + 16);
  b.erase(b.begin() + 12, b.begin() + 16);
  EXPECT_EQ(a, b) << "every field but the thread count is copied";
}

TEST(YoloLayerPluginDeathTest, SerializedLengthMustMatchItsStrideCount) {
  std::vector<char> bytes = serialized(*with({8, 16, 32}, false, false).make());
  ASSERT_EQ(bytes.size(), 46u);
  // The pattern is a regular expression matched against the child process's error output, hence
  // the escaped plus sign.
  const char* report = "d == a \\+ length";
  std::vector<char> longer = bytes;
  longer.push_back(0);
  EXPECT_EXIT(YoloLayerPlugin(longer.data(), longer.size()), ::testing::ExitedWithCode(1), report);
  EXPECT_EXIT(YoloLayerPlugin(bytes.data(), bytes.size() - 1), ::testing::ExitedWithCode(1), report);
  // 20 bytes end before the stride count at byte 28, so this length has to be refused without
  // relying on that count.
  EXPECT_EXIT(YoloLayerPlugin(bytes.data(), 20), ::testing::ExitedWithCode(1), report);
  std::vector<char> negative = bytes;
  const int32_t minus_one = -1;
  std::memcpy(&negative[28], &minus_one, 4);
  // With a stride count of -1 the length formula gives 34 - 4 = 30, so a buffer of 30 bytes would
  // fit it exactly. The case makes sure that a negative count is refused even when the lengths
  // agree.
  EXPECT_EXIT(YoloLayerPlugin(negative.data(), 30), ::testing::ExitedWithCode(1), report);
  EXPECT_EXIT(YoloLayerPlugin(negative.data(), negative.size()), ::testing::ExitedWithCode(1), report);
}

TEST(YoloLayerPluginDeathTest, RefusesConfigurationsTheKernelCannotRun) {
  std::vector<char> bytes = serialized(*with({8, 16, 32}, false, false).make());
  // Returns a changed copy and leaves bytes as it was, so each case has a single bad field.
  auto with_int = [&](size_t offset, int32_t value) {
    std::vector<char> b = bytes;
    std::memcpy(&b[offset], &value, 4);
    return b;
  };
  // Byte 12 is the thread count. Byte 36 is 32 + 4 * 1, the second stride, which the message
  // counts from zero as stride 1.
  std::vector<char> no_threads = with_int(12, 0), zero_stride = with_int(36, 0);
  EXPECT_EXIT(YoloLayerPlugin(no_threads.data(), no_threads.size()), ::testing::ExitedWithCode(1), "thread count 0");
  EXPECT_EXIT(YoloLayerPlugin(zero_stride.data(), zero_stride.size()), ::testing::ExitedWithCode(1), "stride 1 is 0");
  // The limit comes from the record, whose keypoint array has room for kNumberOfPoints points; one
  // more would write past it.
  LayerConfig too_many_points = with({8}, false, true);
  too_many_points.points = kNumberOfPoints + 1;
  EXPECT_EXIT(too_many_points.make(), ::testing::ExitedWithCode(1), "keypoints per object; a record holds");
}

// ---- Engine queries ---------------------------------------------------------------------------

TEST(YoloLayerPlugin, AnswersTheEngineQueries) {
  auto plugin = with({8, 16, 32}, false, false).make();
  EXPECT_STREQ(plugin->getPluginType(), "YoloLayer_TRT");
  EXPECT_STREQ(plugin->getPluginVersion(), "1");
  EXPECT_EQ(plugin->getNbOutputs(), 1);
  // The selection beyond the capacity keeps a key per cell and image.
  EXPECT_GE(plugin->getWorkspaceSize(1), (80 * 80 + 40 * 40 + 20 * 20) * sizeof(int));
  // The workspace grows linearly with the batch, so one image's share can be multiplied. At 640 by
  // 640 the three scales have 6400 + 1600 + 400 = 8400 cells.
  EXPECT_EQ(plugin->getWorkspaceSize(3), 3 * plugin->getWorkspaceSize(1));
  EXPECT_EQ(plugin->initialize(), 0);
  // Half-precision inputs are offered to show that the reported output type does not follow the
  // input types.
  const DataType half[] = {DataType::kHALF, DataType::kHALF, DataType::kHALF};
  EXPECT_EQ(plugin->getOutputDataType(0, half, 3), DataType::kFLOAT);
  // Neither the output index nor the odd input shapes may affect the answer: the output size
  // depends on the capacity and the record size.
  for (int index : {0, 3}) {
    Dims odd[] = {Dims3(7, 1, 2), Dims2(5, 5)};
    Dims out = plugin->getOutputDimensions(index, odd, 2);
    ASSERT_EQ(out.nbDims, 3);
    EXPECT_EQ(out.d[0], 1 + kMaxNumOutputBbox * kDetFloats);
    EXPECT_EQ(out.d[1], 1);
    EXPECT_EQ(out.d[2], 1);
  }
  // Passes no input dimensions at all, which works as long as the plugin does not look at them.
  EXPECT_EQ(with({8}, false, false).make()->getOutputDimensions(0, nullptr, 0).d[0], 89001)
      << "the buffer layout of the built networks";
}

// Positions 0 to 2 are the inputs and 3 is the output. Each round spoils one position at most and
// leaves the others linear float, so of the 16 combinations tried at a position exactly one is
// accepted.
TEST(YoloLayerPlugin, AcceptsOnlyLinearFloatAtEveryPosition) {
  auto plugin = with({8, 16, 32}, false, false).make();
  const DataType types[] = {DataType::kFLOAT, DataType::kHALF, DataType::kINT8, DataType::kINT32};
  const TensorFormat formats[] = {TensorFormat::kLINEAR, TensorFormat::kCHW2, TensorFormat::kHWC8,
                                  TensorFormat::kCHW32};
  for (int pos = 0; pos < 4; ++pos)
    for (DataType type : types)
      for (TensorFormat format : formats) {
        PluginTensorDesc descs[4];
        for (PluginTensorDesc& d : descs)
          d = PluginTensorDesc{Dims3(84, 1, 1), DataType::kFLOAT, TensorFormat::kLINEAR, 1};
        descs[pos].type = type;
        descs[pos].format = format;
        bool expected = type == DataType::kFLOAT && format == TensorFormat::kLINEAR;
        EXPECT_EQ(plugin->supportsFormatCombination(pos, descs, 3, 1), expected)
            << "position " << pos << ", type " << int(type) << ", format " << int(format);
      }
}

TEST(YoloLayerPluginDeathTest, RefusesHeadTensorsOfTheWrongSize) {
  auto plugin = with({8, 16}, false, false).make();
  const int values = 4 + kNumClass;
  PluginTensorDesc good[] = {{Dims2(values, 80 * 80), DataType::kFLOAT, TensorFormat::kLINEAR, 1},
                             {Dims2(values, 40 * 40), DataType::kFLOAT, TensorFormat::kLINEAR, 1}};
  PluginTensorDesc out{Dims3(89001, 1, 1), DataType::kFLOAT, TensorFormat::kLINEAR, 1};
  // Run in the test process itself, not in a child, so a wrongly refused network would end the
  // test program here.
  plugin->configurePlugin(good, 2, &out, 1);  // a matching network passes
  // One row too few at the second scale: 83 * 1600 = 132800 values, the number the message must
  // report.
  PluginTensorDesc small[] = {good[0], {Dims2(values - 1, 40 * 40), DataType::kFLOAT, TensorFormat::kLINEAR, 1}};
  EXPECT_EXIT(plugin->configurePlugin(small, 2, &out, 1), ::testing::ExitedWithCode(1),
              "input 1 holds 132800 values per image");
  EXPECT_EXIT(plugin->configurePlugin(good, 1, &out, 1), ::testing::ExitedWithCode(1), "1 inputs for 2 strides");
}

// ---- Creator ----------------------------------------------------------------------------------

std::unique_ptr<IPluginV2> create(IPluginCreator& creator, const std::vector<int>& info,
                                  const char* name = "combinedInfo") {
  // The field points at the caller's vector, and both it and the collection live on this stack
  // frame, so the creator has to take what it needs before createPlugin returns.
  PluginField field(name, info.data(), PluginFieldType::kINT32, int32_t(info.size()));
  PluginFieldCollection fc{1, &field};
  return std::unique_ptr<IPluginV2>(creator.createPlugin("yololayer", &fc));
}

TEST(YoloPluginCreator, IsRegisteredAndAdvertisesNoField) {
  IPluginCreator& creator = registered_creator();
  EXPECT_STREQ(creator.getPluginName(), "YoloLayer_TRT");
  EXPECT_STREQ(creator.getPluginVersion(), "1");
  EXPECT_EQ(creator.getFieldNames()->nbFields, 0);
}

TEST(YoloPluginCreator, ReadsCombinedInfo) {
  YoloPluginCreator creator;
  creator.setPluginNamespace("ns_a");
  // Flags of 2 and -1 count as set; the threshold element 0 becomes 0.0; eleven values give three strides.
  std::unique_ptr<IPluginV2> plugin = create(creator, {3, 5, 0, 320, 256, 7, 2, -1, 8, 16, 32});
  // The array's order is classes, keypoints, threshold, width, height, capacity, the two flags and
  // then the strides, so 11 values leave 11 - 8 = 3 strides.
  std::vector<char> bytes = serialized(*plugin);
  ASSERT_EQ(bytes.size(), 46u);
  EXPECT_EQ(field_at<int32_t>(bytes, 0), 3);
  EXPECT_EQ(field_at<int32_t>(bytes, 4), 5);
  EXPECT_EQ(field_at<float>(bytes, 8), 0.0f);
  // The thread count is not part of combinedInfo; a created plugin starts at 256. The 256 at byte
  // 20 further down is the height from the array.
  EXPECT_EQ(field_at<int32_t>(bytes, 12), 256);
  EXPECT_EQ(field_at<int32_t>(bytes, 16), 320);
  EXPECT_EQ(field_at<int32_t>(bytes, 20), 256);
  EXPECT_EQ(field_at<int32_t>(bytes, 24), 7);
  EXPECT_EQ(field_at<int32_t>(bytes, 28), 3);
  EXPECT_EQ(field_at<int32_t>(bytes, 32), 8);
  EXPECT_EQ(field_at<int32_t>(bytes, 36), 16);
  EXPECT_EQ(field_at<int32_t>(bytes, 40), 32);
  EXPECT_EQ(field_at<uint8_t>(bytes, 44), 1);
  EXPECT_EQ(field_at<uint8_t>(bytes, 45), 1);
  EXPECT_EQ(plugin->getPluginNamespace(), creator.getPluginNamespace());
  EXPECT_STREQ(plugin->getPluginNamespace(), "ns_a");
  // Nine values leave a single stride, and 34 + 4 = 38 bytes.
  EXPECT_EQ(create(creator, {3, 5, 0, 320, 256, 7, 0, 0, 8})->getSerializationSize(), 38u);
}

TEST(YoloPluginCreatorDeathTest, RefusesAnythingButOneCombinedInfo) {
  YoloPluginCreator creator;
  const std::vector<int> info{80, 17, 0, 640, 640, 1000, 0, 0, 8, 16, 32};
  // Both fields are valid by themselves, so the refusals below can come from nothing but the
  // number of fields.
  PluginField fields[2] = {PluginField("combinedInfo", info.data(), PluginFieldType::kINT32, int32_t(info.size())),
                           PluginField("combinedInfo", info.data(), PluginFieldType::kINT32, int32_t(info.size()))};
  PluginFieldCollection none{0, fields}, two{2, fields};
  EXPECT_EXIT(creator.createPlugin("yololayer", &none), ::testing::ExitedWithCode(1), "fc->nbFields == 1");
  EXPECT_EXIT(creator.createPlugin("yololayer", &two), ::testing::ExitedWithCode(1), "fc->nbFields == 1");
  EXPECT_EXIT(create(creator, info, "netinfo"), ::testing::ExitedWithCode(1),
              "strcmp\\(fc->fields\\[0\\].name, \"combinedInfo\"\\) == 0");
  // Seven values stop short of the eight that precede the strides, so even the pose flag is
  // absent.
  EXPECT_EXIT(create(creator, {80, 17, 0, 640, 640, 1000, 0}), ::testing::ExitedWithCode(1),
              "combinedInfo holds 7 values");
}

// ---- Decoding ---------------------------------------------------------------------------------

TEST(YoloLayerDecode, ThresholdIsOneTenthInDoublePrecision) {
  LayerConfig config = with({32}, false, false);
  HeadInputs in(config, 1);
  const float at_threshold = threshold_logit();
  const float below = std::nextafter(at_threshold, -INFINITY);
  ASSERT_EQ(sigmoid(at_threshold), 0.1f) << "the probability that lies exactly at the threshold";
  // Cells 0, 1 and 2 lie one float below the threshold, exactly on it and well above it. Two
  // detections must remain, and the confidences show which two.
  in.at(0, 0, 0, 4 + 2) = below;
  in.at(0, 0, 1, 4 + 2) = at_threshold;
  in.at(0, 0, 2, 4 + 2) = 1.0f;
  std::vector<float> out = in.run(*config.make());
  ASSERT_EQ(count_of(out, config, 0), 2.0f);
  // A set, so that the check does not depend on the order in which the two records were written.
  std::set<float> confidences = {record(out, config, 0, 0).conf, record(out, config, 0, 1).conf};
  EXPECT_EQ(confidences, (std::set<float>{0.1f, sigmoid(1.0f)}));
}

// Cells are screened in runs of consecutive cells before their classes' probabilities are taken:
// every cell that reaches the threshold is decoded wherever it lies in its run (first, last, the
// short run at the end of a scale, either image), whichever class reaches it, and a logit just
// above the screen's bound but below the threshold decodes nothing.
TEST(YoloLayerDecode, ScreeningKeepsEveryCellThatReachesTheThreshold) {
  LayerConfig config = with({8, 24}, false, false);
  // 72 / 8 makes a 9 by 9 grid and 72 / 24 a 3 by 3 one, small enough for the first, last and
  // leftover cells to be named by hand.
  config.width = config.height = 72;  // 81 and 9 cells: neither a whole number of runs
  HeadInputs in(config, 2);
  const float at_threshold = threshold_logit();
  const float below = std::nextafter(at_threshold, -INFINITY);
  struct Cell {
    int scale, image, cell, cls;
    float logit;
  } const cells[] = {
      {0, 0, 0, 0, at_threshold},  {0, 0, 7, kNumClass - 1, 1.0f}, {0, 0, 8, 40, at_threshold},
      {0, 0, 80, 3, 2.0f},         {0, 1, 79, kNumClass - 1, at_threshold}, {0, 1, 15, 5, below},
      {0, 1, 16, 6, -2.2f},        {1, 0, 8, 1, 0.5f},  {1, 1, 0, kNumClass - 1, at_threshold},
      {1, 1, 4, 0, below},
  };
  // The side distances stay zero here, so each box shrinks to its cell's centre. Cell 80 of scale
  // 0 is in column 80 % 9 = 8, and its left edge is 8.5 * 8 = 68.
  std::set<std::pair<int, float>> expected[2];  // per image: (class, box's left edge)
  for (const Cell& c : cells) {
    in.at(c.scale, c.image, c.cell, 4 + c.cls) = c.logit;
    const float stride = float(config.strides[c.scale]);
    // The expectation uses the same limit as the decoder: -2.2 has a probability of about 0.0998
    // and, like the logits one float below the threshold, must leave no record.
    if (c.logit >= at_threshold)
      expected[c.image].insert({c.cls, (float(c.cell % config.grid_w(c.scale)) + 0.5f) * stride});
  }
  std::vector<float> out = in.run(*config.make());
  for (int image = 0; image < 2; ++image) {
    // Must stop the test on a mismatch, because the loop below reads as many records as are
    // expected and would otherwise interpret sentinels as detections.
    ASSERT_EQ(count_of(out, config, image), float(expected[image].size())) << "image " << image;
    std::set<std::pair<int, float>> got;
    for (size_t k = 0; k < expected[image].size(); ++k) {
      const Detection d = record(out, config, image, int(k));
      got.insert({int(d.class_id), d.bbox[0]});
    }
    EXPECT_EQ(got, expected[image]) << "image " << image;
  }
}

// More scales than one screening launch takes: each is screened, the last cell of each decoded.
TEST(YoloLayerDecode, ScreeningCoversEveryScaleOfManyScales) {
  // The grids shrink from 6400 cells to the 2 * 2 = 4 of stride 320.
  LayerConfig config = with({8, 16, 32, 64, 128, 320}, false, false);
  HeadInputs in(config, 1);
  // Each scale wakes a different class, 79 for the first down to 74 for the last, so a skipped
  // scale shows up as a missing class.
  for (int s = 0; s < 6; ++s) in.at(s, 0, config.cells(s) - 1, 4 + kNumClass - 1 - s) = 1.0f;
  std::vector<float> out = in.run(*config.make());
  ASSERT_EQ(count_of(out, config, 0), 6.0f);
  std::set<int> classes;
  for (int k = 0; k < 6; ++k) classes.insert(int(record(out, config, 0, k).class_id));
  EXPECT_EQ(classes, (std::set<int>{kNumClass - 6, kNumClass - 5, kNumClass - 4, kNumClass - 3, kNumClass - 2,
                                    kNumClass - 1}));
}

TEST(YoloLayerDecode, AllQuietCellsWriteNothing) {
  LayerConfig config = with({8, 16, 32}, false, false);
  std::vector<float> out = HeadInputs(config, 1).run(*config.make());
  EXPECT_EQ(count_of(out, config, 0), 0.0f);
  // Starts at 1 because float 0 is the count, which is written even when there is nothing to
  // report.
  for (size_t i = 1; i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel) << "float " << i;
}

TEST(YoloLayerDecode, BestClassWinsAndTiesKeepTheLowerIndex) {
  LayerConfig config = with({32}, false, false);
  HeadInputs in(config, 1);
  in.at(0, 0, 0, 4 + 7) = 2.0f;  // cell 0: classes 3 and 7 tie
  in.at(0, 0, 0, 4 + 3) = 2.0f;
  in.at(0, 0, 1, 4 + 3) = 1.0f;  // cell 1: class 7 is better
  in.at(0, 0, 1, 4 + 7) = 1.5f;
  in.at(0, 0, 1, 0) = 100;  // tells the cells apart by their box
  std::vector<float> out = in.run(*config.make());
  ASSERT_EQ(count_of(out, config, 0), 2.0f);
  for (int k = 0; k < 2; ++k) {
    Detection det = record(out, config, 0, k);
    // With a left distance of 100, cell 1's box begins at (1.5 - 100) * 32 = -3152, while cell 0's
    // begins at 16. The records can therefore arrive in either order.
    bool cell1 = det.bbox[0] < -1000;
    EXPECT_EQ(det.class_id, cell1 ? 7 : 3);
    EXPECT_EQ(det.conf, sigmoid(cell1 ? 1.5f : 2.0f));
  }
}

// The class is chosen on probabilities: a NaN logit never wins, and logits whose probabilities
// round to the same float tie even though one logit is larger.
TEST(YoloLayerDecode, ClassChoiceFollowsTheProbabilitiesNotTheLogits) {
  LayerConfig config = with({32}, false, false);
  HeadInputs in(config, 1);
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  in.at(0, 0, 0, 4 + 0) = kNaN;  // cell 0: NaN before and after the best class
  in.at(0, 0, 0, 4 + 9) = 1.0f;
  in.at(0, 0, 0, 4 + kNumClass - 1) = kNaN;
  // exp(-30) is too small to change 1.0f when added to it, so both sigmoids are exactly 1. The tie
  // goes to class 4, although class 6 has the larger logit.
  in.at(0, 0, 1, 4 + 4) = 30.0f;  // cell 1: both probabilities are 1.0f
  in.at(0, 0, 1, 4 + 6) = 40.0f;
  in.at(0, 0, 1, 0) = 100;
  in.at(0, 0, 2, 4 + kNumClass - 1) = 0.5f;  // cell 2: only the last class is awake
  in.at(0, 0, 2, 0) = 200;
  ASSERT_EQ(sigmoid(30.0f), sigmoid(40.0f));
  std::vector<float> out = in.run(*config.make());
  ASSERT_EQ(count_of(out, config, 0), 3.0f);
  for (int k = 0; k < 3; ++k) {
    Detection det = record(out, config, 0, k);
    // The left distances 0, 100 and 200 put the left edges at 16, -3152 and (2.5 - 200) * 32 =
    // -6320, which these two limits tell apart.
    const int cell = det.bbox[0] < -5000 ? 2 : det.bbox[0] < -1000 ? 1 : 0;
    const int expected_class[] = {9, 4, kNumClass - 1};
    const float expected_conf[] = {sigmoid(1.0f), 1.0f, sigmoid(0.5f)};
    EXPECT_EQ(det.class_id, expected_class[cell]) << "cell " << cell;
    EXPECT_EQ(det.conf, expected_conf[cell]) << "cell " << cell;
  }
}

TEST(YoloLayerDecode, BoxIsCornersInInputPixels) {
  LayerConfig config = with({8}, false, false);
  HeadInputs in(config, 1);
  const int grid_w = config.grid_w(0);
  // The cell's centre is (0.5 * 8, 2.5 * 8) = (4, 20). Distances are in cells, so the box runs
  // from (4 - 4, 20 - 8) = (0, 12) to (4 + 16, 20 + 24) = (20, 44).
  in.pass(0, 0, 2 * grid_w + 0, 5, 0.5f, 1.0f, 2.0f, 3.0f);     // row 2, column 0
  // Centre (92, 60), hence (92 - 10, 60 - 6) = (82, 54) to (92 + 4, 60 + 20) = (96, 80). Four
  // different distances in each box expose swapped sides.
  in.pass(0, 0, 7 * grid_w + 11, 6, 1.25f, 0.75f, 0.5f, 2.5f);  // row 7, column 11
  std::vector<float> out = in.run(*config.make());
  ASSERT_EQ(count_of(out, config, 0), 2.0f);
  for (int k = 0; k < 2; ++k) {
    Detection det = record(out, config, 0, k);
    std::vector<float> box(det.bbox, det.bbox + 4);
    if (det.class_id == 5)
      EXPECT_EQ(box, (std::vector<float>{0.0f, 12.0f, 20.0f, 44.0f}));
    else
      EXPECT_EQ(box, (std::vector<float>{82.0f, 54.0f, 96.0f, 80.0f}));
    EXPECT_EQ(det.conf, sigmoid(4.0f));
  }
}

TEST(YoloLayerDecode, CountsEveryCandidateButWritesOnlyTheCapacity) {
  LayerConfig config = with({8}, false, false);
  HeadInputs in(config, 1);
  // The class depends on the cell, so the loop below can check that a record's box and class come
  // from the same cell.
  for (int cell = 0; cell < 1500; ++cell) in.pass(0, 0, cell, cell % kNumClass);
  std::vector<float> out = in.run(*config.make());
  EXPECT_EQ(count_of(out, config, 0), 1500.0f);
  std::set<int> cells;
  const int grid_w = config.grid_w(0);
  for (int k = 0; k < kMaxNumOutputBbox; ++k) {
    Detection det = record(out, config, 0, k);
    ASSERT_EQ(det.conf, sigmoid(4.0f)) << "record " << k;
    // The default box starts at its cell's corner, so dividing by the stride recovers the cell: a
    // corner at (24, 16) is row 2, column 3, cell 2 * 80 + 3 = 163.
    int cell = int(det.bbox[1] / 8) * grid_w + int(det.bbox[0] / 8);
    EXPECT_EQ(det.class_id, cell % kNumClass);
    cells.insert(cell);
  }
  EXPECT_EQ(cells.size(), size_t(kMaxNumOutputBbox)) << "each record a different cell";
  // No record may come from a cell that was left quiet, and those begin at 1500.
  EXPECT_LT(*cells.rbegin(), 1500);
}

// Beyond the capacity the records go to the most confident candidates, ties to the lower cell
// (scales in input order): the same records on every run, whatever order the threads run in.
struct Crowd {
  const char* what;
  // Logit of each passing cell of scales 0 and 1, by cell.
  std::vector<std::pair<int, float>> scale0, scale1;
  std::set<std::pair<int, int>> kept;  // (scale, cell)
};

Crowd distinct_confidences() {
  Crowd c{"1500 distinct confidences", {}, {}, {}};
  for (int i = 0; i < 1500; ++i) {
    // 7 and 1500 share no factor, so each rank from 0 to 1499 occurs once: cell 1 has rank 7, and
    // cell 215 has 1505 % 1500 = 5.
    const int rank = i * 7 % 1500;  // the cells' confidences in a scattered order
    // Logits run from -2.0 to about 4.0. Even the lowest is above the threshold near -2.197, so
    // the 1500 cells all count as candidates, and ranks 500 to 1499 are the 1000 to keep.
    c.scale0.push_back({i, -2.0f + 0.004f * rank});
    if (rank >= 500) c.kept.insert({0, i});
  }
  return c;
}

Crowd equal_confidences() {
  Crowd c{"2000 equal confidences over two scales", {}, {}, {}};
  for (int i = 0; i < 1200; ++i) c.scale0.push_back({5 * i, 4.0f});
  for (int i = 0; i < 800; ++i) c.scale1.push_back({i, 4.0f});
  // With equal confidences position alone decides. The first 1000 of scale 0's 1200 candidates
  // fill the output, up to cell 4995, and nothing of scale 1 is kept.
  for (int i = 0; i < 1000; ++i) c.kept.insert({0, 5 * i});
  return c;
}

Crowd ties_at_the_edge() {
  Crowd c{"900 confident, then ties in both scales", {}, {}, {}};
  for (int i = 0; i < 900; ++i) {
    c.scale1.push_back({i, 3.0f});
    c.kept.insert({1, i});
  }
  for (int i = 0; i < 300; ++i) c.scale1.push_back({900 + i, 1.0f});
  for (int i = 0; i < 60; ++i) c.scale0.push_back({6000 + i, 1.0f});  // before every cell of scale 1
  // The 900 confident cells leave 100 places for 360 tied candidates. Scale 0 comes first and
  // takes 60, despite its high cell numbers; the remaining 40 go to scale 1's lowest tied cells,
  // 900 to 939.
  for (int i = 0; i < 40; ++i) c.kept.insert({1, 900 + i});
  for (int i = 0; i < 60; ++i) c.kept.insert({0, 6000 + i});
  return c;
}

// The first records, written as the candidates come, are all of scale 0; most of those kept are
// of scale 1, so that the rewrite must find them there.
Crowd confident_in_the_later_scale() {
  Crowd c{"1100 ties in scale 0, 900 more confident in scale 1", {}, {}, {}};
  for (int i = 0; i < 1100; ++i) c.scale0.push_back({i, 1.0f});
  // 900 of the 1000 places go to scale 1, so just the 100 lowest of scale 0's 1100 tied cells
  // stay.
  for (int i = 0; i < 100; ++i) c.kept.insert({0, i});
  for (int i = 0; i < 900; ++i) {
    c.scale1.push_back({i, 3.0f});
    c.kept.insert({1, i});
  }
  return c;
}

TEST(YoloLayerDecode, BeyondTheCapacityKeepsTheMostConfidentCandidates) {
  for (const Crowd& crowd :
       {distinct_confidences(), equal_confidences(), ties_at_the_edge(), confident_in_the_later_scale()}) {
    LayerConfig config = with({8, 16}, false, false);
    HeadInputs in(config, 1);
    for (const auto& [cell, logit] : crowd.scale0) {
      // pass sets the box that identifies the cell later and a logit of 4; the next line replaces
      // that logit with the crowd's own.
      in.pass(0, 0, cell, 1);
      in.at(0, 0, cell, 4 + 1) = logit;
    }
    for (const auto& [cell, logit] : crowd.scale1) {
      in.pass(1, 0, cell, 2);
      in.at(1, 0, cell, 4 + 2) = logit;
    }
    auto plugin = config.make();
    // The same plugin decodes the same input three times, so a selection that depended on thread
    // timing would have a chance to differ between runs.
    for (int run = 0; run < 3; ++run) {
      std::vector<float> out = in.run(*plugin);
      ASSERT_EQ(count_of(out, config, 0), float(crowd.scale0.size() + crowd.scale1.size())) << crowd.what;
      // Compared as a set: the test fixes which candidates are kept, not the order of their
      // records.
      std::set<std::pair<int, int>> kept;
      for (int k = 0; k < kMaxNumOutputBbox; ++k) {
        Detection det = record(out, config, 0, k);
        // Scale 0's cells were given class 1 and scale 1's class 2, so the class tells which
        // stride turns the box back into a cell.
        const int scale = det.class_id - 1;
        ASSERT_TRUE(scale == 0 || scale == 1) << crowd.what << ": record " << k << " of class " << det.class_id;
        const int stride = config.strides[scale];
        kept.insert({scale, int(det.bbox[1] / stride) * config.grid_w(scale) + int(det.bbox[0] / stride)});
      }
      EXPECT_EQ(kept, crowd.kept) << crowd.what << ", run " << run;
    }
  }
}

TEST(YoloLayerDecode, ScalesAreWrittenInInputOrder) {
  LayerConfig config = with({8, 16, 32}, false, false);
  HeadInputs in(config, 1);
  const int per_scale[] = {5, 3, 2};
  for (int s = 0; s < 3; ++s)
    for (int i = 0; i < per_scale[s]; ++i) in.pass(s, 0, 3 * i + 1, s);
  std::vector<float> out = in.run(*config.make());
  ASSERT_EQ(count_of(out, config, 0), 10.0f);
  int k = 0;
  for (int s = 0; s < 3; ++s)
    for (int i = 0; i < per_scale[s]; ++i, ++k) {
      // The class equals the scale, and nothing is asserted about the order of cells within a
      // scale. The default box is one cell wide, so its width has to equal the stride.
      Detection det = record(out, config, 0, k);
      EXPECT_EQ(det.class_id, s) << "record " << k;
      EXPECT_EQ(det.bbox[2] - det.bbox[0], float(config.strides[s])) << "record " << k;
    }
}

TEST(YoloLayerDecode, DetectionNetworksLeaveMaskAndKeypointsAlone) {
  LayerConfig config = with({32}, false, false);
  HeadInputs in(config, 1);
  in.pass(0, 0, 4, 1);
  // Fields that a network does not produce stay unwritten, so a reader of the output must not
  // expect zeros in them.
  std::vector<float> out = in.run(*config.make());
  ASSERT_EQ(count_of(out, config, 0), 1.0f);
  Detection det = record(out, config, 0, 0);
  for (float v : det.mask) EXPECT_EQ(v, kSentinel);
  for (float v : det.keypoints) EXPECT_EQ(v, kSentinel);
}

TEST(YoloLayerDecode, SegmentationCopiesTheMaskCoefficients) {
  LayerConfig config = with({16, 32}, true, false);
  HeadInputs in(config, 1);
  in.pass(1, 0, 9, 4);
  // The coefficients follow the class rows. Fractional and negative values, compared exactly, show
  // that they are copied as they are, without a sigmoid or a scale by the stride.
  for (int k = 0; k < 32; ++k) in.at(1, 0, 9, 4 + kNumClass + k) = 0.37f * k - 5.0f;
  std::vector<float> out = in.run(*config.make());
  ASSERT_EQ(count_of(out, config, 0), 1.0f);
  Detection det = record(out, config, 0, 0);
  EXPECT_EQ(det.class_id, 4);
  for (int k = 0; k < 32; ++k) EXPECT_EQ(det.mask[k], 0.37f * k - 5.0f) << "coefficient " << k;
  for (float v : det.keypoints) EXPECT_EQ(v, kSentinel);
}

TEST(YoloLayerDecode, KeypointsOnTheBoxEdgeStayAndOutsideOnesAreRejected) {
  // Runs with and without mask rows, because the 32 mask rows shift the keypoint rows from row 5
  // to row 37.
  for (bool seg : {false, true}) {
    LayerConfig config = with({8}, seg, true, 1);
    HeadInputs in(config, 1);
    const int grid_w = config.grid_w(0);
    const int cell = 5 * grid_w + 5;  // box (32, 32) to (56, 56)
    in.pass(0, 0, cell, 0, 1.5f, 1.5f, 1.5f, 1.5f);
    const int first = 4 + 1 + (seg ? 32 : 0);
    // A keypoint's position is stride * (2 * v + column or row). At column 5, vx = 1.0 gives 8 *
    // (2 + 5) = 56, the right edge exactly, while 1.001 gives about 56.016 and falls outside.
    auto point = [&](int k, float vx, float vy, float logit) {
      in.at(0, 0, cell, first + 3 * k) = vx;
      in.at(0, 0, cell, first + 3 * k + 1) = vy;
      in.at(0, 0, cell, first + 3 * k + 2) = logit;
    };
    point(0, 1.0f, -0.5f, 2.0f);    // (56, 32): the top-right corner, kept
    point(1, -0.5f, 1.0f, -3.0f);   // (32, 56): the bottom-left corner, kept whatever the score
    point(2, 1.001f, 0.0f, 2.0f);   // just right of the box
    point(3, 0.0f, -0.501f, 2.0f);  // just above the box
    std::vector<float> out = in.run(*config.make());
    ASSERT_EQ(count_of(out, config, 0), 1.0f);
    Detection det = record(out, config, 0, 0);
    EXPECT_EQ(std::vector<float>(det.bbox, det.bbox + 4), (std::vector<float>{32, 32, 56, 56}));
    auto kp = [&](int k) { return std::vector<float>(det.keypoints + 3 * k, det.keypoints + 3 * k + 3); };
    EXPECT_EQ(kp(0), (std::vector<float>{56, 32, sigmoid(2.0f)})) << "seg " << seg;
    EXPECT_EQ(kp(1), (std::vector<float>{32, 56, sigmoid(-3.0f)})) << "seg " << seg;
    // A rejected keypoint has its score replaced as well as its position, so a reader can
    // recognise it by any of the three values.
    EXPECT_EQ(kp(2), (std::vector<float>{-1, -1, -1})) << "seg " << seg;
    EXPECT_EQ(kp(3), (std::vector<float>{-1, -1, -1})) << "seg " << seg;
    // Rows left at zero are a valid keypoint: 8 * (0 + 5) = 40 on both axes, inside the box, with
    // a score of sigmoid(0) = 0.5.
    for (int k = 4; k < kNumberOfPoints; ++k)
      EXPECT_EQ(kp(k), (std::vector<float>{40, 40, 0.5f})) << "point " << k << ", seg " << seg;
    if (!seg) {
      for (float v : det.mask) EXPECT_EQ(v, kSentinel);
    }
  }
}

TEST(YoloLayerDecode, KeypointThresholdRejectsLowScores) {
  LayerConfig config = with({8}, false, true, 1);
  config.kpt_thresh = 0.6f;
  HeadInputs in(config, 1);
  // The box runs from -8 to 16 on both axes and the keypoints lie at (0, 0), well inside, so a
  // rejection here can come only from the score.
  in.pass(0, 0, 0, 0, 1.5f, 1.5f, 1.5f, 1.5f);
  const int first = 5;
  in.at(0, 0, 0, first + 2) = 1.0f;  // point 0 scores 0.73; the others sigmoid(0) = 0.5
  std::vector<float> out = in.run(*config.make());
  ASSERT_EQ(count_of(out, config, 0), 1.0f);
  Detection det = record(out, config, 0, 0);
  EXPECT_EQ(det.keypoints[2], sigmoid(1.0f));
  EXPECT_EQ(det.keypoints[0], 0.0f) << "x = 8 * (2 * 0 + 0)";
  for (int k = 1; k < kNumberOfPoints; ++k) EXPECT_EQ(det.keypoints[3 * k + 2], -1.0f) << "point " << k;
}

TEST(YoloLayerDecode, BatchOfTwoDecodesEachImageIntoItsOwnSlot) {
  LayerConfig config = with({16, 32}, false, false);
  HeadInputs in(config, 2);
  in.pass(0, 0, 10, 1);
  in.pass(1, 1, 3, 2);
  in.pass(0, 1, 20, 3);
  std::vector<float> out = in.run(*config.make());
  ASSERT_EQ(count_of(out, config, 0), 1.0f);
  // The second slot begins right after the first one's full capacity, however few records the
  // first image has.
  ASSERT_EQ(out[89001], 2.0f) << "the second image's count";
  EXPECT_EQ(record(out, config, 0, 0).class_id, 1);
  // Image 1, scale 16 first: cell 20 is row 0, column 20; then scale 32, cell 3.
  Detection first = record(out, config, 1, 0), second = record(out, config, 1, 1);
  EXPECT_EQ(first.class_id, 3);
  EXPECT_EQ(first.bbox[0], 20 * 16.0f);
  EXPECT_EQ(second.class_id, 2);
  EXPECT_EQ(second.bbox[0], 3 * 32.0f);
}

TEST(YoloLayerDecode, P6LowersTheBlockSizeOnceAndKeepsDecoding) {
  LayerConfig config = with({8, 16, 32, 64}, false, false);
  auto plugin = config.make();
  HeadInputs in(config, 1);
  for (int s = 0; s < 4; ++s) {
    in.pass(s, 0, 0, s);
    // Two candidates per scale, both of the scale's class, so record k must have class k / 2.
    in.pass(s, 0, config.cells(s) - 1, s);  // the last cell of each scale needs the last block
  }
  for (int call = 0; call < 2; ++call) {
    std::vector<float> out = in.run(*plugin);
    // The first call lowers the count from 256 to 100, the cells of the stride-64 grid. The second
    // call must leave it there.
    EXPECT_EQ(thread_count_of(*plugin), 100) << "call " << call;
    ASSERT_EQ(count_of(out, config, 0), 8.0f) << "counts restart at every call";
    for (int k = 0; k < 8; ++k) EXPECT_EQ(record(out, config, 0, k).class_id, k / 2) << "call " << call;
  }
}

// The call operator is a template, so this one type serves as the deleter for each interface that
// Owned wraps.
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    delete p;
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

// ---- Insertion into a network ---------------------------------------------------------------

struct Network {
  RecordingLogger logger;
  Owned<IBuilder> builder{createInferBuilder(logger)};
  Owned<INetworkDefinition> definition{builder->createNetworkV2(0)};

  // A (channels, side, side) feature map through a layer of the kind the builders hand over.
  IElementWiseLayer* feature_map(const char* name, int side) {
    // Adding the input to itself keeps its shape, so the layer's output has the height that
    // calculateStrides reads.
    ITensor* in = definition->addInput(name, DataType::kFLOAT, Dims3(16, side, side));
    return definition->addElementWise(*in, *in, ElementWiseOperation::kSUM);
  }
  IConcatenationLayer* head(const char* name, int values, int cells) {
    // Concatenating a single input leaves the shape alone; it is there to obtain the
    // IConcatenationLayer that addYoLoLayer takes.
    ITensor* parts[] = {definition->addInput(name, DataType::kFLOAT, Dims2(values, cells))};
    return definition->addConcatenation(parts, 1);
  }
};

TEST(YoloLayerInsertion, StridesComeFromFeatureMapHeights) {
  Network net;
  IElementWiseLayer* layers[] = {net.feature_map("p3", 80), net.feature_map("p4", 40), net.feature_map("p5", 20),
                                 net.feature_map("p6", 10)};
  int strides[4] = {0, 0, 0, 0};
  // Each stride is the input height over the map's height: 640 / 80 = 8, down to 640 / 10 = 64.
  calculateStrides(layers, 4, kInputH, strides);
  EXPECT_EQ(std::vector<int>(strides, strides + 4), (std::vector<int>{8, 16, 32, 64}));
}

TEST(YoloLayerInsertion, AddsTheLayerWithTheLibrarysConstants) {
  for (bool seg : {false, true}) {
    Network net;
    const int values = 4 + kNumClass + (seg ? 32 : 0);
    std::vector<IConcatenationLayer*> dets = {net.head("h8", values, 80 * 80), net.head("h16", values, 40 * 40),
                                              net.head("h32", values, 20 * 20)};
    const int strides[] = {8, 16, 32};
    IPluginV2Layer* layer = addYoLoLayer(net.definition.get(), dets, strides, 3, seg, false);
    ASSERT_NE(layer, nullptr) << net.logger.joinedErrors();
    ASSERT_EQ(layer->getNbInputs(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(layer->getInput(i), dets[i]->getOutput(0)) << "input " << i;
    // The output size is the same with and without masks, since a record reserves room for both
    // mask and keypoints.
    EXPECT_EQ(layer->getOutput(0)->getDimensions().d[0], 89001);
    std::vector<char> bytes = serialized(layer->getPlugin());
    ASSERT_EQ(bytes.size(), 46u);
    EXPECT_EQ(field_at<int32_t>(bytes, 0), kNumClass);
    EXPECT_EQ(field_at<int32_t>(bytes, 4), kNumberOfPoints);
    EXPECT_EQ(field_at<float>(bytes, 8), 0.0f);
    EXPECT_EQ(field_at<int32_t>(bytes, 16), kInputW);
    EXPECT_EQ(field_at<int32_t>(bytes, 20), kInputH);
    EXPECT_EQ(field_at<int32_t>(bytes, 24), kMaxNumOutputBbox);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(field_at<int32_t>(bytes, 32 + 4 * i), strides[i]);
    EXPECT_EQ(field_at<uint8_t>(bytes, 44), seg ? 1 : 0);
    EXPECT_EQ(field_at<uint8_t>(bytes, 45), 0);
    layer->getPlugin().destroy();
  }
}

// Builds its whole network inside one function, so that EXPECT_EXIT can take it as a single
// statement and run it in the child process.
void add_layer_with_two_heads_and_three_strides() {
  Network net;
  std::vector<IConcatenationLayer*> dets = {net.head("h8", 84, 6400), net.head("h16", 84, 1600)};
  const int strides[] = {8, 16, 32};
  addYoLoLayer(net.definition.get(), dets, strides, 3, false, false);
}

TEST(YoloLayerInsertionDeathTest, NeedsOneHeadTensorPerStride) {
  EXPECT_EXIT(add_layer_with_two_heads_and_three_strides(), ::testing::ExitedWithCode(1),
              "2 head tensors for 3 strides");
}

// ---- A plan holding the output layer ------------------------------------------------------------

// One stride-32 head tensor, joined from two network inputs (box rows, class rows) as the head of a
// real network is, feeding the output layer.
Owned<IHostMemory> build_single_scale_plan(RecordingLogger& logger) {
  Owned<IBuilder> builder(createInferBuilder(logger));
  Owned<IBuilderConfig> config(builder->createBuilderConfig());
  Owned<INetworkDefinition> network(builder->createNetworkV2(0));
  const int cells = (kInputH / 32) * (kInputW / 32);
  ITensor* parts[] = {network->addInput("boxes", DataType::kFLOAT, Dims2(4, cells)),
                      network->addInput("classes", DataType::kFLOAT, Dims2(kNumClass, cells))};
  IConcatenationLayer* det = network->addConcatenation(parts, 2);
  const int strides[] = {32};
  IPluginV2Layer* yolo = addYoLoLayer(network.get(), {det}, strides, 1, false, false);
  // The name has to be in place when the plan is built, because the loaded engine is later
  // searched for this binding by name.
  yolo->getOutput(0)->setName(kOutputTensorName);
  network->markOutput(*yolo->getOutput(0));
  // Fetched while the layer still exists. The layer goes away with the network, which is released
  // first, and the plugin object is destroyed after it.
  IPluginV2* plugin = &yolo->getPlugin();
  builder->setMaxBatchSize(kBatchSize);
  config->setMaxWorkspaceSize(16 << 20);
  Owned<IHostMemory> plan(builder->buildSerializedNetwork(*network, *config));
  network.reset();
  plugin->destroy();
  return plan;
}

TEST(YoloLayerPlan, LoadsThroughTheRegistryAndDecodes) {
  RecordingLogger logger;
  Owned<IHostMemory> plan = build_single_scale_plan(logger);
  ASSERT_TRUE(plan) << logger.joinedErrors();
  Owned<IRuntime> runtime(createInferRuntime(logger));
  Owned<ICudaEngine> engine(runtime->deserializeCudaEngine(plan->data(), plan->size()));
  ASSERT_TRUE(engine) << logger.joinedErrors();
  // Two inputs and one output. The order of the bindings array further down relies on the inputs
  // coming first, in the order they were added, and the output at index 2.
  ASSERT_EQ(engine->getNbBindings(), 3);
  const int output_index = engine->getBindingIndex(kOutputTensorName);
  ASSERT_EQ(output_index, 2);
  EXPECT_EQ(engine->getBindingDimensions(output_index).d[0], 89001);

  LayerConfig config = with({32}, false, false);
  HeadInputs in(config, 1);
  // The centre is (48, 48), and distances of 16 and 48 pixels give the box (32, 32) to (96, 96).
  in.pass(0, 0, 21, 9, 0.5f, 0.5f, 1.5f, 1.5f);  // row 1, column 1
  const int cells = config.cells(0);
  // The plan takes box rows and class rows as separate inputs, so the joined host tensor is split
  // at row 4, each part keeping its layout of one row after another.
  std::vector<float> boxes(4 * size_t(cells)), classes(size_t(kNumClass) * cells);
  for (int cell = 0; cell < cells; ++cell) {
    for (int row = 0; row < 4; ++row) boxes[size_t(row) * cells + cell] = in.at(0, 0, cell, row);
    for (int c = 0; c < kNumClass; ++c) classes[size_t(c) * cells + cell] = in.at(0, 0, cell, 4 + c);
  }
  DeviceArray<float> box_input(boxes), class_input(classes);
  // Room for one image's slot, which matches the batch of 1 passed to enqueue below, whatever
  // batch size the plan was built for.
  DeviceArray<float> output(size_t(config.output_elem()));
  output.fill(kSentinel);
  Owned<IExecutionContext> context(engine->createExecutionContext());
  ASSERT_TRUE(context);
  TestStream stream;
  void* bindings[] = {box_input.get(), class_input.get(), output.get()};
  ASSERT_TRUE(context->enqueue(1, bindings, stream.get(), nullptr)) << logger.joinedErrors();
  stream.synchronize();
  std::vector<float> out = output.read();
  ASSERT_EQ(count_of(out, config, 0), 1.0f);
  Detection det = record(out, config, 0, 0);
  EXPECT_EQ(det.class_id, 9);
  EXPECT_EQ(std::vector<float>(det.bbox, det.bbox + 4), (std::vector<float>{32, 32, 96, 96}));
}

TEST(YoloLayerPlan, NeedsTheRegisteredCreator) {
  RecordingLogger logger;
  Owned<IHostMemory> plan = build_single_scale_plan(logger);
  ASSERT_TRUE(plan) << logger.joinedErrors();
  // Keep this reference: once the creator is deregistered it can no longer be looked up, and it is
  // needed again to restore the registry.
  IPluginCreator& creator = registered_creator();
  ASSERT_TRUE(getPluginRegistry()->deregisterCreator(creator));
  Owned<IRuntime> runtime(createInferRuntime(logger));
  Owned<ICudaEngine> engine(runtime->deserializeCudaEngine(plan->data(), plan->size()));
  // An EXPECT, so that a failure still lets the next line put the creator back. Leaving the test
  // here would break later tests that look it up.
  EXPECT_FALSE(engine) << "a plan with the output layer loaded without its creator";
  ASSERT_TRUE(getPluginRegistry()->registerCreator(creator, ""));
  // The same plan and runtime now succeed, which ties the earlier failure to the missing creator
  // and not to the plan.
  engine.reset(runtime->deserializeCudaEngine(plan->data(), plan->size()));
  EXPECT_TRUE(engine) << logger.joinedErrors();
}

}  // namespace
