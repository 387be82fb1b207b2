// _korvane: the library's four tasks, plan building and plan records for Python. Everything that
// would end the process in the library is checked first and raised instead.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

#include "cli.h"
#include "commands.h"
#include "network.h"
#include "results.h"

namespace nb = nanobind;

namespace korvane_python {

namespace {

using Image = nb::ndarray<const uint8_t, nb::shape<-1, -1, 3>, nb::c_contig, nb::device::cpu>;

Results results_of(const std::shared_ptr<Network>& network, const cv::Mat& img, std::string source) {
  std::vector<korvane_tool::Result> found;
  {
    nb::gil_scoped_release release;
    found = network->run(img);
  }
  return Results(network, std::move(found), std::move(source), img.cols, img.rows);
}

// The image as OpenCV reads a file: 8-bit BGR.
cv::Mat decoded(const cv::Mat& img, const std::string& what) {
  if (img.empty()) throw korvane_tool::ToolError(korvane_tool::kExitError, "cannot decode " + what);
  return img;
}

Results run_array(const std::shared_ptr<Network>& network, const Image& image) {
  // The array's memory is read in place: nothing is copied on the way to the network.
  const cv::Mat img(int(image.shape(0)), int(image.shape(1)), CV_8UC3, const_cast<uint8_t*>(image.data()));
  return results_of(network, img, "");
}

Results run_file(const std::shared_ptr<Network>& network, const std::string& path) {
  korvane_tool::require_readable_file(path, "image");
  return results_of(network, decoded(cv::imread(path, cv::IMREAD_COLOR), "image '" + path + "'"), path);
}

Results run_encoded(const std::shared_ptr<Network>& network, const nb::bytes& data, const std::string& source) {
  const cv::Mat bytes(1, int(data.size()), CV_8UC1, const_cast<char*>(data.c_str()));
  const std::string what = source.empty() ? "the encoded image" : "image '" + source + "'";
  return results_of(network, decoded(cv::imdecode(bytes, cv::IMREAD_COLOR), what), source);
}

// korvane build with these arguments (after the subcommand's name), as the tool runs it.
void build(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"korvane", "build"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  nb::gil_scoped_release release;
  korvane_tool::build_command(int(argv.size()), argv.data());
}

nb::dict model_dict(const korvane::PlanInfo& m) {
  nb::dict d;
  d["task"] = m.task;
  d["sub_type"] = m.sub_type;
  d["classes"] = m.classes;
  d["input_w"] = m.input_w;
  d["input_h"] = m.input_h;
  d["keypoints"] = m.keypoints;
  d["precision"] = m.precision;
  return d;
}

nb::tuple plan_report(const std::string& path) {
  const korvane_tool::PlanReport report = korvane_tool::plan_report(path);
  return nb::make_tuple(report.text, report.model ? nb::object(model_dict(*report.model)) : nb::none());
}

}  // namespace

}  // namespace korvane_python

NB_MODULE(_korvane, m) {
  using namespace korvane_python;
  static nb::exception<korvane_tool::ToolError> error(m, "KorvaneError", PyExc_RuntimeError);
  // The tool's usage errors are bad arguments; its other errors name the file and the fault.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const korvane_tool::ToolError& e) {
      PyErr_SetString(e.status == korvane_tool::kExitUsage ? PyExc_ValueError : error.ptr(), e.what());
    }
  });

  nb::class_<NetworkOptions>(m, "NetworkOptions")
      .def(nb::init<>())
      .def_rw("labels", &NetworkOptions::labels)
      .def_rw("top_k", &NetworkOptions::top_k)
      .def_rw("threads", &NetworkOptions::threads)
      .def_prop_rw(
          "conf", [](const NetworkOptions& o) { return o.detect.conf_thresh; },
          [](NetworkOptions& o, float v) { o.detect.conf_thresh = v; })
      .def_prop_rw(
          "iou", [](const NetworkOptions& o) { return o.detect.nms_thresh; },
          [](NetworkOptions& o, float v) { o.detect.nms_thresh = v; })
      .def_prop_rw(
          "classes", [](const NetworkOptions& o) { return o.detect.classes; },
          [](NetworkOptions& o, const std::vector<int>& v) { o.detect.classes = v; })
      .def_prop_rw(
          "max_det", [](const NetworkOptions& o) { return o.detect.max_det; },
          [](NetworkOptions& o, int v) { o.detect.max_det = v; });

  nb::class_<Network>(m, "Network")
      .def("__init__",
           [](Network* self, const std::string& command, const std::string& plan, const std::string& labels_dir,
              const NetworkOptions& options) { new (self) Network(command, plan, labels_dir, options); })
      .def_prop_ro("model", [](const Network& n) { return model_dict(n.model()); })
      .def_prop_ro("labels", [](const Network& n) { return n.labels(); })
      // The calls take the network's shared owner, so that results keep it alive.
      .def("run", &run_array, nb::arg("image").noconvert())
      .def("run_file", &run_file, nb::arg("path"))
      .def("run_encoded", &run_encoded, nb::arg("data"), nb::arg("source") = "");

  bind_results(m);
  m.def("build", &build, nb::arg("arguments"));
  m.def("plan_report", &plan_report, nb::arg("path"));
}
