/*
 * Turns a graph into the bytes of a plan file and back. Writing serialises the graph first, which
 * also collects its weights and plugins in tables, then lays the three sections behind a table of
 * their sizes and puts a header with a checksum in front. Reading checks the header and checksum
 * before it parses anything, loads the weight and plugin tables, and then rebuilds the layers,
 * which take their entries from those tables. Problems come back as text in error, with a null
 * graph.
 */
#include "plan.h"

#include <cstring>

#include "text.h"

namespace nvinfer_cpu {
namespace {

constexpr char kMagic[8] = {'K', 'O', 'R', 'V', 'P', 'L', 'A', 'N'};
constexpr size_t kHeaderSize = 8 + 4 + 8 + 8;
// The checksum follows the magic (8 bytes), the version (4) and the payload size (8), which makes
// 20; with its own 8 bytes the header is 28 long.
constexpr size_t kChecksumAt = 20;

// A 64-bit multiply-rotate hash over 8-byte words: any flipped bit changes it.
uint64_t checksum(uint8_t const* data, size_t size) {
  // The size goes into the seed because the tail is padded with zeros: without it, data ending in
  // zero bytes could hash like the same data cut short.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
  auto mix = [&h](uint64_t word) {
    word *= 0x87C37B91114253D5ull;
    word = (word << 31) | (word >> 33);
    h ^= word * 0x4CF5AD432745937Full;
    h = ((h << 27) | (h >> 37)) * 5 + 0x52DCE729;
  };
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    mix(word);
  }
  // The last 0 to 7 bytes, padded with zeros, are mixed as one more word, even when none are left.
  // 20 bytes give two full words and a tail of 4.
  uint64_t tail = 0;
  std::memcpy(&tail, data + i, size - i);
  mix(tail);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 33);
}

// readGraph takes these fields back in exactly this order. A change of layout needs a new
// kPlanVersion here and a version test there, or existing plans will be misread.
void writeGraph(Graph const& g, PlanWriter& w) {
  w.str(g.name);
  w.i32(g.maxBatch);
  w.u8(g.optimized);
  w.u8(g.bf16);
  w.u32(static_cast<uint32_t>(g.valueNames.size()));
  for (std::string const& name : g.valueNames) w.str(name);
  w.u32(static_cast<uint32_t>(g.inputs.size()));
  for (Graph::Input const& in : g.inputs) {
    w.i32(in.value);
    w.dims(in.dims);
  }
  w.u32(static_cast<uint32_t>(g.outputs.size()));
  for (int32_t v : g.outputs) w.i32(v);
  w.u32(static_cast<uint32_t>(g.nodes.size()));
  for (Node const& node : g.nodes) {
    w.u32(static_cast<uint32_t>(node.op->kind()));
    w.str(node.name);
    w.u32(static_cast<uint32_t>(node.inputs.size()));
    for (int32_t v : node.inputs) w.i32(v);
    w.u32(static_cast<uint32_t>(node.outputs.size()));
    for (int32_t v : node.outputs) w.i32(v);
    node.op->save(w);
  }
}

std::vector<int32_t> readIds(PlanReader& r, char const* what) {
  // The bytes left must hold n ids of 4 bytes, so a damaged count is refused before the loop
  // starts.
  uint32_t n = r.count(what, 4);
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i < n && r.ok(); ++i) ids.push_back(r.i32(what));
  return ids;
}

void readGraph(PlanReader& r, uint32_t version, Graph& g) {
  if (version >= 2) g.name = r.str("network name");
  g.maxBatch = r.i32("maximum batch size");
  g.optimized = r.flag("optimisation flag");
  if (version >= 3) g.bf16 = r.flag("BF16 flag");
  uint32_t values = r.count("tensor count", 4);
  for (uint32_t i = 0; i < values && r.ok(); ++i) g.valueNames.push_back(r.str("tensor name"));
  uint32_t inputs = r.count("input count", 8);
  for (uint32_t i = 0; i < inputs && r.ok(); ++i) {
    int32_t value = r.i32("input tensor");
    g.inputs.push_back({value, r.dims("input dimensions")});
  }
  g.outputs = readIds(r, "output tensors");
  // 16 is a lower bound for one layer: its kind and two id counts take 4 bytes each, and its name
  // takes the rest.
  uint32_t nodes = r.count("layer count", 16);
  for (uint32_t i = 0; i < nodes && r.ok(); ++i) {
    Node node;
    OpKind kind = r.enumeration("layer kind", kLastOpKind);
    node.name = r.str("layer name");
    node.inputs = readIds(r, "layer inputs");
    node.outputs = readIds(r, "layer outputs");
    // The kind and ids must have been read properly before loadOp acts on them; after a failure
    // they may be mere zeros.
    if (!r.ok()) return;
    node.op = loadOp(kind, r);
    if (!r.ok()) return r.fail(cat("layer ", i, " '", node.name, "': ", r.error()));
    g.nodes.push_back(std::move(node));
  }
  if (r.ok() && r.remaining() != 0) r.fail(cat(r.remaining(), " unexpected bytes follow the graph"));
  // Loading the layers advances weightsTaken and pluginsTaken. A table entry that no layer took
  // makes the plan malformed, just as leftover bytes do.
  if (r.ok() && r.weightsTaken != r.weightTable->size())
    r.fail(cat(r.weightTable->size() - r.weightsTaken, " weight blobs belong to no layer"));
  if (r.ok() && r.pluginsTaken != r.pluginTable->size())
    r.fail(cat(r.pluginTable->size() - r.pluginsTaken, " plugins belong to no layer"));
}

}  // namespace

std::vector<uint8_t> writePlan(Graph const& graph) {
  PlanWriter g;
  // This must run before the tables are read below, since they fill up while the layers are saved.
  writeGraph(graph, g);
  PlanWriter weights;
  weights.u32(static_cast<uint32_t>(g.weightTable().size()));
  for (Blob const& blob : g.weightTable()) weights.floats(blob);
  PlanWriter plugins;
  plugins.u32(static_cast<uint32_t>(g.pluginTable().size()));
  for (PluginRecord const* p : g.pluginTable()) {
    plugins.str(p->type);
    plugins.str(p->version);
    plugins.str(p->nameSpace);
    plugins.u64(p->bytes.size());
    plugins.raw(p->bytes.data(), p->bytes.size());
  }

  PlanWriter payload;
  // The three sizes come first, 24 bytes in all, so that a reader can cut out the sections before
  // parsing any of them. The checksum covers them too.
  for (PlanWriter const* section : {&g, &weights, &plugins}) payload.u64(section->bytes().size());
  for (PlanWriter const* section : {&g, &weights, &plugins})
    payload.raw(section->bytes().data(), section->bytes().size());

  PlanWriter file;
  file.raw(kMagic, sizeof kMagic);
  file.u32(kPlanVersion);
  file.u64(payload.bytes().size());
  file.u64(checksum(payload.bytes().data(), payload.bytes().size()));
  file.raw(payload.bytes().data(), payload.bytes().size());
  return file.bytes();
}

std::unique_ptr<Graph> readPlan(uint8_t const* data, size_t size, std::string& error) {
  if (data == nullptr || size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    error = "not a plan of the CPU engine (no KORVPLAN magic at its start)";
    return nullptr;
  }
  PlanReader header(data + sizeof kMagic, size - sizeof kMagic);
  uint32_t version = header.u32("the header");
  uint64_t payloadSize = header.u64("the header");
  uint64_t stored = header.u64("the header");
  if (!header.ok()) {
    error = cat("the plan is truncated: ", size, " bytes do not hold its header");
    return nullptr;
  }
  // The version is tested before size and checksum, so a plan of an unsupported format is reported
  // as such.
  if (version < 1 || version > kPlanVersion) {
    error = cat("the plan has format version ", version, "; this engine reads versions 1 to ", kPlanVersion);
    return nullptr;
  }
  // The subtraction cannot wrap: header.ok() has shown that at least kHeaderSize bytes are there.
  if (payloadSize != size - kHeaderSize) {
    error = cat("the plan is ", size, " bytes long but its header announces ", payloadSize + kHeaderSize,
                payloadSize > size - kHeaderSize ? " (truncated)" : "");
    return nullptr;
  }
  uint8_t const* payload = data + kHeaderSize;
  if (checksum(payload, payloadSize) != stored) {
    error = "the plan's checksum does not match its content: the file is corrupted";
    return nullptr;
  }

  PlanReader r(payload, payloadSize);
  uint64_t sizes[3];
  for (uint64_t& s : sizes) s = r.u64("the section table");
  PlanReader graphSection = r.section(sizes[0], "the graph section");
  PlanReader weightSection = r.section(sizes[1], "the weight section");
  PlanReader pluginSection = r.section(sizes[2], "the plugin section");
  if (r.ok() && r.remaining() != 0) r.fail(cat(r.remaining(), " unexpected bytes follow the sections"));

  std::vector<std::vector<float>> weights;
  uint32_t blobs = weightSection.count("weight blob count", 8);
  for (uint32_t i = 0; i < blobs && weightSection.ok(); ++i) weights.push_back(weightSection.floats("weight blob"));
  if (weightSection.ok() && weightSection.remaining() != 0) weightSection.fail("unexpected bytes follow the weights");

  std::vector<PluginRecord> plugins;
  // A record takes at least 20 bytes: 8 for the length of its data and 4 for each of its three
  // strings.
  uint32_t records = pluginSection.count("plugin count", 20);
  for (uint32_t i = 0; i < records && pluginSection.ok(); ++i) {
    PluginRecord p;
    p.type = pluginSection.str("plugin type");
    p.version = pluginSection.str("plugin version");
    p.nameSpace = pluginSection.str("plugin namespace");
    p.bytes = pluginSection.blob("plugin data");
    plugins.push_back(std::move(p));
  }
  if (pluginSection.ok() && pluginSection.remaining() != 0) pluginSection.fail("unexpected bytes follow the plugins");

  auto graph = std::make_unique<Graph>();
  // The layers look up their weights and plugins here while they load, so both tables must be
  // complete first. They are locals, which is enough because graphSection does not outlive them.
  graphSection.weightTable = &weights;
  graphSection.pluginTable = &plugins;
  if (r.ok() && weightSection.ok() && pluginSection.ok()) readGraph(graphSection, version, *graph);
  // The outer reader comes first, because a bad section table can make the sections fail as well,
  // and its message names the cause.
  for (PlanReader const* section : {&r, &weightSection, &pluginSection, &graphSection})
    if (!section->ok()) {
      error = cat("the plan is malformed: ", section->error());
      return nullptr;
    }
  return graph;
}

// Replaces just the 8 checksum bytes; magic, version and announced size stay as they are. Data
// shorter than a header is left untouched.
void resealPlan(uint8_t* data, size_t size) {
  if (size < kHeaderSize) return;
  uint64_t sum = checksum(data + kHeaderSize, size - kHeaderSize);
  std::memcpy(data + kChecksumAt, &sum, sizeof sum);
}

}  // namespace nvinfer_cpu
