/*
 * Holds the classifier to reference probabilities read from files, and checks how it treats odd
 * inputs and settings. The fixture's tests share one classifier, loaded from the task's plan file
 * once per suite, while the other tests construct their own. Comparisons with the reference go
 * through expect_top_classes, which takes the full probability vector of an image and so can judge
 * both the class and its rank. The two score tests first have a short-lived producer write a plan,
 * then load that plan, compare, and delete what they wrote.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <opencv2/imgproc.hpp>

#include "frontend_fixture.h"
#include "korvane_classifier.h"

namespace {

using namespace fixture;
using korvane::korvane_classifier;

const char* const kTask = "classifier";
constexpr float kProbTolerance = 1e-4f;

using Results = std::vector<std::vector<Classification>>;

class Classifier : public ::testing::Test {
 protected:
  // One object serves every TEST_F here, so the tests also rely on a classify call leaving nothing
  // behind that alters the next.
  static void SetUpTestSuite() { classifier = new korvane_classifier(plan_path(kTask)); }
  static void TearDownTestSuite() {
    delete classifier;
    classifier = nullptr;
  }
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
  // result; the fallback keeps out[0] from being read when nothing came back.
  static std::vector<Classification> classify_one(korvane_classifier& c, const cv::Mat& img, int top_k) {
    Results out;
    c.classify({img}, out, top_k);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::vector<Classification>() : out[0];
  }
  static korvane_classifier* classifier;
};

korvane_classifier* Classifier::classifier = nullptr;

// The top classes of one image against the reference probabilities: each class carries its
// probability, and the k-th carries the k-th largest (so near-ties may come in either order).
void expect_top_classes(const std::vector<Classification>& got, const std::vector<float>& probs, size_t k,
                        const std::string& what) {
  ASSERT_EQ(got.size(), k) << what;
  std::vector<float> sorted = probs;
  std::sort(sorted.begin(), sorted.end(), std::greater<float>());
  for (size_t n = 0; n < got.size(); ++n) {
    // Both bounds are fatal because class_id indexes probs just below.
    ASSERT_GE(got[n].class_id, 0);
    ASSERT_LT(got[n].class_id, kClsNumClass);
    float want = probs[got[n].class_id];
    // The margin is 1e-4 plus a thousandth of the wanted value: a probability of 0.8 may be off by
    // 0.0009.
    EXPECT_NEAR(got[n].conf, want, kProbTolerance + 1e-3f * want) << what << ": class " << got[n].class_id;
    EXPECT_NEAR(got[n].conf, sorted[n], kProbTolerance + 1e-3f * sorted[n]) << what << ": rank " << n;
    if (n > 0) {
      EXPECT_GE(got[n - 1].conf, got[n].conf) << what;
    }
  }
}

std::vector<float> reference_probs(size_t image) {
  return read_tensor(ref_file(kTask, "probs_" + std::to_string(image) + ".bin")).values;
}

// Every shape is cropped to its central square before the resize: a wrong crop changes the
// probabilities well beyond the tolerance.
TEST_F(Classifier, MatchesTheReferencePipeline) {
  std::vector<cv::Mat> images = load_images(kTask, classifier_images());
  std::vector<cv::Mat> call = images;
  // classify appends one entry per input, empty images included. With one entry already present,
  // call[i] lands in results[1 + i], so the empty image at call[1] gives results[2].
  call.insert(call.begin() + 1, cv::Mat());
  Results results = {{Classification{777, 0.25f}}};
  classifier->classify(call, results, 5);
  ASSERT_EQ(results.size(), 1 + call.size());
  ASSERT_EQ(results[0].size(), 1u);
  EXPECT_EQ(results[0][0].class_id, 777);
  EXPECT_TRUE(results[2].empty());
  // The higher index goes first, since erasing the front would shift the empty entry down to 1.
  // Afterwards results[i] belongs to images[i].
  results.erase(results.begin() + 2);
  results.erase(results.begin());
  for (size_t i = 0; i < images.size(); ++i) {
    std::vector<float> probs = reference_probs(i);
    ASSERT_EQ(probs.size(), size_t(kClsNumClass));
    expect_top_classes(results[i], probs, 5, classifier_images()[i]);
  }
}

TEST_F(Classifier, GivesAtMostTopKClasses) {
  cv::Mat square = load_images(kTask, {"square"})[0];
  // The index is the image's position in classifier_images(), as in the test above.
  std::vector<float> probs = reference_probs(2);
  struct Case {
    int top_k;
    size_t size;
  };
  // Zero and negative values ask for nothing, and 2000 is cut down to the number of classes.
  for (Case c : {Case{0, 0}, Case{-3, 0}, Case{1, 1}, Case{5, 5}, Case{2000, size_t(kClsNumClass)}}) {
    std::vector<Classification> got = classify_one(*classifier, square, c.top_k);
    expect_top_classes(got, probs, c.size, "top_k " + std::to_string(c.top_k));
    // Only the complete list can be expected to sum to 1 and to name each class once.
    if (c.size != size_t(kClsNumClass)) continue;
    std::vector<bool> seen(kClsNumClass, false);
    double sum = 0;
    for (const Classification& k : got) {
      EXPECT_FALSE(seen[k.class_id]) << "class " << k.class_id << " twice";
      seen[k.class_id] = true;
      sum += k.conf;
    }
    EXPECT_NEAR(sum, 1.0, 1e-4);
  }
}

TEST_F(Classifier, TakesGreyAndBgraImagesAsBgr) {
  cv::Mat bgr = load_images(kTask, {"landscape"})[0];
  cv::Mat grey, grey_bgr, bgra;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(grey, grey_bgr, cv::COLOR_GRAY2BGR);
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  auto same = [](const std::vector<Classification>& a, const std::vector<Classification>& b) {
    // Equality is exact, without a tolerance: both forms carry the same colour values, so any
    // difference comes from the conversion.
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (a[k].class_id != b[k].class_id || a[k].conf != b[k].conf) return false;
    return true;
  };
  EXPECT_TRUE(same(classify_one(*classifier, bgra, 5), classify_one(*classifier, bgr, 5)));
  EXPECT_TRUE(same(classify_one(*classifier, grey, 5), classify_one(*classifier, grey_bgr, 5)));
}

TEST(ClassifierDeathTest, NamesAnImageTypeItCannotTake) {
  EXPECT_DEATH(
      {
        korvane_classifier classifier(plan_path(kTask));
        Results results;
        classifier.classify({cv::Mat(8, 8, CV_32FC3)}, results, 5);
      },
      "korvane_classifier::classify: image 0 has type CV_32FC3");
}

TEST(ClassifierDeathTest, SaysWhenThePlanFileCannotBeWritten) {
  EXPECT_DEATH(
      {
        korvane_classifier producer("");
        producer.wts_2_engine(weights_path(kTask), "/no/such/dir/model.engine", "n");
      },
      "Could not open plan output file.*/no/such/dir/model.engine");
}

// Rewrites the weights file with `offset` added to every value of the blob `name`.
void offset_blob(const fs::path& from, const fs::path& to, const std::string& name, float offset) {
  std::ifstream in(from);
  std::ofstream out(to);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    // The trailing space is part of the match, so a blob whose name merely begins with `name` is
    // left alone.
    if (line.compare(0, name.size() + 1, name + " ") == 0) {
      found = true;
      std::istringstream words(line);
      std::string word;
      size_t count = 0;
      words >> word >> count;
      out << name << " " << count;
      for (size_t i = 0; i < count && words >> word; ++i) {
        // Each value is stored as the hex digits of its float bits. With an offset of 150,
        // 3f800000 (1.0) becomes 43170000 (151.0).
        uint32_t bits = uint32_t(std::stoul(word, nullptr, 16));
        float v;
        std::memcpy(&v, &bits, 4);
        v += offset;
        std::memcpy(&bits, &v, 4);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", bits);
        out << " " << hex;
      }
      out << "\n";
    } else {
      out << line << "\n";
    }
  }
  ASSERT_TRUE(found) << "no blob " << name << " in " << from;
}

// Raw scores above about 88 overflow a plain exponential to infinity. Adding one constant to every
// class score leaves the probabilities as they were.
TEST(ClassifierScores, ScoresAboveTheExponentialRangeGiveTheSameProbabilities) {
  const fs::path wts = task_dir(kTask) / "shifted.wts";
  const fs::path plan = task_dir(kTask) / "shifted.engine";
  // With 150 added, every score above about -62 passes the limit of 88.
  ASSERT_NO_FATAL_FAILURE(offset_blob(weights_path(kTask), wts, "model.9.linear.bias", 150.0f));
  {
    // The producer is gone before the plan is loaded, so the classifier below depends on the file
    // alone.
    korvane_classifier producer("");
    ASSERT_TRUE(producer.wts_2_engine(wts, plan, "n"));
  }
  korvane_classifier shifted(plan);
  Results results;
  shifted.classify(load_images(kTask, {"square"}), results, kClsNumClass);
  ASSERT_EQ(results.size(), 1u);
  expect_top_classes(results[0], reference_probs(2), size_t(kClsNumClass), "scores shifted by 150");
  fs::remove(wts);
  fs::remove(plan);
}

// The classifier ignores a second character of the sub-type: "n6" builds the ordinary network that
// "n" weights fit.
TEST(ClassifierScores, IgnoresTheScaleCharacterOfTheSubType) {
  const fs::path plan = task_dir(kTask) / "n6.engine";
  {
    korvane_classifier producer("");
    ASSERT_TRUE(producer.wts_2_engine(weights_path(kTask), plan, "n6"));
  }
  korvane_classifier from_n6(plan);
  Results results;
  from_n6.classify(load_images(kTask, {"square"}), results, 5);
  ASSERT_EQ(results.size(), 1u);
  expect_top_classes(results[0], reference_probs(2), 5, "plan of n6");
  fs::remove(plan);
}

}  // namespace
