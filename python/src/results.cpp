/*
 * Copies one image's results into numpy arrays and lists when a Results is built, and exposes them
 * to Python. The constructor fills boxes, confidences, ids and names for every task, then at most
 * one of top_k, keypoints and masks, chosen by the network's command. The native results stay in
 * found, from which to_json() works, and the shared network pointer keeps the task that call needs
 * alive.
 */
#include "results.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstring>

#include "labels.h"

namespace nb = nanobind;

namespace korvane_python {

namespace {

// A numpy array that owns data.
template <typename T, typename Stored = T>
nb::object numpy_array(std::vector<Stored> data, std::initializer_list<size_t> shape) {
  // The vector moves to the heap so that its buffer outlives this call. The capsule deletes it
  // once the last array referring to it is gone, so no values are copied for Python.
  auto* owned = new std::vector<Stored>(std::move(data));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<Stored>*>(p); });
  // T and Stored differ for masks: std::vector<bool> packs bits and has no data(), so bytes are
  // stored and viewed as bool. Both types must have the same size.
  return nb::cast(nb::ndarray<nb::numpy, T>(reinterpret_cast<T*>(owned->data()), shape.size(), shape.begin(), owner));
}

}  // namespace

// Creates Python objects, so the caller must hold the GIL; results_of() has it back before it gets
// here.
Results::Results(std::shared_ptr<const Network> network_, std::vector<korvane_tool::Result> found_, std::string source_,
                 int width_, int height_)
    : network(std::move(network_)),
      found(std::move(found_)),
      source(std::move(source_)),
      width(width_),
      height(height_),
      keypoints(nb::none()),
      masks(nb::none()),
      top_k(nb::none()) {
  const size_t n = found.size();
  std::vector<float> box(4 * n), conf(n);
  std::vector<int32_t> ids(n);
  for (size_t k = 0; k < n; ++k) {
    const korvane_tool::Result& r = found[k];
    // Position and size become two corners: x 10 with width 30 gives left 10 and right 40.
    const float corners[4] = {float(r.box.x), float(r.box.y), float(r.box.x + r.box.width),
                              float(r.box.y + r.box.height)};
    std::copy(corners, corners + 4, &box[4 * k]);
    conf[k] = r.conf;
    ids[k] = r.class_id;
    class_names.append(korvane_tool::label_of(network->labels(), r.class_id));
  }
  boxes = numpy_array<float>(std::move(box), {n, 4});
  confidences = numpy_array<float>(std::move(conf), {n});
  class_ids = numpy_array<int32_t>(std::move(ids), {n});

  const std::string& command = network->command();
  if (command == "classify") {
    nb::list ranked;
    // Keeps the order of found, and relies on class_names having been filled by the loop above.
    for (size_t k = 0; k < n; ++k)
      ranked.append(nb::make_tuple(found[k].class_id, class_names[k], double(found[k].conf)));
    top_k = ranked;
  } else if (command == "pose") {
    const size_t points = network->model().keypoints;
    std::vector<float> all(n * points * 3);
    for (size_t k = 0; k < n; ++k)
      for (size_t p = 0; p < points; ++p) {
        const float* kp = &found[k].keypoints[3 * p];
        // A negative score marks the point, and then x, y and score all become NaN, so none of
        // them can pass for a position.
        const bool rejected = kp[2] < 0;  // by the network's output layer
        for (int c = 0; c < 3; ++c) all[(k * points + p) * 3 + c] = rejected ? NAN : kp[c];
      }
    keypoints = numpy_array<float>(std::move(all), {n, points, 3});
  } else if (command == "segment" && (n == 0 || !found[0].mask.empty())) {
    // The device post-processing has no masks.
    const size_t pixels = size_t(width) * size_t(height);
    // No results give a 0 x height x width array, while a first result without a mask skips this
    // branch and leaves None. The flat index below needs each mask to cover the whole image.
    std::vector<uint8_t> all(n * pixels);
    for (size_t k = 0; k < n; ++k) {
      const cv::Mat& mask = found[k].mask;  // 0 or 255, continuous
      for (size_t i = 0; i < pixels; ++i) all[k * pixels + i] = mask.data[i] != 0;
    }
    masks = numpy_array<bool, uint8_t>(std::move(all), {n, size_t(height), size_t(width)});
  }
}

std::string Results::to_json(const std::optional<std::string>& other_source) const {
  // Only None falls back to the stored source; an empty string given here replaces it.
  return korvane_tool::json_line(network->task(), other_source.value_or(source), -1, cv::Size(width, height), found);
}

// Attributes cannot be rebound from Python, but the arrays' elements can be written. Such edits
// don't reach to_json(), which reads found.
void bind_results(nb::module_& m) {
  nb::class_<Results>(m, "Results", "The results of one image, in its pixels.")
      .def_ro("source", &Results::source, "The image file the results came from; empty for an array.")
      .def_ro("width", &Results::width)
      .def_ro("height", &Results::height)
      .def_ro("boxes", &Results::boxes, "N x 4 float32: left, top, right, bottom in source pixels, within the image.")
      .def_ro("confidences", &Results::confidences, "N float32.")
      .def_ro("class_ids", &Results::class_ids, "N int32.")
      .def_ro("class_names", &Results::class_names, "N names; empty where the classes are known by number.")
      .def_ro("keypoints", &Results::keypoints,
              "Pose: N x K x 3 float32 (x, y, score) in source pixels, NaN where rejected; else None.")
      .def_ro("masks", &Results::masks, "Segmentation: N x height x width bool; else None.")
      .def_ro("top_k", &Results::top_k,
              "Classification: [(class_id, class_name, confidence), ...], most probable first; else None.")
      .def("to_json", &Results::to_json, nb::arg("source") = nb::none(),
           "The JSON object that the korvane tool writes for the image; source replaces the file name.")
      .def("__len__", [](const Results& r) { return r.found.size(); })
      .def("__repr__", [](const Results& r) {
        return "<korvane.Results " + r.network->command() + ", " + std::to_string(r.found.size()) + " results, " +
               std::to_string(r.width) + " x " + std::to_string(r.height) + ">";
      });
}

}  // namespace korvane_python
