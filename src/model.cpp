#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <vector>

#include "bf16_build.h"
#include "check.h"
#include "config.h"
#include "frontend_utils.h"

using namespace nvinfer1;

int get_width(int x, float gw, int max_channels, int divisor) {
  const float groups = std::ceil(static_cast<float>(x) * gw / static_cast<float>(divisor));
  const int width = static_cast<int>(groups) * divisor;
  return width < max_channels ? width : max_channels;
}

int get_depth(int x, float gd) {
  if (x == 1) return 1;
  const float product = static_cast<float>(x) * gd;
  const int whole = static_cast<int>(product);
  int r = static_cast<int>(std::round(product));
  // Ties go to the even neighbour.
  if (product - static_cast<float>(whole) == 0.5f && whole % 2 == 0) --r;
  return std::max(r, 1);
}

namespace {

// The classifier's channel cap, whatever the size's.
constexpr int kClsMaxChannels = 1280;

struct Scaling {
  float gd;
  float gw;
  int max_channels;
  int w(int x) const { return get_width(x, gw, max_channels, 8); }
  int d(int x) const { return get_depth(x, gd); }
};

// Appends the layers model.0, model.1, ... in order. Each takes the previous layer's output and,
// where it has weights, reads them under its own index.
class Layers {
 public:
  Layers(INetworkDefinition* network, WeightMap& weightMap, ITensor& data, const Scaling& scaling)
      : network(network), weightMap(weightMap), s(scaling), data_(data) {
    const Dims input = data.getDimensions();
    input_h = input.d[1];
    input_w = input.d[2];
  }

  INetworkDefinition* const network;
  WeightMap& weightMap;
  const Scaling s;
  int input_h;
  int input_w;

  // Output of model.i.
  ITensor& operator[](int i) const { return *layers_.at(i)->getOutput(0); }
  // model.i, one of the blocks that end in SiLU.
  IElementWiseLayer* block(int i) const {
    KORVANE_CHECK_MSG(blocks_.at(i), ("model." + std::to_string(i) + " is not a convolution block").c_str());
    return blocks_[i];
  }

  // 3x3 block of stride 2: halves height and width.
  void down(int c) { add(convBnSiLU(network, weightMap, previous(), c, 3, 2, 1, name())); }
  void c2f(int c, int n, bool shortcut) { add(C2F(network, weightMap, previous(), c, c, n, shortcut, 0.5f, name())); }
  void c2(int c, int n, bool shortcut) { add(C2(network, weightMap, previous(), c, c, n, shortcut, 0.5f, name())); }
  void sppf(int c) { add(SPPF(network, weightMap, previous(), c, c, 5, name())); }

  // Nearest-neighbour upsampling by 2 in height and width.
  void upsample() {
    IResizeLayer* resize = network->addResize(previous());
    KORVANE_CHECK_MSG(resize, ("upsample" + std::to_string(layers_.size())).c_str());
    resize->setName(name().c_str());
    resize->setResizeMode(ResizeMode::kNEAREST);
    const float scales[] = {1.0f, 2.0f, 2.0f};
    resize->setScales(scales, 3);
    add(resize);
  }
  // The previous output, then that of model.other, along the channels.
  void concat(int other) {
    ITensor* inputs[] = {&previous(), &(*this)[other]};
    IConcatenationLayer* cat = network->addConcatenation(inputs, 2);
    KORVANE_CHECK_MSG(cat, ("concat" + std::to_string(layers_.size())).c_str());
    cat->setName(name().c_str());
    add(cat);
  }

  // Neck steps: upsample and join a finer map, or halve (keeping the width) and join a coarser one;
  // then a cross-stage block of width c.
  void topDown(int lateral, int c, bool serial) {
    upsample();
    concat(lateral);
    csp(c, serial);
  }
  void bottomUp(int downWidth, int lateral, int c, bool serial) {
    down(downWidth);
    concat(lateral);
    csp(c, serial);
  }

 private:
  void csp(int c, bool serial) {
    if (serial) {
      c2(c, s.d(3), false);
    } else {
      c2f(c, s.d(3), false);
    }
  }
  ITensor& previous() const { return layers_.empty() ? data_ : (*this)[static_cast<int>(layers_.size()) - 1]; }
  std::string name() const { return "model." + std::to_string(layers_.size()); }
  void add(ILayer* layer) {
    layers_.push_back(layer);
    blocks_.push_back(nullptr);
  }
  void add(IElementWiseLayer* block) {
    layers_.push_back(block);
    blocks_.push_back(block);
  }

  ITensor& data_;
  std::vector<ILayer*> layers_;
  std::vector<IElementWiseLayer*> blocks_;
};

// A layer whose weights do not fit its inputs has no output dimensions; the engine's build names
// it. Definition goes on where it can, so that the build is what reports the fault.
bool hasShape(const ILayer& layer) { return layer.getOutput(0)->getDimensions().nbDims >= 0; }

// model.0 ... model.6, shared by every network: strides 2 to 16.
void stem(Layers& m) {
  const Scaling& s = m.s;
  m.down(s.w(64));
  m.down(s.w(128));
  m.c2f(s.w(128), s.d(3), true);
  m.down(s.w(256));
  m.c2f(s.w(256), s.d(6), true);
  m.down(s.w(512));
  m.c2f(s.w(512), s.d(6), true);
}

// model.0 ... model.9 of the three-scale and stride-4 networks, ending in the pyramid pooling.
void backbone(Layers& m) {
  stem(m);
  m.down(m.s.w(1024));
  m.c2f(m.s.w(1024), m.s.d(3), true);
  m.sppf(m.s.w(1024));
}

// model.0 ... model.21; heads on 15, 18 and 21 (strides 8, 16, 32).
void threeScaleBody(Layers& m) {
  const Scaling& s = m.s;
  backbone(m);
  m.topDown(6, s.w(512), false);              // 10-12
  m.topDown(4, s.w(256), false);              // 13-15
  m.bottomUp(s.w(256), 12, s.w(512), false);  // 16-18
  m.bottomUp(s.w(512), 9, s.w(1024), false);  // 19-21
}

// model.0 ... model.29; heads on 20, 23, 26 and 29 (strides 8 to 64). The neck uses C2.
void strideSixtyFourBody(Layers& m) {
  const Scaling& s = m.s;
  stem(m);
  m.down(s.w(768));
  m.c2f(s.w(768), s.d(3), true);
  m.down(s.w(1024));
  m.c2f(s.w(1024), s.d(3), true);
  m.sppf(s.w(1024));                          // 11
  m.topDown(8, s.w(768), true);               // 12-14
  m.topDown(6, s.w(512), true);               // 15-17
  m.topDown(4, s.w(256), true);               // 18-20
  m.bottomUp(s.w(256), 17, s.w(512), true);   // 21-23
  m.bottomUp(s.w(512), 14, s.w(768), true);   // 24-26
  m.bottomUp(s.w(768), 11, s.w(1024), true);  // 27-29
}

// model.0 ... model.27; heads on 18, 21, 24 and 27 (strides 4 to 32).
void strideFourBody(Layers& m) {
  const Scaling& s = m.s;
  backbone(m);
  m.topDown(6, s.w(512), false);              // 10-12
  m.topDown(4, s.w(256), false);              // 13-15
  m.topDown(2, s.w(128), false);              // 16-18
  m.bottomUp(s.w(128), 15, s.w(256), false);  // 19-21
  m.bottomUp(s.w(256), 12, s.w(512), false);  // 22-24
  m.bottomUp(s.w(512), 9, s.w(1024), false);  // 25-27
}

// The detection head: per scale a box branch and a class branch, decoded for the output layer.
struct Head {
  int index;                      // model index of the head
  std::vector<int> sources;       // layer feeding each scale, finest first
  std::vector<int> strideLayers;  // layer whose output height gives each scale's stride
  int boxWidth;
  int classWidth;
  int numClass;
  int keypoints = 0;
};

// Head widths of the networks with strides from 8: from w(256) and the class count.
Head standardHead(int index, std::vector<int> sources, std::vector<int> strideLayers, const Scaling& s, int numClass) {
  const int boxWidth = s.gw == 1.25f ? 80 : 64;
  const int classWidth = s.gw == 0.25f ? std::max(64, std::min(numClass, 100)) : s.w(256);
  return {index, std::move(sources), std::move(strideLayers), boxWidth, classWidth, numClass};
}

// The bias of a layer that has one. Without it the layer would still be valid and compute the wrong
// thing, so a bias the file lacks ends the build; a missing kernel instead makes a layer that the
// engine refuses, and the build reports it.
Weights bias(const WeightMap& weightMap, const std::string& name) {
  const auto it = weightMap.find(name);
  KORVANE_CHECK_MSG(it != weightMap.end() && it->second.count > 0,
                    ("the weights file holds no " + name + ", the bias of its layer").c_str());
  return it->second;
}

// The number of values of a weight that gives a count of the model (classes, keypoints).
int countOf(const WeightMap& weightMap, const std::string& name, const std::string& network, const char* what) {
  const auto it = weightMap.find(name);
  KORVANE_CHECK_MSG(it != weightMap.end() && it->second.count > 0,
                    (network + " network: the weights file holds no " + name + ", which gives the " + what).c_str());
  return static_cast<int>(it->second.count);
}

// The class count that a model was trained with: the maps of its scale-0 class convolution.
int headClassCount(const WeightMap& weightMap, int headIndex, const std::string& network) {
  return countOf(weightMap, "model." + std::to_string(headIndex) + ".cv3.0.2.bias", network, "class count");
}

// The keypoints of a pose model: the maps of its scale-0 keypoint convolution, three per point.
int poseKeypointCount(const WeightMap& weightMap, int headIndex) {
  const std::string name = "model." + std::to_string(headIndex) + ".cv4.0.2.bias";
  const int values = countOf(weightMap, name, "pose", "keypoint count");
  KORVANE_CHECK_MSG(values % 3 == 0 && values / 3 <= kNumberOfPoints,
                    ("pose network: " + name + " holds " + std::to_string(values) +
                     " values; expected 3 per keypoint (x, y, score) for at most " + std::to_string(kNumberOfPoints) +
                     " keypoints, what a Detection record holds")
                        .c_str());
  return values / 3;
}

// Two 3x3 blocks of the given width and a biased 1x1 convolution to `maps` outputs.
IConvolutionLayer* headBranch(Layers& m, ITensor& input, const std::string& lname, int width, int maps) {
  IElementWiseLayer* c0 = convBnSiLU(m.network, m.weightMap, input, width, 3, 1, 1, lname + ".0");
  IElementWiseLayer* c1 = convBnSiLU(m.network, m.weightMap, *c0->getOutput(0), width, 3, 1, 1, lname + ".1");
  IConvolutionLayer* c2 = m.network->addConvolutionNd(
      *c1->getOutput(0), maps, DimsHW{1, 1}, m.weightMap[lname + ".2.weight"], bias(m.weightMap, lname + ".2.bias"));
  c2->setName((lname + ".2").c_str());
  c2->setStrideNd(DimsHW{1, 1});
  c2->setPaddingNd(DimsHW{0, 0});
  return c2;
}

// Extra rows that a task appends to a scale's output-layer input, after the class logits.
using ExtraBranch = std::function<ITensor*(int scale, int grid)>;

// Builds the head, inserts the output layer and marks its output.
void detectHead(Layers& m, const Head& head, bool is_segmentation, bool is_pose, const ExtraBranch& extra) {
  INetworkDefinition* network = m.network;
  const std::string prefix = "model." + std::to_string(head.index);
  const int scales = static_cast<int>(head.sources.size());

  std::vector<IConcatenationLayer*> raw;
  for (int i = 0; i < scales; ++i) {
    ITensor& source = m[head.sources[i]];
    const std::string digit = std::to_string(i);
    ITensor* branches[] = {
        headBranch(m, source, prefix + ".cv2." + digit, head.boxWidth, 64)->getOutput(0),
        headBranch(m, source, prefix + ".cv3." + digit, head.classWidth, head.numClass)->getOutput(0)};
    raw.push_back(network->addConcatenation(branches, 2));
    raw.back()->setName((prefix + ".cat." + digit).c_str());
  }

  std::vector<IElementWiseLayer*> convLayers;
  for (int l : head.strideLayers) {
    convLayers.push_back(m.block(l));
    // Shapes lost to a weight that does not fit its layer give no strides; the build then
    // reports that layer, which comes first.
    if (!hasShape(*convLayers.back())) return;
  }
  int strides[4];
  calculateStrides(convLayers.data(), scales, m.input_h, strides);

  std::vector<IConcatenationLayer*> dets;
  for (int i = 0; i < scales; ++i) {
    const std::string digit = std::to_string(i);
    const int grid = (m.input_h / strides[i]) * (m.input_w / strides[i]);
    IShuffleLayer* rows = network->addShuffle(*raw[i]->getOutput(0));
    rows->setName((prefix + ".rows." + digit).c_str());
    rows->setReshapeDimensions(Dims2{64 + head.numClass, grid});
    ISliceLayer* box = network->addSlice(*rows->getOutput(0), Dims2{0, 0}, Dims2{64, grid}, Dims2{1, 1});
    box->setName((prefix + ".box." + digit).c_str());
    ISliceLayer* cls = network->addSlice(*rows->getOutput(0), Dims2{64, 0}, Dims2{head.numClass, grid}, Dims2{1, 1});
    cls->setName((prefix + ".cls." + digit).c_str());
    IShuffleLayer* dfl = DFL(network, m.weightMap, *box->getOutput(0), 4, grid, 1, 1, 0, prefix + ".dfl.conv.weight");

    std::vector<ITensor*> parts = {dfl->getOutput(0), cls->getOutput(0)};
    if (extra) parts.push_back(extra(i, grid));
    dets.push_back(network->addConcatenation(parts.data(), static_cast<int>(parts.size())));
    dets.back()->setName((prefix + ".out." + digit).c_str());
  }

  // Networks without keypoints keep the layer's default count, which it does not read.
  IPluginV2Layer* yolo = addYoLoLayer(network, dets, strides, scales, is_segmentation, is_pose, head.numClass,
                                      is_pose ? head.keypoints : kNumberOfPoints, m.input_w, m.input_h);
  yolo->setName((prefix + ".decode").c_str());
  yolo->getOutput(0)->setName(kOutputTensorName);
  network->markOutput(*yolo->getOutput(0));
}

// The mask-coefficient ("seg") or keypoint ("pose") branch of one scale, as rows of grid cells.
IShuffleLayer* cv4_conv_combined(INetworkDefinition* network, WeightMap& weightMap, ITensor& input, std::string lname,
                                 int grid_shape, float gw, std::string algo_type, int keypoints) {
  int mid_channle = 0;
  int output_channel = 0;
  if (algo_type == "seg") {
    const float widths[][2] = {{0.25f, 32}, {0.5f, 32}, {0.75f, 48}, {1.0f, 64}, {1.25f, 80}};
    for (const auto& row : widths) {
      if (gw == row[0]) {
        mid_channle = static_cast<int>(row[1]);
        break;
      }
    }
    output_channel = 32;
  } else if (algo_type == "pose") {
    // Not derived from gw: the file knows how wide the branch was trained.
    const std::string bn_weight_key = lname + ".0.bn.weight";
    const auto it = weightMap.find(bn_weight_key);
    KORVANE_CHECK_MSG(
        it != weightMap.end() && it->second.count > 0,
        ("pose keypoint branch " + lname + ": the weights file holds no " + bn_weight_key + ", which gives its width")
            .c_str());
    mid_channle = static_cast<int>(it->second.count);
    output_channel = keypoints * 3;
  }

  IElementWiseLayer* cv0 = convBnSiLU(network, weightMap, input, mid_channle, 3, 1, 1, lname + ".0");
  IElementWiseLayer* cv1 = convBnSiLU(network, weightMap, *cv0->getOutput(0), mid_channle, 3, 1, 1, lname + ".1");
  IConvolutionLayer* cv2 =
      network->addConvolutionNd(*cv1->getOutput(0), output_channel, DimsHW{1, 1}, weightMap[lname + ".2.weight"],
                                bias(weightMap, lname + ".2.bias"));
  cv2->setName((lname + ".2").c_str());
  cv2->setStrideNd(DimsHW{1, 1});
  IShuffleLayer* cv2_shuffle = network->addShuffle(*cv2->getOutput(0));
  cv2_shuffle->setName((lname + ".rows").c_str());
  cv2_shuffle->setReshapeDimensions(Dims2{output_channel, grid_shape});
  return cv2_shuffle;
}

// The 32 prototype masks at a quarter of the input resolution.
IElementWiseLayer* Proto(INetworkDefinition* network, WeightMap& weightMap, ITensor& input, std::string lname, float gw,
                         int max_channels) {
  const int mid_channel = get_width(256, gw, max_channels, 8);
  IElementWiseLayer* cv1 = convBnSiLU(network, weightMap, input, mid_channel, 3, 1, 1, lname + ".cv1");
  IDeconvolutionLayer* convTranpsose =
      network->addDeconvolutionNd(*cv1->getOutput(0), mid_channel, DimsHW{2, 2}, weightMap[lname + ".upsample.weight"],
                                  bias(weightMap, lname + ".upsample.bias"));
  KORVANE_CHECK(convTranpsose);
  convTranpsose->setName((lname + ".upsample").c_str());
  convTranpsose->setStrideNd(DimsHW{2, 2});
  IElementWiseLayer* cv2 =
      convBnSiLU(network, weightMap, *convTranpsose->getOutput(0), mid_channel, 3, 1, 1, lname + ".cv2");
  return convBnSiLU(network, weightMap, *cv2->getOutput(0), 32, 1, 1, 0, lname + ".cv3");
}

ExtraBranch taskBranch(Layers& m, const Head& head, const char* algo_type) {
  return [&m, &head, algo_type](int scale, int grid) {
    const std::string lname = "model." + std::to_string(head.index) + ".cv4." + std::to_string(scale);
    return cv4_conv_combined(m.network, m.weightMap, m[head.sources[scale]], lname, grid, m.s.gw, algo_type,
                             head.keypoints)
        ->getOutput(0);
  };
}

// Backbone without the pyramid pooling, a 1280-wide 1x1 block, global average pooling and a fully
// connected layer to the class scores, as many as the layer's weights give, which it returns.
int classifier(Layers& m) {
  const int classes = countOf(m.weightMap, "model.9.linear.bias", "classification", "class count");
  stem(m);
  m.down(m.s.w(1024));
  m.c2f(m.s.w(1024), m.s.d(3), true);

  // Padding 0: a padded 1x1 convolution would pool a border that holds only the batch-norm shift.
  IElementWiseLayer* conv_class = convBnSiLU(m.network, m.weightMap, m[8], 1280, 1, 1, 0, "model.9.conv");
  if (!hasShape(*conv_class)) return classes;  // the build reports the layer whose weights do not fit
  const Dims dims = conv_class->getOutput(0)->getDimensions();
  KORVANE_CHECK(dims.nbDims == 3);
  IPoolingLayer* pool2 =
      m.network->addPoolingNd(*conv_class->getOutput(0), PoolingType::kAVERAGE, DimsHW{dims.d[1], dims.d[2]});
  KORVANE_CHECK(pool2);
  pool2->setName("model.9.pool");
  IFullyConnectedLayer* yolo = m.network->addFullyConnected(
      *pool2->getOutput(0), classes, m.weightMap["model.9.linear.weight"], bias(m.weightMap, "model.9.linear.bias"));
  KORVANE_CHECK(yolo);
  yolo->setName("model.9.linear");
  yolo->getOutput(0)->setName(kOutputTensorName);
  m.network->markOutput(*yolo->getOutput(0));
  return classes;
}

}  // namespace

namespace {

struct NetworkKind {
  const char* task;
  int is_p;  // the extra scale: 6, 2 or 0
  int largest_stride;
};

NetworkKind kindOf(Yolov8Network kind) {
  switch (kind) {
    case Yolov8Network::kDet:
      return {"det", 0, 32};
    case Yolov8Network::kDetP6:
      return {"det", 6, 64};
    case Yolov8Network::kDetP2:
      return {"det", 2, 32};
    case Yolov8Network::kCls:
      return {"cls", 0, 32};
    case Yolov8Network::kSeg:
      return {"seg", 0, 32};
    case Yolov8Network::kPose:
      return {"pose", 0, 32};
    case Yolov8Network::kPoseP6:
      return {"pose", 6, 64};
  }
  return {"det", 0, 32};
}

// The input of the network: the options' size, or the task's default.
Dims3 inputDims(Yolov8Network kind, const korvane::BuildOptions& options) {
  const bool cls = kind == Yolov8Network::kCls;
  const int w = options.input_w ? options.input_w : cls ? kClsInputW : kInputW;
  const int h = options.input_h ? options.input_h : cls ? kClsInputH : kInputH;
  const int stride = kindOf(kind).largest_stride;
  KORVANE_CHECK_MSG(
      w > 0 && h > 0 && w % stride == 0 && h % stride == 0,
      ("input size " + std::to_string(w) + " x " + std::to_string(h) + ": both sides must be positive multiples of " +
       std::to_string(stride) + ", the network's largest stride")
          .c_str());
  return Dims3{3, h, w};
}

}  // namespace

korvane::PlanInfo defineYolov8Network(Yolov8Network kind, INetworkDefinition* network, WeightMap& weightMap,
                                      DataType dt, float gd, float gw, int max_channels,
                                      const korvane::BuildOptions& options) {
  const bool cls = kind == Yolov8Network::kCls;
  ITensor* data = network->addInput(kInputTensorName, dt, inputDims(kind, options));
  KORVANE_CHECK(data);
  Layers m(network, weightMap, *data, Scaling{gd, gw, cls ? kClsMaxChannels : max_channels});
  const Scaling& s = m.s;
  korvane::PlanInfo info;
  info.task = kindOf(kind).task;
  info.input_w = m.input_w;
  info.input_h = m.input_h;
  const std::string title = korvane::task_title(info.task);

  switch (kind) {
    case Yolov8Network::kCls:
      info.classes = classifier(m);
      break;
    case Yolov8Network::kDet:
    case Yolov8Network::kSeg:
    case Yolov8Network::kPose: {
      info.classes = headClassCount(weightMap, 22, title);
      if (kind == Yolov8Network::kPose) info.keypoints = poseKeypointCount(weightMap, 22);
      threeScaleBody(m);
      Head head = standardHead(22, {15, 18, 21}, {3, 5, 7}, s, info.classes);
      if (kind == Yolov8Network::kDet) {
        detectHead(m, head, false, false, nullptr);
      } else if (kind == Yolov8Network::kSeg) {
        detectHead(m, head, true, false, taskBranch(m, head, "seg"));
        IElementWiseLayer* proto = Proto(network, weightMap, m[15], "model.22.proto", gw, max_channels);
        proto->getOutput(0)->setName("proto");
        network->markOutput(*proto->getOutput(0));
      } else {
        head.keypoints = info.keypoints;
        detectHead(m, head, false, true, taskBranch(m, head, "pose"));
      }
      break;
    }
    case Yolov8Network::kDetP6:
    case Yolov8Network::kPoseP6: {
      info.classes = headClassCount(weightMap, 30, title);
      if (kind == Yolov8Network::kPoseP6) info.keypoints = poseKeypointCount(weightMap, 30);
      strideSixtyFourBody(m);
      Head head = standardHead(30, {20, 23, 26, 29}, {3, 5, 7, 9}, s, info.classes);
      if (kind == Yolov8Network::kDetP6) {
        detectHead(m, head, false, false, nullptr);
      } else {
        head.keypoints = info.keypoints;
        detectHead(m, head, false, true, taskBranch(m, head, "pose"));
      }
      break;
    }
    case Yolov8Network::kDetP2: {
      info.classes = headClassCount(weightMap, 28, title);
      strideFourBody(m);
      // The box branch is 64 wide for every size; the class branch at least as wide as the classes it
      // predicts (up to 100), for every size.
      const int classWidth = std::max(s.w(128), std::min(info.classes, 100));
      detectHead(m, Head{28, {18, 21, 24, 27}, {1, 3, 5, 7}, 64, classWidth, info.classes}, false, false, nullptr);
      break;
    }
  }
  info.sub_type = korvane::sub_type_of(gd, gw, kindOf(kind).is_p);
  return info;
}

namespace {

IHostMemory* buildEngine(Yolov8Network kind, IBuilder* builder, IBuilderConfig* config, DataType dt,
                         const std::string& wts_path, float gd, float gw, int max_channels,
                         const korvane::BuildOptions& options) {
  KORVANE_CHECK_MSG(!(options.bf16 && options.calibrator),
                    "BuildOptions: bf16 and an INT8 calibrator ask for two precisions; set one of them");
  inputDims(kind, options);  // an input size the network cannot take ends the build before the weights load
  WeightMap weightMap = loadWeights(wts_path);
  INetworkDefinition* network = builder->createNetworkV2(0U);
  KORVANE_CHECK(network);
  korvane::PlanInfo info = defineYolov8Network(kind, network, weightMap, dt, gd, gw, max_channels, options);

  builder->setMaxBatchSize(kBatchSize);
  config->setMaxWorkspaceSize(16 * (1 << 20));
  config->setFlag(BuilderFlag::kFP16);
  if (options.calibrator) {
    config->setFlag(BuilderFlag::kINT8);
    config->setInt8Calibrator(options.calibrator);
  }
  info.precision = config->getFlag(BuilderFlag::kINT8) ? "INT8" : config->getFlag(BuilderFlag::kFP16) ? "FP16" : "FP32";
  if (options.bf16) info.precision = ask_bf16(config);
  network->setName(korvane::plan_info_name(info).c_str());
  std::cout << "Building engine, please wait for a while..." << std::endl;
  IHostMemory* serialized_model = builder->buildSerializedNetwork(*network, *config);
  std::cout << "Build engine successfully!" << std::endl;

  // The engine borrowed the weights and the output layer's plugin until now.
  std::vector<IPluginV2*> plugins;
  for (int i = 0; i < network->getNbLayers(); ++i) {
    ILayer* layer = network->getLayer(i);
    if (layer->getType() == LayerType::kPLUGIN_V2) plugins.push_back(&static_cast<IPluginV2Layer*>(layer)->getPlugin());
  }
  delete network;
  for (IPluginV2* plugin : plugins) plugin->destroy();
  for (auto& mem : weightMap) std::free(const_cast<void*>(mem.second.values));
  return serialized_model;
}

}  // namespace

IHostMemory* buildEngineYolov8Det(IBuilder* builder, IBuilderConfig* config, DataType dt, const std::string& wts_path,
                                  float& gd, float& gw, int& max_channels, const korvane::BuildOptions& options) {
  return buildEngine(Yolov8Network::kDet, builder, config, dt, wts_path, gd, gw, max_channels, options);
}

IHostMemory* buildEngineYolov8DetP6(IBuilder* builder, IBuilderConfig* config, DataType dt, const std::string& wts_path,
                                    float& gd, float& gw, int& max_channels, const korvane::BuildOptions& options) {
  return buildEngine(Yolov8Network::kDetP6, builder, config, dt, wts_path, gd, gw, max_channels, options);
}

IHostMemory* buildEngineYolov8DetP2(IBuilder* builder, IBuilderConfig* config, DataType dt, const std::string& wts_path,
                                    float& gd, float& gw, int& max_channels, const korvane::BuildOptions& options) {
  return buildEngine(Yolov8Network::kDetP2, builder, config, dt, wts_path, gd, gw, max_channels, options);
}

IHostMemory* buildEngineYolov8Cls(IBuilder* builder, IBuilderConfig* config, DataType dt, const std::string& wts_path,
                                  float& gd, float& gw, const korvane::BuildOptions& options) {
  return buildEngine(Yolov8Network::kCls, builder, config, dt, wts_path, gd, gw, kClsMaxChannels, options);
}

IHostMemory* buildEngineYolov8Seg(IBuilder* builder, IBuilderConfig* config, DataType dt, const std::string& wts_path,
                                  float& gd, float& gw, int& max_channels, const korvane::BuildOptions& options) {
  return buildEngine(Yolov8Network::kSeg, builder, config, dt, wts_path, gd, gw, max_channels, options);
}

IHostMemory* buildEngineYolov8Pose(IBuilder* builder, IBuilderConfig* config, DataType dt, const std::string& wts_path,
                                   float& gd, float& gw, int& max_channels, const korvane::BuildOptions& options) {
  return buildEngine(Yolov8Network::kPose, builder, config, dt, wts_path, gd, gw, max_channels, options);
}

IHostMemory* buildEngineYolov8PoseP6(IBuilder* builder, IBuilderConfig* config, DataType dt,
                                     const std::string& wts_path, float& gd, float& gw, int& max_channels,
                                     const korvane::BuildOptions& options) {
  return buildEngine(Yolov8Network::kPoseP6, builder, config, dt, wts_path, gd, gw, max_channels, options);
}

void calculateStrides(IElementWiseLayer** conv_layers, int size, int reference_size, int* strides) {
  for (int i = 0; i < size; ++i) {
    ILayer* layer = conv_layers[i];
    Dims dims = layer->getOutput(0)->getDimensions();
    // Dimension 1 of a (channels, height, width) feature map is its height.
    KORVANE_CHECK_MSG(dims.nbDims >= 2 && dims.d[1] > 0,
                      ("calculateStrides: output of layer " + std::string(layer->getName()) +
                       " has no feature-map height; expected (channels, height, width)")
                          .c_str());
    int feature_map_size = dims.d[1];
    strides[i] = reference_size / feature_map_size;
  }
}
