// The korvane tool end to end, on the front-end fixtures' plans and images: what it prints as JSON
// against what the library returns, the annotated files, folders and videos, and every input it
// refuses with its message and exit status.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <tuple>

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

// Each line is parsed on its own. One that does not parse adds a non-fatal failure and is left
// out, so the result can be shorter than the text; callers check its size before they index it.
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

// The position in the returned vector is the class id: the first line of the file names class 0. A
// file that cannot be opened gives an empty vector, which then fails the range check in
// expect_class.
std::vector<std::string> read_names(const std::string& file) {
  std::vector<std::string> names;
  std::ifstream in(fs::path(KORVANE_LABELS_DIR) / file);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

// The kind is tested first, so that a member that is no number cannot pass on whatever its number
// field holds. The test is on the value: 12 passes, 12.5 does not.
bool is_int(const Value& v) { return v.kind == Value::kNumber && v.number == std::floor(v.number); }

// The intersection with the image's own rectangle. A box at x = -5 with width 20 becomes x = 0
// with width 15, and a box wholly outside becomes the empty rectangle.
cv::Rect in_image(const cv::Rect& r, const cv::Mat& img) { return r & cv::Rect(0, 0, img.cols, img.rows); }

// The casts drop any fraction, so this alone does not show that the JSON held whole numbers;
// expect_box checks that separately.
cv::Rect box_of(const Value& r) {
  const Value& box = r["box"];
  return cv::Rect(int(box["x"].number), int(box["y"].number), int(box["width"].number), int(box["height"].number));
}

// The members every line has, and one result's class fields.
void expect_frame(const Value& line, const std::string& source, const cv::Mat& img) {
  // The assertions here are fatal because callers go on to index results. In a helper they return
  // from the helper only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as
  // well.
  ASSERT_EQ(line.kind, Value::kObject);
  EXPECT_EQ(line["source"].text, source);
  EXPECT_EQ(line["width"].number, img.cols);
  EXPECT_EQ(line["height"].number, img.rows);
  ASSERT_EQ(line["results"].kind, Value::kArray);
}

// The whole-number and range checks are fatal since the id then indexes names: with 80 names, id
// 80 must stop here and not read past the end. Calls are not wrapped, so after such a failure the
// test goes on with its next result.
void expect_class(const Value& r, const std::vector<std::string>& names) {
  ASSERT_TRUE(is_int(r["class_id"]));
  const int id = int(r["class_id"].number);
  ASSERT_TRUE(id >= 0 && size_t(id) < names.size()) << id;
  EXPECT_EQ(r["class_name"].text, names[id]);
  EXPECT_EQ(r["confidence"].kind, Value::kNumber);
}

// Whole numbers are checked before the comparison, because the casts below would turn 10.4 into 10
// and let it equal the wanted box.
void expect_box(const Value& r, const cv::Rect& want) {
  const Value& box = r["box"];
  for (const char* k : {"x", "y", "width", "height"}) EXPECT_TRUE(is_int(box[k])) << k;
  EXPECT_EQ(cv::Rect(int(box["x"].number), int(box["y"].number), int(box["width"].number), int(box["height"].number)),
            want);
}

// The folder is emptied first, so that a file left by an earlier run cannot satisfy a check on
// what this run wrote. Tests share kWork, so each needs a folder name of its own.
fs::path fresh_dir(const std::string& name) {
  fs::remove_all(kWork / name);
  fs::create_directories(kWork / name);
  return kWork / name;
}

// Runs the tool and the library on the same plan and image and takes the library's detections as
// the reference. Their boxes are mapped to source pixels with get_rect and cut to the image before
// they are compared with the JSON.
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
  // Fatal, because with no detections the pairing loop below would have nothing to compare and the
  // test would pass without showing anything.
  ASSERT_FALSE(want[0].empty()) << "the fixture weights find objects in this image";

  const std::vector<Value> got = json_lines(read_file(out / "r.jsonl"));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_frame(got[0], image.string(), img));
  EXPECT_FALSE(got[0].has("frame"));
  const std::vector<std::string> coco = read_names("coco.names");
  const std::vector<Value>& results = got[0]["results"].items;
  ASSERT_EQ(results.size(), want[0].size());
  // Counts the detections whose box changes when cut to the image. At least one must, or the
  // comparison below would pass for a tool that writes its boxes uncut.
  size_t cut = 0;
  for (Detection d : want[0]) cut += in_image(get_rect(img, d.bbox), img) != get_rect(img, d.bbox);
  EXPECT_GT(cut, 0u) << "no box reaches past the image, so none shows the cut";
  // The device post-processing gives no fixed order: each result is paired with its detection.
  std::vector<std::vector<Detection>> in_tool_order(1);
  // Marks the detections already paired. Without it two identical results could both be matched to
  // the first of two equal detections, and a duplicated result would go unnoticed.
  std::vector<bool> used(want[0].size(), false);
  for (size_t k = 0; k < results.size(); ++k) {
    expect_class(results[k], coco);
    // Searches for the first unused detection of the same class, nearly the same confidence and
    // exactly the same cut box. The confidence gets a tolerance because the JSON holds it as
    // decimal text. When nothing matches, j ends at want[0].size(), which the assertion after the
    // loop catches.
    size_t j = 0;
    for (; j < want[0].size(); ++j) {
      Detection d = want[0][j];
      const Value& box = results[k]["box"];
      if (!used[j] && results[k]["class_id"].number == d.class_id &&
          std::fabs(results[k]["confidence"].number - d.conf) < 1e-5 &&
          cv::Rect(int(box["x"].number), int(box["y"].number), int(box["width"].number),
                   int(box["height"].number)) == in_image(get_rect(img, d.bbox), img))
        break;
    }
    ASSERT_LT(j, want[0].size()) << "result " << k << " is none of the library's detections";
    // With host post-processing the pairing must also be the identity: result 0 is detection 0,
    // result 1 is detection 1, and so on. Otherwise any order is accepted.
    if (kHostPostProcess) {
      EXPECT_EQ(j, k) << "the host order is kept";
    }
    used[j] = true;
    // Collected in the tool's order, so that draw_bbox later draws the same boxes in the same
    // sequence and overlapping boxes cannot account for a difference between the pictures.
    in_tool_order[0].push_back(want[0][j]);
  }

  cv::Mat drawn = cv::imread((out / "square.png").string(), cv::IMREAD_COLOR);
  ASSERT_EQ(drawn.size(), img.size());
  cv::Mat library = img.clone();
  std::vector<cv::Mat> batch = {library};
  draw_bbox(batch, in_tool_order);
  // The infinity norm is the largest difference of any channel of any pixel, so one differing
  // pixel is enough. Equal sizes are asserted above, which the norm needs.
  EXPECT_GT(cv::norm(drawn, library, cv::NORM_INF), 0) << "the tool draws labels of its own, not draw_bbox's numbers";
}

TEST(Tool, FolderInNameOrderSkipsWhatItCannotDecodeAndTakesLabels) {
  const fs::path dir = fresh_dir("folder");
  // The copies are made in the reverse of name order, so a tool that listed files as they were
  // created would not give the order expected below.
  fs::copy_file(image_path("detector", "tiny"), dir / "b_tiny.png");
  fs::copy_file(image_path("detector", "square"), dir / "a_square.png");
  // This file has an image extension but no image in it, so the tool tries it, reports it and
  // counts it as skipped. The text file after it is passed over by its extension and is not
  // counted: the run reports 1 skipped, not 2.
  std::ofstream(dir / "c_broken.png") << "not a picture";
  std::ofstream(dir / "notes.txt") << "ignored: no image extension";
  std::ofstream labels(kWork / "custom.names");
  // One name per class, which is the count the plan's model has. The quotes in the first name
  // check that the JSON text escapes them, since an unescaped quote would break the line for the
  // parser.
  for (int k = 0; k < kNumClass; ++k) labels << "thing " << k << (k == 0 ? " \"quoted\"" : "") << "\n";
  // Closed before the tool starts, as the stream may still hold names in its buffer that are not
  // yet in the file.
  labels.close();

  const ToolRun run = run_tool({"detect", plan_path("detector"), dir, "--json", "-", "--labels", kWork / "custom.names"});
  // Status 3 stands apart from the 1 and 2 of refused inputs: the readable images were still
  // processed and their lines written.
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
  // Results are counted over both images because expect_class runs once for each result; with none
  // at all, the names would never have been checked.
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
    // The enclosing block ends the writer's life before the tool runs, since the video file is
    // complete only once the writer is released.
    cv::VideoWriter writer((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5, img.size());
    ASSERT_TRUE(writer.isOpened());
    for (int f = 0; f < 3; ++f) writer.write(img);
  }
  // The annotated video keeps the input's file name, so it goes to a folder of its own and does
  // not land on the clip being read.
  const fs::path out = dir / "out";
  const ToolRun run = run_tool({"detect", plan_path("detector"), dir / "clip.avi", "-o", out, "--json", dir / "r.jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("1 video (3 frames)"), std::string::npos) << run.err;
  const std::vector<Value> got = json_lines(read_file(dir / "r.jsonl"));
  ASSERT_EQ(got.size(), 3u);
  // All three frames are the same picture, so the frame number is what tells the lines apart. It
  // counts from 0 and must follow the order of the lines.
  for (int f = 0; f < 3; ++f) {
    ASSERT_NO_FATAL_FAILURE(expect_frame(got[f], (dir / "clip.avi").string(), img));
    EXPECT_EQ(got[f]["frame"].number, f);
  }
  cv::VideoCapture annotated((out / "clip.avi").string());
  ASSERT_TRUE(annotated.isOpened());
  int frames = 0;
  // The frames are counted by decoding them to the end, not by asking the container for its count,
  // so a frame that was announced but cannot be read would show.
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
  // The 3 must stay equal to the value of --top-k above, as the library's list is compared with
  // the tool's entry by entry.
  net.classify({img}, want, 3);
  const std::vector<Value>& results = got[0]["results"].items;
  ASSERT_EQ(results.size(), 3u);
  const std::vector<std::string> imagenet = read_names("imagenet.names");
  // Unlike detections, classes are compared by position: the ranking is part of what is checked,
  // so the right three classes in another order fail.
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
  // The resize also makes want[0] exist when nothing was appended, so the size comparison below
  // compares 0 with 0 and does not index an empty vector.
  want.resize(1);  // the device post-processing has no keypoints and appends nothing
  const std::vector<Value>& results = got[0]["results"].items;
  ASSERT_EQ(results.size(), want[0].size());
  if (kHostPostProcess) {
    EXPECT_FALSE(results.empty()) << "the fixture weights find persons in this image";
  }
  for (size_t k = 0; k < results.size(); ++k) {
    // A copy, because get_rect_adapt_landmark is handed its keypoints and the copy's values are
    // then compared with the JSON. The untouched detection in want stays available for the test of
    // rejected points.
    Detection d = want[0][k];
    expect_box(results[k], in_image(get_rect_adapt_landmark(img, d.bbox, d.keypoints), img));
    const Value& points = results[k]["keypoints"];
    // Rejected points keep their place as null, so the list has kNumberOfPoints entries for every
    // person and the index alone says which point an entry is.
    ASSERT_EQ(points.items.size(), size_t(kNumberOfPoints));
    for (int p = 0; p < kNumberOfPoints; ++p) {
      const Value& kp = points.items[p];
      // Keypoints are stored flat, three values a point: point 2 occupies entries 6, 7 and 8. A
      // negative third value marks the point as rejected, and the JSON must then hold null instead
      // of three numbers.
      if (want[0][k].keypoints[3 * p + 2] < 0) {
        EXPECT_EQ(kp.kind, Value::kNull) << "a rejected keypoint";
        continue;
      }
      ASSERT_EQ(kp.items.size(), 3u);
      // The three values are compared in their stored order. The tolerance allows for the rounding
      // of the JSON's decimal text.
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
  // Only host post-processing promises results here. On the device the list is empty, the loop
  // below does nothing, and the test checks only that the run succeeds with one line and an
  // annotated picture.
  if (kHostPostProcess) {  // the device post-processing has no masks and appends nothing
    EXPECT_FALSE(results.empty()) << "the fixture weights find objects in this image";
  }
  EXPECT_TRUE(fs::exists(out / "square.png"));
  // Counts results whose mask has some area. The polygon check applies only to those, so the count
  // is checked at the end to show that it ran at least once.
  size_t masked = 0;
  for (const Value& r : results) {
    const Value& box = r["box"];
    const cv::Rect b(int(box["x"].number), int(box["y"].number), int(box["width"].number), int(box["height"].number));
    const Value& mask = r["mask"];
    EXPECT_TRUE(is_int(mask["area"]));
    // The area is bounded by the box's pixel count: a box of 10 x 4 allows at most 40.
    EXPECT_LE(mask["area"].number, double(b.area()));
    for (const Value& p : mask["polygon"].items) {
      ASSERT_EQ(p.items.size(), 2u);
      // Rect::contains takes the left and top edges but not the right and bottom ones: a box at x
      // = 10 with width 5 accepts x from 10 to 14.
      EXPECT_TRUE(b.contains(cv::Point(int(p.items[0].number), int(p.items[1].number))));
    }
    // A mask without any area may have an empty polygon, so an outline is asked for only when
    // there is something to outline.
    if (mask["area"].number > 0) {
      EXPECT_GE(mask["polygon"].items.size(), 1u);
      ++masked;
    }
  }
  if (kHostPostProcess) {
    EXPECT_GT(masked, 0u) << "no mask with any pixel above one half";
  }
}

// One result of a JSON line: class, confidence and box.
using Result = std::tuple<double, int, int, int, int, int>;

// Flattens the results of one line into tuples that compare with == and sort. Any count of lines
// other than one adds a failure and gives an empty list, so a caller that needs results has to
// check that the list is not empty.
std::vector<Result> results_of(const std::string& json_lines_text) {
  std::vector<Result> out;
  const std::vector<Value> got = json_lines(json_lines_text);
  if (got.size() != 1) {
    ADD_FAILURE() << "expected one JSON line:\n" << json_lines_text;
    return out;
  }
  for (const Value& r : got[0]["results"].items) {
    const cv::Rect b = box_of(r);
    // The confidence comes first in the tuple, so the default ordering used by in_tool_order sorts
    // by confidence, then by class and box.
    out.emplace_back(r["confidence"].number, int(r["class_id"].number), b.x, b.y, b.width, b.height);
  }
  return out;
}

double conf_of(const Result& r) { return std::get<0>(r); }
int class_of(const Result& r) { return std::get<1>(r); }

// The device post-processing lists its results in the order its threads ran.
std::vector<Result> in_tool_order(std::vector<Result> r) {
  // Sorted only without host post-processing. With it the list is returned as it came, so
  // comparisons made through this function also check the order.
  if (!kHostPostProcess) std::sort(r.begin(), r.end());
  return r;
}

// The library's results with these options, as the tool writes them.
std::vector<Result> library_results(const cv::Mat& img, const korvane::DetectOptions& options) {
  korvane::korvane_detector net(plan_path("detector"));
  // The options have to be set before detect, as they govern the run that follows.
  net.set_options(options);
  std::vector<std::vector<Detection>> dets;
  net.detect({img}, dets);
  std::vector<Result> out;
  cv::Mat source = img;
  for (Detection& d : dets[0]) {
    const cv::Rect b = in_image(get_rect(source, d.bbox), img);
    // The confidence goes through six-digit text and back, as it does on its way through the
    // tool's JSON: 0.123456789 becomes 0.123457. Both sides then hold the same double and the
    // tuples can be compared exactly, without a tolerance.
    char conf[32];
    std::snprintf(conf, sizeof conf, "%.6g", double(d.conf));
    out.emplace_back(std::strtod(conf, nullptr), d.class_id, b.x, b.y, b.width, b.height);
  }
  return out;
}

// --conf, --iou, --classes and --max-det against the tool's own results without them, and the
// thresholds against the library's results with the same options.
TEST(Tool, DetectionOptionsChooseWhatTheJsonHolds) {
  const fs::path image = image_path("detector", "square");
  const cv::Mat img = cv::imread(image.string(), cv::IMREAD_COLOR);
  const ToolRun plain = run_tool({"detect", plan_path("detector"), image, "--json", "-"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<Result> all = results_of(plain.out);
  // More results are needed than the largest --max-det limit below, 3, or that case would remove
  // nothing.
  ASSERT_GE(all.size(), 6u) << "the fixture weights find several objects in the square photo";
  // The class filter below names the classes of the first and last result, so they must differ for
  // it to be a list of two.
  ASSERT_NE(class_of(all.front()), class_of(all.back()));

  // Compares by confidence alone. With equal confidences max_element gives the first of them.
  const auto best = *std::max_element(all.begin(), all.end(), [](const Result& a, const Result& b) {
    return conf_of(a) < conf_of(b);
  });
  // A threshold halfway between the default and the best confidence: 0.25 and 0.9 would give the
  // text 0.5750. The text goes to the tool and is read back for the comparison here, so both sides
  // use the same rounded value.
  char mid_text[32];
  std::snprintf(mid_text, sizeof mid_text, "%.4f", (conf_of(best) + kConfThresh) / 2);
  const double mid = std::strtod(mid_text, nullptr);
  // Both lists are filled by walking all in order, so they keep the order of the unfiltered run,
  // which the host comparison relies on.
  std::vector<Result> two_classes, confident;
  for (const Result& r : all) {
    if (class_of(r) == class_of(all.front()) || class_of(r) == class_of(all.back())) two_classes.push_back(r);
    if (conf_of(r) > mid) confident.push_back(r);
  }
  std::vector<Result> best_three = all;
  // Drops the least confident result until three are left. Erasing in place keeps the others in
  // their original order, where sorting by confidence and cutting the list would not.
  while (best_three.size() > 3)
    best_three.erase(std::min_element(best_three.begin(), best_three.end(),
                                      [](const Result& a, const Result& b) { return conf_of(a) < conf_of(b); }));
  // The last result's class is written first, so that the ids are not given in the order of the
  // results: the option selects classes and must not reorder what is kept.
  const std::string classes = std::to_string(class_of(all.back())) + "," + std::to_string(class_of(all.front()));

  struct Case {
    std::vector<std::string> flags;
    std::vector<Result> want;
  };
  // Filters that only remove results are checked against the plain run's list. Changing the
  // overlap threshold can bring in boxes that list does not hold, so those cases take the
  // library's results under the same options.
  const std::vector<Case> cases = {
      {{"--classes", classes}, two_classes},
      {{"--max-det", "1"}, {best}},
      {{"--max-det", "3"}, best_three},
      {{"--conf", mid_text}, confident},
      {{"--iou", "0.1"}, library_results(img, detect_options(kConfThresh, 0.1f, {}, kMaxNumOutputBbox))},
      {{"--conf", "0.3", "--iou", "0.7"}, library_results(img, detect_options(0.3f, 0.7f, {}, kMaxNumOutputBbox))},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"detect", plan_path("detector"), image, "--json", "-"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const std::string what = c.flags[0] + " " + c.flags[1];
    const ToolRun run = run_tool(args);
    ASSERT_EQ(run.status, 0) << what << "\n" << run.err;
    const std::vector<Result> got = results_of(run.out);
    // Guards the case itself: if the option left the results as they were, the comparison below
    // would prove nothing about it.
    EXPECT_NE(got, all) << what << " changed nothing";
    EXPECT_FALSE(got.empty()) << what;
    EXPECT_EQ(in_tool_order(got), in_tool_order(c.want)) << what;
  }
}

// --threads is the engine's thread count, over OMP_NUM_THREADS; the results do not depend on it.
TEST(Tool, ThreadsSetTheEnginesThreadCount) {
  const fs::path image = image_path("detector", "square");
  const char* before = std::getenv("OMP_NUM_THREADS");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::string saved = before ? before : "";
  // Set to 1 so that the first run has a known count and --threads 2 has a different value to
  // override. With the variable already at 2 the second run could not show which of them won.
  setenv("OMP_NUM_THREADS", "1", 1);
  const ToolRun one = run_tool({"detect", plan_path("detector"), image, "--json", "-"});
  const ToolRun two = run_tool({"detect", plan_path("detector"), image, "--json", "-", "--threads", "2"});
  const ToolRun bench = run_tool({"bench", plan_path("detector"), "--runs", "1", "--threads", "2"});
  const ToolRun info = run_tool({"info", plan_path("detector"), "--threads", "2"});
  // The variable is put back before the first assertion. A failed ASSERT leaves the test at once,
  // and the changed value would then reach the tests that follow. A variable that was not set is
  // removed again, not set to an empty text.
  if (before) {
    setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  } else {
    unsetenv("OMP_NUM_THREADS");
  }
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(two.status, 0) << two.err;
  // The newline belongs to the text searched for: it pins the end of the message, so 1 thread
  // cannot be found inside a wrong 1 threads.
  EXPECT_NE(one.err.find("ms per image, 1 thread\n"), std::string::npos) << one.err;
  EXPECT_NE(two.err.find("ms per image, 2 threads\n"), std::string::npos) << two.err;
  EXPECT_EQ(in_tool_order(results_of(one.out)), in_tool_order(results_of(two.out)));
  EXPECT_FALSE(results_of(one.out).empty());
  ASSERT_EQ(bench.status, 0) << bench.err;
  EXPECT_NE(bench.out.find(", 2 threads\n"), std::string::npos) << bench.out;
  EXPECT_EQ(info.status, 0) << info.err;
}

// Each task's best box, drawn by the tool alone on the image: in its class colour with a label of
// white text on that colour just above it, and nothing else outside the box. A longer class name
// makes a longer label.
TEST(Tool, EveryTaskDrawsItsBoxesWithClassNameAndConfidence) {
  const fs::path dir = fresh_dir("labelled");
  struct Case {
    const char* command;
    const char* task;
  };
  // Only detection yields boxes without host post-processing, so the pose and segmentation cases,
  // which need exactly one result, are added for the host alone.
  std::vector<Case> cases = {{"detect", "detector"}};
  if (kHostPostProcess) cases.insert(cases.end(), {{"pose", "pose_detector"}, {"segment", "seg_detector"}});
  constexpr int kBand = 30;  // rows above a box that its label may take
  constexpr int kMargin = 4;  // pixels around a box that its outline and keypoint dots may take

  // What differs from the source in the band above the box, and whether anything differs outside
  // the box and the band.
  auto compare = [&](const cv::Mat& drawn, const cv::Mat& img, const cv::Rect& b, const std::string& what) {
    cv::Mat changed;
    // Gives 255 in each channel that differs and 0 elsewhere. The conversion to grey then folds
    // the three channels into the single one countNonZero needs. A difference in blue alone still
    // counts, as its weight of 0.114 leaves 29 of the 255.
    cv::compare(drawn, img, changed, cv::CMP_NE);
    cv::cvtColor(changed, changed, cv::COLOR_BGR2GRAY);
    // The band covers the image's full width, since a label may run past the right side of its
    // box. For a box at y = 50 it takes rows 20 to 49.
    const cv::Rect band = in_image(cv::Rect(0, b.y - kBand, img.cols, kBand), img);
    cv::Mat outside = changed.clone();
    // Blanks the box with its margin and then the band, so that whatever is still set was drawn
    // where nothing should be. Both areas are cut to the image first, as OpenCV refuses a region
    // that reaches past it.
    outside(in_image(cv::Rect(b.x - kMargin, b.y - kMargin, b.width + 2 * kMargin, b.height + 2 * kMargin), img))
        .setTo(0);
    outside(band).setTo(0);
    EXPECT_EQ(cv::countNonZero(outside), 0) << what << ": drawn outside the box and its label";
    // The count of changed pixels in the band stands for the label's size. It includes the few
    // outline pixels just above the box, which are the same for two runs that draw the same box.
    return cv::countNonZero(changed(band));
  };

  for (const Case& c : cases) {
    const fs::path image = image_path(c.task, "square");
    const fs::path out = dir / c.command;
    // One detection keeps the picture simple enough for compare: with a second box, its outline
    // and label would count as drawn outside the first.
    const ToolRun run = run_tool({c.command, plan_path(c.task), image, "--max-det", "1", "-o", out, "--json", "-"});
    ASSERT_EQ(run.status, 0) << c.command << "\n" << run.err;
    const std::vector<Value> got = json_lines(run.out);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0]["results"].items.size(), 1u) << c.command;
    const Value& result = got[0]["results"].items[0];
    const cv::Rect b = box_of(result);
    // Fatal, because the crop at b.y - kBand below would otherwise start above the image, and a
    // full band of 30 rows is needed to hold the label.
    ASSERT_GE(b.y, kBand) << c.command << ": the fixture's best box leaves room for its label above it";
    const cv::Mat img = cv::imread(image.string(), cv::IMREAD_COLOR);
    const cv::Mat drawn = cv::imread((out / "square.png").string(), cv::IMREAD_COLOR);
    ASSERT_EQ(drawn.size(), img.size()) << c.command;

    const cv::Scalar color = class_color(int(result["class_id"].number));
    // Converted to the picture's own 8-bit BGR pixel type so that it can be compared with a pixel
    // directly. The exact match works because PNG stores pixels without loss.
    const cv::Vec3b bgr{uchar(color[0]), uchar(color[1]), uchar(color[2])};
    // The last row and first column inside the box belong to its outline. The bottom corner is
    // used since the label sits at the top.
    EXPECT_EQ(drawn.at<cv::Vec3b>(b.y + b.height - 1, b.x), bgr) << c.command << ": the box's bottom left corner";
    // At most 120 columns from the box's left side, fewer when the image ends sooner: a box 80
    // pixels from the right edge gives a crop 80 wide.
    const cv::Mat band = drawn(cv::Rect(b.x, b.y - kBand, std::min(120, img.cols - b.x), kBand));
    cv::Mat background, text;
    // With equal lower and upper bounds inRange keeps only pixels of exactly that colour, so
    // blended pixels at the edges of the letters count neither as background nor as text.
    cv::inRange(band, color, color, background);
    cv::inRange(band, cv::Scalar::all(255), cv::Scalar::all(255), text);
    EXPECT_GT(cv::countNonZero(background), 300) << c.command << ": the label's background";
    EXPECT_GT(cv::countNonZero(text), 50) << c.command << ": the label's text";
    const int label = compare(drawn, img, b, c.command);

    // The rest applies to detection only: it compares the label with the one draw_bbox makes and
    // then draws the same box under longer names.
    if (std::string(c.command) != "detect") continue;
    korvane::korvane_detector net(plan_path(c.task));
    // The same limit of one box as the tool's run, with the default thresholds, so that both
    // pictures show the same detection and differ only in the label.
    net.set_options(detect_options(kConfThresh, kNmsThresh, {}, 1));
    std::vector<std::vector<Detection>> dets;
    net.detect({img}, dets);
    std::vector<cv::Mat> library = {img.clone()};
    draw_bbox(library, dets);
    // Only the label's area is compared, cut to the image in both pictures so that the two crops
    // have equal size.
    EXPECT_GT(cv::norm(drawn(in_image(cv::Rect(b.x, b.y - kBand, 120, kBand), img)),
                       library[0](in_image(cv::Rect(b.x, b.y - kBand, 120, kBand), img)), cv::NORM_INF),
              0)
        << "the label is not draw_bbox's class number";

    // The same detection under a name four times as long.
    const std::vector<std::string> coco = read_names("coco.names");
    std::ofstream names(dir / "long.names");
    // Every name is repeated, not just the one that is drawn, so the file keeps one line per class
    // and the ids still match.
    for (size_t k = 0; k < coco.size(); ++k) names << coco[k] << coco[k] << coco[k] << coco[k] << "\n";
    names.close();
    const ToolRun longer = run_tool({c.command, plan_path(c.task), image, "--max-det", "1", "-o", dir / "long",
                                     "--labels", dir / "long.names"});
    ASSERT_EQ(longer.status, 0) << longer.err;
    const cv::Mat drawn_long = cv::imread((dir / "long" / "square.png").string(), cv::IMREAD_COLOR);
    // Both counts come from the same box on the same image, so the growth is the label's. It must
    // gain more than 300 changed pixels, which is beyond what a small difference in drawing would
    // give.
    EXPECT_GT(compare(drawn_long, img, b, "longer name"), label + 300) << "the label holds the class name";
  }
}

TEST(Tool, BuildWritesALoadablePlanThatInfoDescribes) {
  const fs::path plan = fresh_dir("build") / "det.plan";
  const ToolRun build = run_tool({"build", "det", weights_path("detector"), plan, "n"});
  ASSERT_EQ(build.status, 0) << build.err;
  ASSERT_GT(fs::file_size(plan), 1000u);
  const ToolRun info = run_tool({"info", plan});
  ASSERT_EQ(info.status, 0) << info.err;
  // Each text is searched for on its own, so their order in the output is not checked. The model
  // line gives width before height, while the binding gives channels, height, width.
  for (const std::string& want :
       {std::string("format version 3"), std::string("maximum batch 1"),
        "model: detection, sub-type n, " + std::to_string(kNumClass) + " classes, input " + std::to_string(kInputW) +
            " x " + std::to_string(kInputH) + ", precision FP16",
        "binding 0 input \"images\": 3 x " + std::to_string(kInputH) + " x " + std::to_string(kInputW) + ", float32",
        std::string("binding 1 output \"output\""), std::to_string(kNumClass) + " classes", std::string("strides 8 16 32"),
        std::string("segmentation no, pose no")})
    EXPECT_NE(info.out.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << info.out;
}

TEST(Tool, BuildBf16RecordsItsPrecision) {
  const fs::path plan = fresh_dir("build_bf16") / "det.plan";
  const ToolRun build = run_tool({"build", "det", weights_path("detector"), plan, "n", "--bf16"});
  ASSERT_EQ(build.status, 0) << build.err;
  // The build message says BF16 in any case, while the precision expected from info is taken from
  // KORVANE_BF16_PRECISION, which is set outside this test and need not be the same text.
  EXPECT_NE(build.err.find("korvane build: wrote " + plan.string() + " (BF16)"), std::string::npos) << build.err;
  const ToolRun info = run_tool({"info", plan});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find(std::string(", precision ") + KORVANE_BF16_PRECISION + "\n"), std::string::npos) << info.out;
}

// Builds twice with the same arguments. The first run has to read the images and write the cache;
// the second finds the cache and must not touch the images, which the listing of image names gives
// away.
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
  // Pins the first line of the cache, including its format number, so a change of the format has
  // to be made here as well.
  EXPECT_EQ(header, "korvane-int8-calibration 4 entropy");
  const auto first_plan = fs::file_size(plan);

  // The first plan is removed so that the size read after the second run can only be that of a
  // newly written file.
  fs::remove(plan);
  const ToolRun second =
      run_tool({"build", "det", weights_path("detector"), plan, "n", "--int8", images, "--calib-cache", cache});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("reading calib cache: " + cache.string()), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("tiny.png  "), std::string::npos) << "the cache was not used:\n" << second.out;
  EXPECT_EQ(second.out.find("writing calib cache"), std::string::npos) << second.out;
  // Compares sizes, not contents: it shows that the cached calibration leads to a plan of the same
  // shape.
  EXPECT_EQ(fs::file_size(plan), first_plan);
  const ToolRun info = run_tool({"info", plan});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("sub-type n, " + std::to_string(kNumClass) + " classes"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("precision INT8"), std::string::npos) << info.out;
}

// --input sets the network's size; the plan records it and detect letterboxes to it.
TEST(Tool, BuildTakesTheInputSizeThatInfoAndDetectUse) {
  const fs::path dir = fresh_dir("build_input");
  const fs::path plan = dir / "det320.plan", json = dir / "out.jsonl";
  // Width comes before height, and the two differ so that a swap would show: info must print 320 x
  // 256 for the input but 3 x 256 x 320 for the binding.
  const ToolRun build = run_tool({"build", "det", weights_path("detector"), plan, "n", "--input", "320x256"});
  ASSERT_EQ(build.status, 0) << build.err;
  const ToolRun info = run_tool({"info", plan});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("input 320 x 256, precision FP16"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("binding 0 input \"images\": 3 x 256 x 320"), std::string::npos) << info.out;
  const std::string img = image_path("detector", "square");
  const ToolRun detect = run_tool({"detect", plan, img, "--json", json});
  ASSERT_EQ(detect.status, 0) << detect.err;
  cv::Mat source = cv::imread(img, cv::IMREAD_COLOR);
  // Loads the plan just built, not the fixture's, so the library runs at the same input size as
  // the tool.
  korvane::korvane_detector net(plan.string());
  std::vector<std::vector<Detection>> want;
  net.detect({source}, want);
  ASSERT_FALSE(want[0].empty()) << "the fixture weights find objects at this size too";
  const std::vector<Value> lines = json_lines(read_file(json));
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<Value>& results = lines[0]["results"].items;
  ASSERT_EQ(results.size(), want[0].size());
  // Mapped from the plan's 320 x 256 frame, and clipped to the image.
  for (const Value& r : results) {
    const Value& box = r["box"];
    const cv::Rect got(int(box["x"].number), int(box["y"].number), int(box["width"].number), int(box["height"].number));
    bool found = false;
    // The input size is passed to get_rect, since the boxes are in the 320 x 256 frame and scaling
    // from any other size would put them elsewhere in the image. Detections are not marked as
    // used: each result only has to match one of them.
    for (Detection& d : want[0])
      found = found || (r["class_id"].number == d.class_id && std::fabs(r["confidence"].number - d.conf) < 1e-5 &&
                        got == (get_rect(source, d.bbox, 320, 256) & cv::Rect(0, 0, source.cols, source.rows)));
    EXPECT_TRUE(found) << "result at " << got << " is none of the library's detections mapped from 320 x 256";
  }
}

// The sub-type's second character picks the network with the extra scale: each front-end must call
// the builder of that scale, which the plan's record and its output layer's strides show.
struct ExtraScale {
  // Becomes part of the test's name and of its working folder, so it must be unique and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  const char* task;       // of korvane build
  const char* generated;  // network of the weights generator
  const char* sub_type;
  const char* input;      // small, to build quickly: a multiple of the largest stride
  // Written exactly as info prints them, since the test searches for this text.
  const char* strides;
  // The yes or no that info prints after the word pose.
  const char* pose;
};

// GoogleTest finds this through the argument's namespace and uses it when it names the parameter
// in a message; without it the struct would be shown as raw bytes.
void PrintTo(const ExtraScale& c, std::ostream* os) { *os << c.task << " " << c.sub_type; }

// Needs no members: each case works in a folder of its own and shares nothing with the others.
class BuildExtraScale : public ::testing::TestWithParam<ExtraScale> {};

TEST_P(BuildExtraScale, TakesTheNetworkOfTheSubType) {
  const ExtraScale& c = GetParam();
  const fs::path dir = fresh_dir(std::string("extra_scale_") + c.name);
  const fs::path wts = dir / "weights.wts", plan = dir / "model.plan";
  // Generates small weights for the wanted network, with a fixed seed so that runs repeat. The 2
  // classes given here are the ones looked for in the output of info.
  ASSERT_TRUE(runProgram({KORVANE_PYTHON, std::string(KORVANE_REFERENCE_DIR) + "/gen_weights.py", "--task", c.generated,
                          "--size", "n", "--classes", "2", "--seed", "3", "--out", wts.string()}));
  const ToolRun build = run_tool({"build", c.task, wts, plan, c.sub_type, "--input", c.input});
  ASSERT_EQ(build.status, 0) << build.err;
  const ToolRun info = run_tool({"info", plan});
  ASSERT_EQ(info.status, 0) << info.err;
  // A single number given to --input makes a square input, so 256 is expected as 256 x 256. The
  // strides are matched from the line's start to its end, so a missing or extra scale fails.
  for (const std::string& want :
       {std::string(", sub-type ") + c.sub_type + ", 2 classes, input " + c.input + " x " + c.input,
        std::string("\n  strides ") + c.strides + "; segmentation no, pose " + c.pose + "\n"})
    EXPECT_NE(info.out.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << info.out;
}

// Each input size is a multiple of that network's largest stride: 256 is 4 x 64 for the P6
// networks, and 224 is 7 x 32 for the P2 one.
INSTANTIATE_TEST_SUITE_P(Tool, BuildExtraScale,
                         ::testing::Values(ExtraScale{"det_p6", "det", "det-p6", "n6", "256", "8 16 32 64", "no"},
                                           ExtraScale{"det_p2", "det", "det-p2", "n2", "224", "4 8 16 32", "no"},
                                           ExtraScale{"pose_p6", "pose", "pose-p6", "n6", "256", "8 16 32 64", "yes"}),
                         [](const ::testing::TestParamInfo<ExtraScale>& info) { return info.param.name; });

// A plan of another task is refused before the library loads it, naming both tasks.
TEST(Tool, EveryInferenceSubcommandRefusesThePlansOfOtherTasks) {
  // Ties each subcommand to the fixture that holds its kind of plan and to the word the message
  // uses for that kind.
  const struct {
    const char* command;
    const char* fixture;
    const char* title;
  } tasks[] = {{"detect", "detector", "detection"},
               {"classify", "classifier", "classification"},
               {"pose", "pose_detector", "pose"},
               {"segment", "seg_detector", "segmentation"}};
  // A readable image, so the plan is the only thing the tool can object to.
  const std::string img = image_path("detector", "tiny");
  for (const auto& command : tasks)
    for (const auto& plan : tasks) {
      // Both loops run over the same array, so equal addresses mean a subcommand with its own
      // plan. That leaves 4 x 4 - 4 = 12 refused pairs.
      if (&command == &plan) continue;
      const ToolRun run = run_tool({command.command, plan_path(plan.fixture), img});
      EXPECT_EQ(run.status, 1) << command.command << " on the " << plan.fixture << " plan: " << run.err;
      EXPECT_NE(run.err.find(std::string("korvane ") + command.command + ": plan " + plan_path(plan.fixture).string() +
                             " is a " + plan.title + " plan, not a " + command.title + " plan\n"),
                std::string::npos)
          << run.err;
    }
}

TEST(Tool, BenchReportsLatencyAndTheTimeOfEachLayer) {
  // The run count of 1 is repeated in both the latency line and the profile heading, so the texts
  // below depend on this argument.
  const ToolRun run = run_tool({"bench", plan_path("detector"), "--runs", "1", "--profile"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("batch 1, 1 runs: median"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("per-layer profile, mean of 1 runs:"), std::string::npos) << run.out;
  // One known layer stands for the table: finding it shows that layers are listed by the names
  // used in the weights.
  EXPECT_NE(run.out.find("model.0.conv"), std::string::npos) << "no layer reported by its name:\n" << run.out;
}

// Inputs the tool refuses: one line on standard error naming the file or argument, and a status.
TEST(Tool, RefusedInputsGiveOneLineAndAStatus) {
  const fs::path dir = fresh_dir("refused");
  // Opened and closed at once, which leaves a file of zero bytes.
  std::ofstream(dir / "empty.plan").close();
  std::ofstream(dir / "garbage.plan") << "not a plan at all";
  // Two folders for two messages: no_images holds a file that is no image, while empty_folder
  // holds nothing at all.
  fs::create_directories(dir / "no_images");
  fs::create_directories(dir / "empty_folder");
  std::ofstream(dir / "no_images" / "readme.txt") << "text";
  const std::string plan = plan_path("detector"), wts = weights_path("detector");
  const std::string img = image_path("detector", "tiny");
  struct Case {
    std::vector<std::string> args;
    int status;
    // Part of the expected standard error, not all of it, so some cases stop before a limit whose
    // value they do not fix.
    std::string message;
  };
  // Status 1 is for files and folders that cannot be read, written or loaded, status 2 for a wrong
  // command line. Several classify, pose and segment cases carry the detector's plan and still
  // expect 2: their arguments have to be checked before the plan's task is.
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
      {{"detect", plan, img, "--conf", "1.5"}, 2, "--conf takes a number from 0 to 1, not '1.5'"},
      {{"detect", plan, img, "--conf", "0.5x"}, 2, "--conf takes a number from 0 to 1, not '0.5x'"},
      {{"pose", plan, img, "--conf", "nan"}, 2, "--conf takes a number from 0 to 1, not 'nan'"},
      {{"segment", plan, img, "--iou", "-0.1"}, 2, "--iou takes a number from 0 to 1, not '-0.1'"},
      {{"detect", plan, img, "--iou", ""}, 2, "--iou takes a number from 0 to 1, not ''"},
      {{"detect", plan, img, "--classes", "1,,2"}, 2, "--classes takes class ids (whole numbers from 0) separated by commas, not '1,,2'"},
      {{"detect", plan, img, "--classes", "2,"}, 2, "--classes takes class ids"},
      {{"pose", plan, img, "--classes", "-1"}, 2, "--classes takes class ids"},
      {{"segment", plan, img, "--classes", "person"}, 2, "--classes takes class ids"},
      {{"detect", plan, img, "--max-det", "0"}, 2, "--max-det takes a whole number from 1 to " + std::to_string(kMaxNumOutputBbox)},
      {{"detect", plan, img, "--max-det", "2.5"}, 2, "--max-det takes a whole number"},
      {{"classify", plan, img, "--conf", "0.5"}, 2, "unknown option --conf"},
      {{"detect", plan, img, "--threads", "0"}, 2, "--threads takes a whole number from 1 to"},
      {{"classify", plan, img, "--threads", "two"}, 2, "--threads takes a whole number"},
      {{"build", "det", wts, dir / "x.plan", "n", "--threads", "-2"}, 2, "--threads takes a whole number"},
      {{"info", plan, "--threads", "0"}, 2, "--threads takes a whole number"},
      {{"bench", plan, "--threads"}, 2, "--threads needs a value"},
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
      {{"build", "det", wts, dir / "x.plan", "n", "--bf16", "--int8", dir}, 2,
       "--bf16 and --int8 ask for two precisions; choose one"},
      {{"info", "missing.plan"}, 1, "cannot read plan 'missing.plan'"},
      {{"info", dir / "garbage.plan"}, 1, "cannot load plan '" + (dir / "garbage.plan").string() + "'"},
      {{"bench", plan, "--runs", "-1"}, 2, "--runs takes a whole number"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
  };
  for (const Case& c : cases) {
    // The command line is rebuilt for the failure messages, as the cases run in one loop and would
    // otherwise be hard to tell apart.
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    const ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, c.status) << line << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << line << "\nstderr: " << run.err;
    // Nothing may reach standard output on a refusal, so a program reading JSON from there never
    // receives an error message as data.
    EXPECT_TRUE(run.out.empty()) << line << "\nstdout: " << run.out;
    // The engine may log why it refused a plan; the tool's own message is one line.
    if (c.args[0] != "info") {
      EXPECT_EQ(lines(run.err).size(), 1u) << line << "\nstderr: " << run.err;
    }
  }
}

TEST(Tool, EverySubcommandHasHelp) {
  for (const std::string command : {"build", "detect", "pose", "segment", "classify", "info", "bench"}) {
    const ToolRun run = run_tool({command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    // A search backwards from position 0 can only match at the very start, so this tests that the
    // output begins with the usage line.
    EXPECT_EQ(run.out.rfind("usage: korvane " + command, 0), 0u) << run.out;
    std::vector<std::string> options = {"--threads N", "-h, --help"};
    if (command == "detect" || command == "pose" || command == "segment")
      options.insert(options.end(), {"--conf X", "--iou X", "--classes IDS", "--max-det N"});
    // The line break, the two spaces before the option and the space after it make sure that it is
    // found as an entry of the list and not merely mentioned in a sentence.
    for (const std::string& option : options)
      EXPECT_NE(run.out.find("\n  " + option + " "), std::string::npos) << command << " does not list " << option;
    const ToolRun short_form = run_tool({command, "-h"});
    EXPECT_EQ(short_form.status, 0) << command;
    // The two spellings must give the same text, character for character.
    EXPECT_EQ(short_form.out, run.out) << command;
  }
  for (const char* help : {"--help", "-h"}) {
    const ToolRun top = run_tool({help});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("classify <plan>"), std::string::npos);
    EXPECT_NE(top.out.find("korvane --version"), std::string::npos);
  }
}

TEST(Tool, VersionIsTheProjectVersion) {
  const ToolRun run = run_tool({"--version"});
  EXPECT_EQ(run.status, 0);
  // Compares the whole output, so anything printed besides the version line fails.
  EXPECT_EQ(run.out, std::string("korvane ") + KORVANE_VERSION + "\n");
  EXPECT_TRUE(run.err.empty()) << run.err;
}

// A model of 3 classes, as a user trains one: built and run with the library's defaults, its
// classes named by number since the shipped names are of another count, and classify's default
// top 5 taking the 3 there are.
TEST(Tool, ModelsOfAnotherClassCountRunWithNumberedClasses) {
  const std::string gen = std::string(KORVANE_REFERENCE_DIR) + "/gen_weights.py";
  const struct {
    const char* task;
    const char* command;
    std::vector<std::string> images;
  } models[] = {{"det", "detect", {"square"}}, {"cls", "classify", {"square"}}};
  for (const auto& m : models) {
    const std::string fixture = std::string("tool_three_") + m.task;
    // The generator helper reports through fatal assertions, which end only the helper; the
    // wrapper ends this test too, so it does not go on without weights.
    ASSERT_NO_FATAL_FAILURE(generate(fixture, m.images, gen, {"--task", m.task, "--size", "n", "--classes", "3"}));
    const fs::path plan = fresh_dir(fixture) / "three.plan";
    const ToolRun build = run_tool({"build", m.task, weights_path(fixture), plan, "n"});
    ASSERT_EQ(build.status, 0) << build.err;
    // No --labels is given, which is what leads to the notice about the class count checked next.
    const ToolRun run = run_tool({m.command, plan, image_path(fixture, "square"), "--json", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("the plan's model has 3 classes, not the"), std::string::npos) << run.err;
    const std::vector<Value> got = json_lines(run.out);
    ASSERT_EQ(got.size(), 1u) << run.out;
    const std::vector<Value>& results = got[0]["results"].items;
    if (std::string(m.task) == "cls") {
      EXPECT_EQ(results.size(), 3u) << run.out;
    }
    for (const Value& r : results) {
      // Ids must lie in 0 to 2. An output still read with the default class count could produce
      // ids beyond that.
      EXPECT_TRUE(r["class_id"].number >= 0 && r["class_id"].number < 3) << run.out;
      EXPECT_EQ(r["class_name"].text, "") << run.out;
    }
  }
}

// A class bias that makes every cell of the finest scale a candidate: more than the output layer
// holds. The front-end says so after the call, and the tool warns once a run.
TEST(Tool, WarnsOnceWhenTheOutputLayerIsFull) {
  const fs::path dir = fresh_dir("full_output");
  const fs::path wts = dir / "full.wts", plan = dir / "full.plan";
  // Copies the detector's weights text with one value of the named bias replaced, so the network
  // is otherwise the fixture's and builds in the same way.
  std::ofstream(wts) << with_weight(read_file(weights_path("detector")), "model.22.cv3.0.2.bias", 0, "41200000");
  const ToolRun build = run_tool({"build", "det", wts, plan, "n"});
  ASSERT_EQ(build.status, 0) << build.err;
  const std::string a = image_path("detector", "square"), b = image_path("detector", "landscape");
  // Two images in one run, because a warning given per image would look the same as one given per
  // run if there were only one.
  const ToolRun run = run_tool({"detect", plan, a, b});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string warning = "more candidates passed the output layer's threshold than the " +
                              std::to_string(kMaxNumOutputBbox) + " it holds; the most confident were kept";
  const size_t first = run.err.find(warning);
  EXPECT_NE(first, std::string::npos) << run.err;
  // Searches again from just after the first match. If there was none, first is npos and adding 1
  // wraps to 0, so the search simply repeats from the start and again finds nothing.
  EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << "warned more than once:\n" << run.err;

  // The fixture's own plan serves as the counterpart on the same image: the flag must be set for
  // the altered weights and clear for the usual ones, so one that is stuck at either value fails.
  korvane::korvane_detector full(plan.string()), usual(plan_path("detector").string());
  std::vector<std::vector<Detection>> out;
  full.detect({cv::imread(a)}, out);
  EXPECT_TRUE(full.output_capacity_reached());
  usual.detect({cv::imread(a)}, out);
  EXPECT_FALSE(usual.output_capacity_reached());
}

}  // namespace
