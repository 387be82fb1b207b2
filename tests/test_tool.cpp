// The korvane tool end to end, on the front-end fixtures' plans and images: what it prints as JSON
// against what the library returns, the annotated files, folders and videos, and every input it
// refuses with its message and exit status.

#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/videoio.hpp>

#include "frontend_fixture.h"
#include "korvane_classifier.h"
#include "korvane_detector.h"
#include "korvane_pose_detector.h"
#include "postprocess.h"
#include "tool_json.h"
#include "tool_run.h"

namespace {

using namespace fixture;
using tool_json::Value;
using namespace tool_run;

std::vector<Value> json_lines(const std::string& text) {
  std::vector<Value> out;
  for (const std::string& line : lines(text)) {
    try {
      out.push_back(tool_json::parse(line));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a JSON line: " << e.what();
    }
  }
  return out;
}

std::vector<std::string> read_names(const std::string& file) {
  std::vector<std::string> names;
  std::ifstream in(fs::path(KORVANE_LABELS_DIR) / file);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

bool is_int(const Value& v) { return v.kind == Value::kNumber && v.number == std::floor(v.number); }

// The members every line has, and one result's class fields.
void expect_frame(const Value& line, const std::string& source, const cv::Mat& img) {
  ASSERT_EQ(line.kind, Value::kObject);
  EXPECT_EQ(line["source"].text, source);
  EXPECT_EQ(line["width"].number, img.cols);
  EXPECT_EQ(line["height"].number, img.rows);
  ASSERT_EQ(line["results"].kind, Value::kArray);
}

void expect_class(const Value& r, const std::vector<std::string>& names) {
  ASSERT_TRUE(is_int(r["class_id"]));
  const int id = int(r["class_id"].number);
  ASSERT_TRUE(id >= 0 && size_t(id) < names.size()) << id;
  EXPECT_EQ(r["class_name"].text, names[id]);
  EXPECT_EQ(r["confidence"].kind, Value::kNumber);
}

void expect_box(const Value& r, const cv::Rect& want) {
  const Value& box = r["box"];
  for (const char* k : {"x", "y", "width", "height"}) EXPECT_TRUE(is_int(box[k])) << k;
  EXPECT_EQ(cv::Rect(int(box["x"].number), int(box["y"].number), int(box["width"].number), int(box["height"].number)),
            want);
}

fs::path fresh_dir(const std::string& name) {
  fs::remove_all(kWork / name);
  fs::create_directories(kWork / name);
  return kWork / name;
}

TEST(Tool, DetectWritesTheLibraryResultsInSourcePixelsAndDrawsThem) {
  const fs::path image = image_path("detector", "square");
  const fs::path out = fresh_dir("detect_one");
  const ToolRun run = run_tool({"detect", plan_path("detector"), image, "-o", out, "--json", out / "r.jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("1 image in"), std::string::npos) << run.err;

  cv::Mat img = cv::imread(image.string(), cv::IMREAD_COLOR);
  korvane::korvane_detector net(plan_path("detector"));
  std::vector<std::vector<Detection>> want;
  net.detect({img}, want);
  ASSERT_FALSE(want[0].empty()) << "the fixture weights find objects in this image";

  const std::vector<Value> got = json_lines(read_file(out / "r.jsonl"));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_frame(got[0], image.string(), img));
  EXPECT_FALSE(got[0].has("frame"));
  const std::vector<std::string> coco = read_names("coco.names");
  const std::vector<Value>& results = got[0]["results"].items;
  ASSERT_EQ(results.size(), want[0].size());
  // The device post-processing gives no fixed order: each result is paired with its detection.
  std::vector<std::vector<Detection>> in_tool_order(1);
  std::vector<bool> used(want[0].size(), false);
  for (size_t k = 0; k < results.size(); ++k) {
    expect_class(results[k], coco);
    size_t j = 0;
    for (; j < want[0].size(); ++j) {
      Detection d = want[0][j];
      const Value& box = results[k]["box"];
      if (!used[j] && results[k]["class_id"].number == d.class_id &&
          std::fabs(results[k]["confidence"].number - d.conf) < 1e-5 &&
          cv::Rect(int(box["x"].number), int(box["y"].number), int(box["width"].number),
                   int(box["height"].number)) == get_rect(img, d.bbox))
        break;
    }
    ASSERT_LT(j, want[0].size()) << "result " << k << " is none of the library's detections";
    if (kHostPostProcess) {
      EXPECT_EQ(j, k) << "the host order is kept";
    }
    used[j] = true;
    in_tool_order[0].push_back(want[0][j]);
  }

  cv::Mat drawn = cv::imread((out / "square.png").string(), cv::IMREAD_COLOR);
  ASSERT_EQ(drawn.size(), img.size());
  cv::Mat expected = img.clone();
  std::vector<cv::Mat> batch = {expected};
  draw_bbox(batch, in_tool_order);
  EXPECT_EQ(cv::norm(drawn, expected, cv::NORM_INF), 0) << "the annotated image is draw_bbox's";
}

TEST(Tool, FolderInNameOrderSkipsWhatItCannotDecodeAndTakesLabels) {
  const fs::path dir = fresh_dir("folder");
  fs::copy_file(image_path("detector", "tiny"), dir / "b_tiny.png");
  fs::copy_file(image_path("detector", "square"), dir / "a_square.png");
  std::ofstream(dir / "c_broken.png") << "not a picture";
  std::ofstream(dir / "notes.txt") << "ignored: no image extension";
  std::ofstream labels(kWork / "custom.names");
  for (int k = 0; k < kNumClass; ++k) labels << "thing " << k << (k == 0 ? " \"quoted\"" : "") << "\n";
  labels.close();

  const ToolRun run = run_tool({"detect", plan_path("detector"), dir, "--json", "-", "--labels", kWork / "custom.names"});
  EXPECT_EQ(run.status, 3) << "something was skipped";
  EXPECT_NE(run.err.find("cannot decode image '" + (dir / "c_broken.png").string() + "'; skipped"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("2 images in"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("1 skipped"), std::string::npos) << run.err;
  // Standard output holds the JSON lines and nothing else.
  const std::vector<Value> got = json_lines(run.out);
  ASSERT_EQ(got.size(), 2u) << run.out;
  EXPECT_EQ(got[0]["source"].text, (dir / "a_square.png").string());
  EXPECT_EQ(got[1]["source"].text, (dir / "b_tiny.png").string());
  std::vector<std::string> names;
  for (int k = 0; k < kNumClass; ++k) names.push_back("thing " + std::to_string(k) + (k == 0 ? " \"quoted\"" : ""));
  size_t results = 0;
  for (const Value& line : got)
    for (const Value& r : line["results"].items) {
      expect_class(r, names);
      ++results;
    }
  EXPECT_GT(results, 0u) << "no result to carry a class name";
}

TEST(Tool, VideoGivesOneLinePerFrameAndAnAnnotatedVideo) {
  const fs::path dir = fresh_dir("video");
  // MJPG frames have an even width.
  const cv::Mat img = cv::imread(image_path("detector", "landscape").string(), cv::IMREAD_COLOR)(cv::Rect(0, 0, 450, 300));
  {
    cv::VideoWriter writer((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5, img.size());
    ASSERT_TRUE(writer.isOpened());
    for (int f = 0; f < 3; ++f) writer.write(img);
  }
  const fs::path out = dir / "out";
  const ToolRun run = run_tool({"detect", plan_path("detector"), dir / "clip.avi", "-o", out, "--json", dir / "r.jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("1 video (3 frames)"), std::string::npos) << run.err;
  const std::vector<Value> got = json_lines(read_file(dir / "r.jsonl"));
  ASSERT_EQ(got.size(), 3u);
  for (int f = 0; f < 3; ++f) {
    ASSERT_NO_FATAL_FAILURE(expect_frame(got[f], (dir / "clip.avi").string(), img));
    EXPECT_EQ(got[f]["frame"].number, f);
  }
  cv::VideoCapture annotated((out / "clip.avi").string());
  ASSERT_TRUE(annotated.isOpened());
  int frames = 0;
  for (cv::Mat frame; annotated.read(frame); ++frames) EXPECT_EQ(frame.size(), img.size());
  EXPECT_EQ(frames, 3);
}

TEST(Tool, ClassifyReportsTheTopKWithImageNetNames) {
  const fs::path image = image_path("classifier", "landscape");
  const ToolRun run = run_tool({"classify", plan_path("classifier"), image, "--top-k", "3", "--json", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Value> got = json_lines(run.out);
  ASSERT_EQ(got.size(), 1u);
  cv::Mat img = cv::imread(image.string(), cv::IMREAD_COLOR);
  ASSERT_NO_FATAL_FAILURE(expect_frame(got[0], image.string(), img));
  korvane::korvane_classifier net(plan_path("classifier"));
  std::vector<std::vector<Classification>> want;
  net.classify({img}, want, 3);
  const std::vector<Value>& results = got[0]["results"].items;
  ASSERT_EQ(results.size(), 3u);
  const std::vector<std::string> imagenet = read_names("imagenet.names");
  for (size_t k = 0; k < 3; ++k) {
    expect_class(results[k], imagenet);
    EXPECT_EQ(results[k]["class_id"].number, want[0][k].class_id);
    EXPECT_NEAR(results[k]["confidence"].number, want[0][k].conf, 1e-5);
  }
}

TEST(Tool, PoseKeypointsAreInSourcePixels) {
  const fs::path image = image_path("pose_detector", "square");
  const ToolRun run = run_tool({"pose", plan_path("pose_detector"), image, "--json", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Value> got = json_lines(run.out);
  ASSERT_EQ(got.size(), 1u);
  cv::Mat img = cv::imread(image.string(), cv::IMREAD_COLOR);
  korvane::korvane_pose_detector net(plan_path("pose_detector"));
  std::vector<std::vector<Detection>> want;
  net.detect({img}, want);
  want.resize(1);  // the device post-processing has no keypoints and appends nothing
  const std::vector<Value>& results = got[0]["results"].items;
  ASSERT_EQ(results.size(), want[0].size());
  if (kHostPostProcess) {
    EXPECT_FALSE(results.empty()) << "the fixture weights find persons in this image";
  }
  for (size_t k = 0; k < results.size(); ++k) {
    Detection d = want[0][k];
    expect_box(results[k], get_rect_adapt_landmark(img, d.bbox, d.keypoints));
    const Value& points = results[k]["keypoints"];
    ASSERT_EQ(points.items.size(), size_t(kNumberOfPoints));
    for (int p = 0; p < kNumberOfPoints; ++p) {
      const Value& kp = points.items[p];
      if (want[0][k].keypoints[3 * p + 2] < 0) {
        EXPECT_EQ(kp.kind, Value::kNull) << "a rejected keypoint";
        continue;
      }
      ASSERT_EQ(kp.items.size(), 3u);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(kp.items[c].number, d.keypoints[3 * p + c], 1e-3) << p;
    }
  }
}

TEST(Tool, SegmentMasksHaveAreaAndOutlineInsideTheirBox) {
  const fs::path image = image_path("seg_detector", "square");
  const fs::path out = fresh_dir("segment");
  const ToolRun run = run_tool({"segment", plan_path("seg_detector"), image, "-o", out, "--json", "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Value> got = json_lines(run.out);
  ASSERT_EQ(got.size(), 1u);
  const std::vector<Value>& results = got[0]["results"].items;
  if (kHostPostProcess) {  // the device post-processing has no masks and appends nothing
    EXPECT_FALSE(results.empty()) << "the fixture weights find objects in this image";
  }
  EXPECT_TRUE(fs::exists(out / "square.png"));
  size_t masked = 0;
  for (const Value& r : results) {
    const Value& box = r["box"];
    const cv::Rect b(int(box["x"].number), int(box["y"].number), int(box["width"].number), int(box["height"].number));
    const Value& mask = r["mask"];
    EXPECT_TRUE(is_int(mask["area"]));
    EXPECT_LE(mask["area"].number, double(b.area()));
    for (const Value& p : mask["polygon"].items) {
      ASSERT_EQ(p.items.size(), 2u);
      EXPECT_TRUE(b.contains(cv::Point(int(p.items[0].number), int(p.items[1].number))));
    }
    if (mask["area"].number > 0) {
      EXPECT_GE(mask["polygon"].items.size(), 1u);
      ++masked;
    }
  }
  if (kHostPostProcess) {
    EXPECT_GT(masked, 0u) << "no mask with any pixel above one half";
  }
}

TEST(Tool, BuildWritesALoadablePlanThatInfoDescribes) {
  const fs::path plan = fresh_dir("build") / "det.plan";
  const ToolRun build = run_tool({"build", "det", weights_path("detector"), plan, "n"});
  ASSERT_EQ(build.status, 0) << build.err;
  ASSERT_GT(fs::file_size(plan), 1000u);
  const ToolRun info = run_tool({"info", plan});
  ASSERT_EQ(info.status, 0) << info.err;
  for (const std::string& want :
       {std::string("format version 1"), std::string("maximum batch 1"),
        "binding 0 input \"images\": 3 x " + std::to_string(kInputH) + " x " + std::to_string(kInputW) + ", float32",
        std::string("binding 1 output \"output\""), std::to_string(kNumClass) + " classes", std::string("strides 8 16 32"),
        std::string("segmentation no, pose no")})
    EXPECT_NE(info.out.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << info.out;
}

TEST(Tool, BuildInt8CalibratesOnceThenReusesTheCache) {
  const fs::path dir = fresh_dir("build_int8");
  const fs::path plan = dir / "det8.plan", cache = dir / "det8.calib";
  const std::string images = (task_dir("detector") / "images").string();  // no trailing separator
  const ToolRun first =
      run_tool({"build", "det", weights_path("detector"), plan, "n", "--int8", images, "--calib-cache", cache});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("tiny.png  "), std::string::npos) << "the images were not read:\n" << first.out;
  EXPECT_NE(first.out.find("writing calib cache: " + cache.string()), std::string::npos) << first.out;
  std::ifstream table(cache);
  std::string header;
  std::getline(table, header);
  EXPECT_EQ(header, "korvane-int8-calibration 2 entropy");
  const auto first_plan = fs::file_size(plan);

  fs::remove(plan);
  const ToolRun second =
      run_tool({"build", "det", weights_path("detector"), plan, "n", "--int8", images, "--calib-cache", cache});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("reading calib cache: " + cache.string()), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("tiny.png  "), std::string::npos) << "the cache was not used:\n" << second.out;
  EXPECT_EQ(second.out.find("writing calib cache"), std::string::npos) << second.out;
  EXPECT_EQ(fs::file_size(plan), first_plan);
  const ToolRun info = run_tool({"info", plan});
  EXPECT_EQ(info.status, 0) << info.err;
}

TEST(Tool, BenchReportsLatencyAndTheTimeOfEachLayer) {
  const ToolRun run = run_tool({"bench", plan_path("detector"), "--runs", "1", "--profile"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("batch 1, 1 runs: median"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("per-layer profile, mean of 1 runs:"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("model.0.conv"), std::string::npos) << "no layer reported by its name:\n" << run.out;
}

// Inputs the tool refuses: one line on standard error naming the file or argument, and a status.
TEST(Tool, RefusedInputsGiveOneLineAndAStatus) {
  const fs::path dir = fresh_dir("refused");
  std::ofstream(dir / "empty.plan").close();
  std::ofstream(dir / "garbage.plan") << "not a plan at all";
  fs::create_directories(dir / "no_images");
  fs::create_directories(dir / "empty_folder");
  std::ofstream(dir / "no_images" / "readme.txt") << "text";
  const std::string plan = plan_path("detector"), wts = weights_path("detector");
  const std::string img = image_path("detector", "tiny");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"detect", "missing.plan", img}, 1, "cannot read plan 'missing.plan': no such file"},
      {{"detect", dir / "empty.plan", img}, 1, "cannot read plan '" + (dir / "empty.plan").string() + "': empty file"},
      {{"detect", dir.string(), img}, 1, "cannot read plan '" + dir.string() + "': not a regular file"},
      {{"detect", plan, "missing.png"}, 1, "cannot read input 'missing.png': no such file or folder"},
      {{"detect", plan, dir / "no_images"}, 1, "folder '" + (dir / "no_images").string() + "' holds no image files"},
      {{"detect", plan, img, "--labels", "missing.names"}, 1, "cannot read labels file 'missing.names'"},
      {{"detect", plan, img, "--json", "/no/such/folder/r.jsonl"}, 1, "cannot write JSON file '/no/such/folder/r.jsonl'"},
      {{"detect", plan, img, "--frobnicate"}, 2, "unknown option --frobnicate"},
      {{"detect", plan}, 2, "needs a plan and at least one input"},
      {{"detect", plan, img, "--json"}, 2, "--json needs a value"},
      {{"classify", plan, img, "--top-k", "0"}, 2, "--top-k takes a whole number from 1 to"},
      {{"classify", plan, img, "--top-k", "3x"}, 2, "--top-k takes a whole number"},
      {{"build", "det", "missing.wts", dir / "x.plan", "n"}, 1, "cannot read weights file 'missing.wts': no such file"},
      {{"build", "det", wts, "/no/such/folder/x.plan", "n"}, 1, "cannot write plan '/no/such/folder/x.plan'"},
      {{"build", "det", wts, dir / "x.plan", "q"}, 2, "sub-type 'q' is none of n, s, m, l, x"},
      {{"build", "pose", wts, dir / "x.plan", "n2"}, 2, "pose has no P2 network"},
      {{"build", "box", wts, dir / "x.plan", "n"}, 2, "task 'box' is none of det, cls, pose, seg"},
      {{"build", "det", wts}, 2, "needs <det|cls|pose|seg>"},
      {{"build", "det", wts, dir / "x.plan", "n", "--int8", dir / "missing"}, 1,
       "cannot read calibration images '" + (dir / "missing").string() + "': no such folder"},
      {{"build", "det", wts, dir / "x.plan", "n", "--int8", wts}, 1,
       "cannot read calibration images '" + wts + "': not a folder"},
      {{"build", "det", wts, dir / "x.plan", "n", "--int8", dir / "empty_folder"}, 1,
       "cannot read calibration images '" + (dir / "empty_folder").string() + "': empty folder"},
      {{"build", "det", wts, dir / "x.plan", "n", "--int8", dir, "--calib-cache", "/no/such/folder/c"}, 1,
       "cannot write calibration cache '/no/such/folder/c'"},
      {{"build", "det", wts, dir / "x.plan", "n", "--calib-cache", dir / "c"}, 2, "--calib-cache needs --int8"},
      {{"info", "missing.plan"}, 1, "cannot read plan 'missing.plan'"},
      {{"info", dir / "garbage.plan"}, 1, "cannot load plan '" + (dir / "garbage.plan").string() + "'"},
      {{"bench", plan, "--runs", "-1"}, 2, "--runs takes a whole number"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    const ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, c.status) << line << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << line << "\nstderr: " << run.err;
    EXPECT_TRUE(run.out.empty()) << line << "\nstdout: " << run.out;
    // The engine may log why it refused a plan; the tool's own message is one line.
    if (c.args[0] != "info") {
      EXPECT_EQ(lines(run.err).size(), 1u) << line << "\nstderr: " << run.err;
    }
  }
}

TEST(Tool, EverySubcommandHasHelp) {
  for (const char* command : {"build", "detect", "pose", "segment", "classify", "info", "bench"}) {
    const ToolRun run = run_tool({command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_EQ(run.out.rfind(std::string("usage: korvane ") + command, 0), 0u) << run.out;
  }
  const ToolRun top = run_tool({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("classify <plan>"), std::string::npos);
}

}  // namespace
