#include "block.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "check.h"

using namespace nvinfer1;

namespace {

// A block of n floats for the weight map, released with free after the build.
float* allocBlock(uint64_t n, const std::string& what) {
  // malloc(0) may return null; an empty block still needs a distinct pointer to be freed.
  void* block = std::malloc(n == 0 ? 1 : n * sizeof(float));
  KORVANE_CHECK_MSG(block, ("cannot allocate " + std::to_string(n) + " values for " + what).c_str());
  return static_cast<float*>(block);
}

// Value of a digit character in bases up to 16; 16 for anything else.
struct DigitTable {
  unsigned char value[256];
  constexpr DigitTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = 16;
    for (int d = 0; d < 10; ++d) value['0' + d] = static_cast<unsigned char>(d);
    for (int d = 0; d < 6; ++d) {
      value['a' + d] = static_cast<unsigned char>(10 + d);
      value['A' + d] = static_cast<unsigned char>(10 + d);
    }
  }
};
constexpr DigitTable kDigits;

// The whole of text as an unsigned number in base 10 or 16, at most limit; false otherwise.
bool parseUnsigned(const std::string& text, unsigned base, uint64_t limit, uint64_t& value) {
  // Skips leading zeros but stops at the last character, so "0007" is read from its 7 and "000"
  // still leaves one digit to parse.
  size_t i = 0;
  while (i + 1 < text.size() && text[i] == '0') ++i;
  // More significant digits than 16 (hexadecimal) or 19 (decimal) exceed every limit used here and
  // could overflow the accumulator.
  if (text.empty() || text.size() - i > (base == 16 ? 16u : 19u)) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    // The cast keeps bytes above 127 from becoming negative indices where char is signed.
    const unsigned digit = kDigits.value[static_cast<unsigned char>(text[i])];
    // The marker 16 fails in both bases, while a letter such as 'a', worth 10, fails in base 10
    // and passes in base 16.
    if (digit >= base) return false;
    v = v * base + digit;
  }
  if (v > limit) return false;
  // Written on success alone, so after a refusal the caller's variable keeps its earlier value.
  value = v;
  return true;
}

// Enters a block made here under a name that must be free, so that no block is lost or freed twice.
void addBlock(WeightMap& weightMap, const std::string& name, const float* values, int64_t count) {
  KORVANE_CHECK_MSG(weightMap.find(name) == weightMap.end(),
                    ("the weight map already holds " + name + ", which batch-norm folding makes").c_str());
  weightMap[name] = Weights{DataType::kFLOAT, values, count};
}

// Whitespace-separated tokens of a file, scanned in large chunks: several times faster than
// formatted extraction, which matters for files of tens of millions of values. A token is kept up to
// kMaxWeightsToken + 1 characters, so that a file without whitespace takes no more memory than that.
class TokenReader {
 public:
  explicit TokenReader(std::streambuf* source) : source_(source), chunk_(1 << 20) {}

  // The next token, or false at the end of the file.
  bool next(std::string& token) {
    token.clear();
    length_ = 0;
    for (;;) {
      if (pos_ == end_ && !refill()) return length_ > 0;
      if (length_ == 0) {
        while (pos_ < end_ && isSpace(chunk_[pos_])) ++pos_;
        if (pos_ == end_) continue;
      }
      const size_t start = pos_;
      while (pos_ < end_ && !isSpace(chunk_[pos_])) ++pos_;
      token.append(&chunk_[start], std::min(pos_ - start, kMaxWeightsToken + 1 - token.size()));
      length_ += pos_ - start;
      if (pos_ < end_) return true;  // the token ends inside this chunk
    }
  }
  // Characters of the last token, of which the token holds at most kMaxWeightsToken + 1.
  uint64_t length() const { return length_; }
  // Bytes of the file before the current position.
  uint64_t consumed() const { return before_ + pos_; }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
  bool refill() {
    // Adds the length of the chunk just used up. At the end of the file end_ becomes 0, so further
    // calls leave the total unchanged.
    before_ += end_;
    pos_ = 0;
    end_ = static_cast<size_t>(source_->sgetn(chunk_.data(), static_cast<std::streamsize>(chunk_.size())));
    return end_ > 0;
  }

  std::streambuf* source_;
  std::vector<char> chunk_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t before_ = 0;
  uint64_t length_ = 0;
};

// A token as a report shows it: a long one by its start and length, bytes other than printable ASCII
// as \xNN.
std::string shown(const std::string& token, uint64_t length) {
  constexpr size_t kShown = 32;
  std::string text = "'";
  for (size_t i = 0; i < std::min(token.size(), kShown); ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (c > ' ' && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      text += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    }
  }
  if (length > kShown) return text + "...' (" + std::to_string(length) + " characters)";
  return text + "'";
}

std::string hexWord(uint32_t word) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", word);
  return text;
}

std::string floatText(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

}  // namespace

bool readWeights(std::streambuf& source, const std::string& where, WeightMap& weightMap, std::string& error) {
  const uint64_t fileSize = static_cast<uint64_t>(source.pubseekoff(0, std::ios::end, std::ios::in));
  source.pubseekpos(0, std::ios::in);
  TokenReader reader(&source);
  // Nothing read so far stays allocated after a refusal.
  auto refuse = [&](const std::string& report) {
    for (auto& entry : weightMap) std::free(const_cast<void*>(entry.second.values));
    weightMap.clear();
    error = report;
    return false;
  };

  std::string token;
  // A token longer than any field takes is refused whatever it holds: it was kept only in part.
  auto tooLong = [&](const std::string& field, const std::string& kept) {
    return refuse(field + " of " + where + " is " + shown(kept, reader.length()) + ", longer than the " +
                  std::to_string(kMaxWeightsToken) + " characters that any field takes");
  };

  uint64_t announced = 0;
  const bool countRead = reader.next(token);
  if (reader.length() > kMaxWeightsToken) return tooLong("the blob count", token);
  const bool counted = countRead && parseUnsigned(token, 10, INT32_MAX, announced);
  const int64_t count = counted ? static_cast<int64_t>(announced) : 0;
  if (count <= 0) return refuse("count > 0 && \"Invalid weight map file.\"");

  for (int64_t blob = 0; blob < count; ++blob) {
    std::string name;
    if (!reader.next(name)) {
      return refuse(where + " ends after " + std::to_string(blob) + " of the " + std::to_string(count) +
                    " blobs it announces");
    }
    if (reader.length() > kMaxWeightsToken) return tooLong("the name of blob " + std::to_string(blob), name);
    const std::string what = "blob " + name + " of " + where;
    if (!reader.next(token)) return refuse(where + " ends before the size of blob " + name);
    if (reader.length() > kMaxWeightsToken) return tooLong("the size of blob " + name, token);
    uint64_t size = 0;
    if (!parseUnsigned(token, 10, UINT32_MAX, size)) {
      return refuse("the size of " + what + " is not an unsigned decimal number: " + shown(token, reader.length()));
    }
    // Each value takes a separator and at least one digit, so no honest size exceeds half of what
    // is left; a larger one is refused before anything is allocated for it.
    const uint64_t left = fileSize - reader.consumed();
    if (size > left / 2) {
      return refuse(what + " announces " + std::to_string(size) + " values, more than the " + std::to_string(left) +
                    " bytes left in the file can hold");
    }

    std::unique_ptr<float, void (*)(void*)> values(allocBlock(size, what), &std::free);
    for (uint64_t i = 0; i < size; ++i) {
      auto value = [&] { return "value " + std::to_string(i) + " of " + what; };
      const bool read = reader.next(token);
      if (reader.length() > kMaxWeightsToken) return tooLong("value " + std::to_string(i) + " of blob " + name, token);
      // Exporters write 8 digits: fewer at the very end of the file are the start of a cut value.
      const bool cut = read && token.size() < 8 && reader.consumed() == fileSize;
      if (!read || (cut && (blob + 1 < count || i + 1 < size))) {
        return refuse(where + " ends in blob " + name + " after " + std::to_string(i) + " of its " +
                      std::to_string(size) + " values");
      }
      uint64_t bits = 0;
      if (!parseUnsigned(token, 16, UINT32_MAX, bits)) {
        return refuse(value() + " is not a 32-bit hexadecimal number: " + shown(token, reader.length()));
      }
      if (cut) {
        return refuse(value() + " is cut short: the file ends after its " + std::to_string(token.size()) + " digits '" +
                      token + "' of 8");
      }
      const uint32_t word = static_cast<uint32_t>(bits);
      // All exponent bits set: infinity, or NaN when the fraction is not zero.
      if ((word & 0x7f800000u) == 0x7f800000u) {
        return refuse(value() + " is " + ((word & 0x007fffffu) ? "NaN" : "infinite") + " (" + hexWord(word) +
                      "); a weight must be a finite number");
      }
      static_assert(sizeof(word) == sizeof(float), "a value is one 32-bit word");
      std::memcpy(&values.get()[i], &word, sizeof(word));
    }

    // A later blob of the same name replaces the earlier one.
    auto earlier = weightMap.find(name);
    if (earlier != weightMap.end()) std::free(const_cast<void*>(earlier->second.values));
    weightMap[name] = Weights{DataType::kFLOAT, values.release(), static_cast<int64_t>(size)};
  }
  return true;
}

WeightMap loadWeights(const std::string file) {
  std::cout << "Loading weights: " << file << std::endl;
  WeightMap weightMap;

  std::filebuf input;
  // Binary mode prevents newline translation, so the bytes the reader counts agree with the file
  // size that readWeights compares them with.
  input.open(file, std::ios::in | std::ios::binary);
  KORVANE_CHECK(input.is_open() && "Unable to load weight file. please check if the .wts file path is right!!!!!!");
  std::string error;
  KORVANE_CHECK_MSG(readWeights(input, "weights file " + file, weightMap, error), error.c_str());
  input.close();
  return weightMap;
}

IScaleLayer* addBatchNorm2d(INetworkDefinition* network, WeightMap& weightMap, ITensor& input, std::string lname,
                            float eps) {
  // Variance first: its length C is the one the other three must have.
  const char* const suffixes[4] = {".running_var", ".weight", ".bias", ".running_mean"};
  const Weights* stats[4];
  for (int b = 0; b < 4; ++b) {
    const std::string name = lname + suffixes[b];
    const auto it = weightMap.find(name);
    KORVANE_CHECK_MSG(it != weightMap.end() && it->second.count > 0,
                      ("batch norm " + lname + ": the weights file holds no " + name).c_str());
    stats[b] = &it->second;
    KORVANE_CHECK_MSG(stats[b]->count == stats[0]->count,
                      ("batch norm " + lname + ": " + name + " holds " + std::to_string(stats[b]->count) + " values, " +
                       lname + suffixes[0] + " " + std::to_string(stats[0]->count))
                          .c_str());
  }
  const float* var = static_cast<const float*>(stats[0]->values);
  const float* gamma = static_cast<const float*>(stats[1]->values);
  const float* beta = static_cast<const float*>(stats[2]->values);
  const float* mean = static_cast<const float*>(stats[3]->values);
  const int len = static_cast<int>(stats[0]->count);

  float* scval = allocBlock(len, "the scale of batch norm " + lname);
  float* shval = allocBlock(len, "the shift of batch norm " + lname);
  float* pval = allocBlock(len, "the power of batch norm " + lname);
  for (int i = 0; i < len; ++i) {
    // The square root of a negative variance is NaN, which would spread through every layer after.
    KORVANE_CHECK_MSG(var[i] >= 0, ("batch norm " + lname + ": value " + std::to_string(i) + " of " + lname +
                                    suffixes[0] + " is " + floatText(var[i]) + "; a variance cannot be negative")
                                       .c_str());
    const float root = std::sqrt(var[i] + eps);
    scval[i] = gamma[i] / root;
    shval[i] = beta[i] - mean[i] * gamma[i] / root;
    pval[i] = 1.0f;
  }
  addBlock(weightMap, lname + ".scale", scval, len);
  addBlock(weightMap, lname + ".shift", shval, len);
  addBlock(weightMap, lname + ".power", pval, len);

  IScaleLayer* output = network->addScale(input, ScaleMode::kCHANNEL, weightMap[lname + ".shift"],
                                          weightMap[lname + ".scale"], weightMap[lname + ".power"]);
  KORVANE_CHECK(output);
  output->setName(lname.c_str());
  return output;
}

// Convolution, batch norm and SiLU in a row. The weights are looked up as lname.conv.weight and
// under lname.bn, so lname must match the prefix used in the weight file.
IElementWiseLayer* convBnSiLU(INetworkDefinition* network, WeightMap& weightMap, ITensor& input, int ch, int k, int s,
                              int p, std::string lname) {
  // The convolution gets no bias, because the shift of the batch norm that follows already adds a
  // constant per channel.
  const Weights bias_empty{DataType::kFLOAT, nullptr, 0};
  IConvolutionLayer* conv =
      network->addConvolutionNd(input, ch, DimsHW{k, k}, weightMap[lname + ".conv.weight"], bias_empty);
  KORVANE_CHECK(conv);
  // Layers are named after their weights, so that the engine's reports and profiles say which.
  conv->setName((lname + ".conv").c_str());
  conv->setStrideNd(DimsHW{s, s});
  conv->setPaddingNd(DimsHW{p, p});

  IScaleLayer* bn = addBatchNorm2d(network, weightMap, *conv->getOutput(0), lname + ".bn", 1e-3f);
  // SiLU is x * sigmoid(x), built from two layers: the sigmoid and the product below both read the
  // batch norm's output.
  IActivationLayer* sigmoid = network->addActivation(*bn->getOutput(0), ActivationType::kSIGMOID);
  sigmoid->setName((lname + ".act.sigmoid").c_str());
  IElementWiseLayer* ew =
      network->addElementWise(*bn->getOutput(0), *sigmoid->getOutput(0), ElementWiseOperation::kPROD);
  KORVANE_CHECK(ew);
  ew->setName((lname + ".act").c_str());
  return ew;
}

// Two 3 x 3 convolutions with stride 1 and padding 1, which keep height and width: 80 + 2 - 3 + 1
// = 80. The result is either the sum or the second convolution's activation, hence the general
// ILayer return type.
ILayer* bottleneck(INetworkDefinition* network, WeightMap& weightMap, ITensor& input, int c1, int c2, bool shortcut,
                   float /*e: the inner width is c2*/, std::string lname) {
  IElementWiseLayer* conv1 = convBnSiLU(network, weightMap, input, c2, 3, 1, 1, lname + ".cv1");
  IElementWiseLayer* conv2 = convBnSiLU(network, weightMap, *conv1->getOutput(0), c2, 3, 1, 1, lname + ".cv2");
  // An elementwise sum needs equal shapes, so the shortcut is left out when the channel counts
  // differ, even if it was asked for.
  if (shortcut && c1 == c2) {
    IElementWiseLayer* sum = network->addElementWise(input, *conv2->getOutput(0), ElementWiseOperation::kSUM);
    sum->setName((lname + ".add").c_str());
    return sum;
  }
  return conv2;
}

namespace {

// cv1 of a cross-stage block, split into its two channel halves.
struct Halves {
  ITensor* first;
  ITensor* second;
};

// Cuts along the channels: 128 x 80 x 80 gives two slices of 64 x 80 x 80 that start at channels 0
// and 64. The channel count must be even, or the last channel is dropped; the callers here ensure
// that by making 2 * width channels.
Halves splitHalves(INetworkDefinition* network, ITensor& x, const std::string& lname) {
  const Dims d = x.getDimensions();
  const Dims3 size{d.d[0] / 2, d.d[1], d.d[2]};
  ISliceLayer* split1 = network->addSlice(x, Dims3{0, 0, 0}, size, Dims3{1, 1, 1});
  ISliceLayer* split2 = network->addSlice(x, Dims3{d.d[0] / 2, 0, 0}, size, Dims3{1, 1, 1});
  split1->setName((lname + ".split.0").c_str());
  split2->setName((lname + ".split.1").c_str());
  return {split1->getOutput(0), split2->getOutput(0)};
}

// Sets no axis, so the tensors are joined along the default one, the channels; their heights and
// widths must match.
IConcatenationLayer* concat2(INetworkDefinition* network, ITensor* a, ITensor* b, const std::string& name) {
  ITensor* inputs[] = {a, b};
  IConcatenationLayer* cat = network->addConcatenation(inputs, 2);
  cat->setName(name.c_str());
  return cat;
}

}  // namespace

// Keeps both halves and the output of each bottleneck. For c2 = 128, e = 0.5 and n = 2 the inner
// width is 64, and the concatenation grows from 128 to 192 to 256 channels before cv2 brings it
// back to 128.
IElementWiseLayer* C2F(INetworkDefinition* network, WeightMap& weightMap, ITensor& input, int /*c1*/, int c2, int n,
                       bool shortcut, float e, std::string lname) {
  const int c_ = static_cast<int>(static_cast<float>(c2) * e);
  IElementWiseLayer* conv1 = convBnSiLU(network, weightMap, input, 2 * c_, 1, 1, 0, lname + ".cv1");
  const Halves halves = splitHalves(network, *conv1->getOutput(0), lname);

  IConcatenationLayer* cat = concat2(network, halves.first, halves.second, lname + ".cat.0");
  // The bottlenecks form a chain that starts at the second half, each one reading the output of
  // the one before.
  ITensor* y1 = halves.second;
  for (int i = 0; i < n; ++i) {
    ILayer* b = bottleneck(network, weightMap, *y1, c_, c_, shortcut, 1.0f, lname + ".m." + std::to_string(i));
    y1 = b->getOutput(0);
    // Appending one tensor at a time gives the same channel order as a single concatenation of
    // both halves and then the bottleneck outputs. cv2's weights depend on that order.
    cat = concat2(network, cat->getOutput(0), y1, lname + ".cat." + std::to_string(i + 1));
  }
  return convBnSiLU(network, weightMap, *cat->getOutput(0), c2, 1, 1, 0, lname + ".cv2");
}

// Unlike C2F, the chain runs on the first half, and its final output alone is joined with the
// untouched second half. The concatenation therefore has 2 * hidden_channels channels whatever n
// is.
IElementWiseLayer* C2(INetworkDefinition* network, WeightMap& weightMap, ITensor& input, int /*c1*/, int c2, int n,
                      bool shortcut, float e, std::string lname) {
  KORVANE_CHECK(network != nullptr);
  const int hidden_channels = static_cast<int>(static_cast<float>(c2) * e);
  IElementWiseLayer* conv1 = convBnSiLU(network, weightMap, input, 2 * hidden_channels, 1, 1, 0, lname + ".cv1");
  const Halves halves = splitHalves(network, *conv1->getOutput(0), lname);

  ITensor* y1 = halves.first;
  for (int i = 0; i < n; ++i) {
    y1 = bottleneck(network, weightMap, *y1, hidden_channels, hidden_channels, shortcut, 1.0f,
                    lname + ".m." + std::to_string(i))
             ->getOutput(0);
  }
  // The processed half goes first; swapping the two would pair cv2's weights with the wrong
  // channels.
  IConcatenationLayer* cat = concat2(network, y1, halves.second, lname + ".cat");
  return convBnSiLU(network, weightMap, *cat->getOutput(0), c2, 1, 1, 0, lname + ".cv2");
}

// Pools the same features over growing windows by chaining three max poolings: with k = 5 they
// cover 5, 9 and 13 cells. The four tensors have c1 / 2 channels each, so cv2 receives 2 * c1
// channels when c1 is even.
IElementWiseLayer* SPPF(INetworkDefinition* network, WeightMap& weightMap, ITensor& input, int c1, int c2, int k,
                        std::string lname) {
  const int c_ = c1 / 2;
  IElementWiseLayer* conv1 = convBnSiLU(network, weightMap, input, c_, 1, 1, 0, lname + ".cv1");
  ITensor* pooled[4] = {conv1->getOutput(0)};
  for (int i = 1; i < 4; ++i) {
    IPoolingLayer* pool = network->addPoolingNd(*pooled[i - 1], PoolingType::kMAX, DimsHW{k, k});
    pool->setName((lname + ".m." + std::to_string(i)).c_str());
    pool->setStrideNd(DimsHW{1, 1});
    // With stride 1 and an odd k, this padding keeps height and width, which the concatenation
    // needs: for k = 5, 20 + 4 - 5 + 1 = 20.
    pool->setPaddingNd(DimsHW{k / 2, k / 2});
    pooled[i] = pool->getOutput(0);
  }
  IConcatenationLayer* cat = network->addConcatenation(pooled, 4);
  cat->setName((lname + ".cat").c_str());
  return convBnSiLU(network, weightMap, *cat->getOutput(0), c2, 1, 1, 0, lname + ".cv2");
}

// Turns the bin scores of the box sides into one distance per side and cell. The input must hold
// 64 * grid values; the shapes go from 4 x 16 x grid to 16 x 4 x grid, then 1 x 4 x grid after the
// convolution, and finally 4 x grid.
IShuffleLayer* DFL(INetworkDefinition* network, WeightMap& weightMap, ITensor& input, int /*ch*/, int grid, int /*k*/,
                   int s, int p, std::string lname) {
  // Every scale shares the kernel lname: the cell count tells their layers apart.
  const std::string weight_suffix = ".conv.weight";
  const bool suffixed = lname.size() > weight_suffix.size() &&
                        lname.compare(lname.size() - weight_suffix.size(), weight_suffix.size(), weight_suffix) == 0;
  // Strips the suffix for the layer names, while the weight lookup keeps the full lname.
  // "head.dfl.conv.weight" with 6400 cells names its softmax "head.dfl.softmax (6400 cells)".
  const std::string base = suffixed ? lname.substr(0, lname.size() - weight_suffix.size()) : lname;
  auto name = [&](const char* part) { return base + "." + part + " (" + std::to_string(grid) + " cells)"; };

  // 4 sides x 16 bins per cell, bins first so that the softmax runs over dimension 0.
  IShuffleLayer* shuffle1 = network->addShuffle(input);
  shuffle1->setName(name("bins").c_str());
  shuffle1->setReshapeDimensions(Dims3{4, 16, grid});
  shuffle1->setSecondTranspose(Permutation{{1, 0, 2}});
  ISoftMaxLayer* softmax = network->addSoftMax(*shuffle1->getOutput(0));
  softmax->setName(name("softmax").c_str());

  // The expected bin: the 16 probabilities weighted by the kernel's 16 values.
  const Weights bias_empty{DataType::kFLOAT, nullptr, 0};
  IConvolutionLayer* conv =
      network->addConvolutionNd(*softmax->getOutput(0), 1, DimsHW{1, 1}, weightMap[lname], bias_empty);
  conv->setName(name("conv").c_str());
  conv->setStrideNd(DimsHW{s, s});
  conv->setPaddingNd(DimsHW{p, p});

  IShuffleLayer* shuffle2 = network->addShuffle(*conv->getOutput(0));
  shuffle2->setName(name("sides").c_str());
  shuffle2->setReshapeDimensions(Dims2{4, grid});
  return shuffle2;
}

IPluginV2Layer* addYoLoLayer(INetworkDefinition* network, std::vector<IConcatenationLayer*> dets, const int* px_arry,
                             int px_arry_num, bool is_segmentation, bool is_pose, int class_count,
                             int numberofpoints, int input_w, int input_h) {
  // The layer decodes input i with stride i; a missing head tensor would be read as a stray pointer.
  KORVANE_CHECK_MSG(static_cast<int>(dets.size()) == px_arry_num,
                    ("addYoLoLayer: " + std::to_string(dets.size()) + " head tensors for " +
                     std::to_string(px_arry_num) + " strides; expected one per stride")
                        .c_str());
  IPluginCreator* creator = getPluginRegistry()->getPluginCreator("YoloLayer_TRT", "1", "");
  KORVANE_CHECK_MSG(creator, "addYoLoLayer: no plugin creator \"YoloLayer_TRT\" version \"1\" is registered");

  const int netinfo_count = 8;
  const int total_count = px_arry_num + netinfo_count;
  std::vector<int> combinedInfo(total_count);
  combinedInfo[0] = class_count;
  combinedInfo[1] = numberofpoints;
  combinedInfo[2] = 0;  // keypoint threshold of the layer; drawing applies kConfThreshKeypoints later
  combinedInfo[3] = input_w;
  combinedInfo[4] = input_h;
  combinedInfo[5] = kMaxNumOutputBbox;
  combinedInfo[6] = is_segmentation ? 1 : 0;
  combinedInfo[7] = is_pose ? 1 : 0;
  for (int i = 0; i < px_arry_num; ++i) combinedInfo[netinfo_count + i] = px_arry[i];

  PluginField pluginField("combinedInfo", combinedInfo.data(), PluginFieldType::kINT32,
                          static_cast<int32_t>(combinedInfo.size()));
  PluginFieldCollection pluginFieldCollection{1, &pluginField};
  IPluginV2* pluginObject = creator->createPlugin("yololayer", &pluginFieldCollection);

  std::vector<ITensor*> inputTensors;
  for (IConcatenationLayer* det : dets) inputTensors.push_back(det->getOutput(0));
  return network->addPluginV2(inputTensors.data(), static_cast<int>(inputTensors.size()), *pluginObject);
}
