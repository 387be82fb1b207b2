/*
 * Checks the text, stream, time stamp and flushing of messages sent through Logger and
 * LogStreamConsumer. The fixture points std::cout and std::cerr at recording buffers and fixes the
 * time zone, then puts both back after each test. Tests write messages and call captured(), which
 * removes and counts the stamps so that the remaining text can be compared exactly. Reading does
 * not empty the buffers, so a test that checks several cases separately has to call clear()
 * between them. The stamp format and the fatal severity check need no captured streams and stand
 * outside the fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "logging.h"

namespace {

// captured() fills this by position, so the order of the fields matters: out and err could be
// swapped without a compile error.
struct Captured {
  std::string out;  // standard output with the time stamps taken out
  int stamps;       // time stamps found on standard output
  std::string err;
  bool flushed;  // both streams were flushed after their last write
};

// A string buffer that remembers how much had been written when it was last flushed.
class FlushRecordingBuffer : public std::stringbuf {
 public:
  size_t flushedSize() const { return mFlushedSize; }

  // The flushed size is reset with the text; otherwise an emptied buffer would compare 0 with the
  // old size and look unflushed.
  void clear() {
    str("");
    mFlushedSize = 0;
  }

 protected:
  // std::flush and std::endl arrive here through the stream. A result of -1 would set the stream's
  // badbit.
  int sync() override {
    mFlushedSize = str().size();
    return 0;
  }

 private:
  size_t mFlushedSize = 0;
};

// Captures standard output and error. The zone is fixed five hours east of UTC so that a stamp in
// UTC cannot pass for local time.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    mHadZone = zone != nullptr;
    // Copied because setenv may invalidate the pointer from getenv. The separate flag tells an
    // unset variable from an empty one.
    if (mHadZone) mZone = zone;
    // POSIX counts the offset westward, so -5 means east: 12:00 UTC reads as 17:00.
    setenv("TZ", "KRV-5", 1);
    tzset();
    // Taken before any message, as the earliest second a stamp can show.
    mFrom = std::time(nullptr);
    mOldOut = std::cout.rdbuf(&mOut);
    mOldErr = std::cerr.rdbuf(&mErr);
  }

  void TearDown() override {
    // The streams get their own buffers back before the recording ones are destroyed with the
    // fixture; otherwise they would point at dead objects.
    std::cout.rdbuf(mOldOut);
    std::cerr.rdbuf(mOldErr);
    if (mHadZone) {
      setenv("TZ", mZone.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  void clear() {
    mOut.clear();
    mErr.clear();
  }

  // Takes out every stamp of a local time between SetUp and now.
  Captured captured() const {
    Captured result{mOut.str(), 0, mErr.str(),
                    mOut.flushedSize() == mOut.str().size() && mErr.flushedSize() == mErr.str().size()};
    // Every second since SetUp is tried, so a test that crosses a second boundary still has all
    // its stamps found.
    for (std::time_t second = mFrom; second <= std::time(nullptr); ++second) {
      std::tm local{};
      localtime_r(&second, &local);
      const std::string stamp = LogStreamConsumerBuffer::formatTimeStamp(local);
      // The search resumes at the same position because erasing moves the following text there. An
      // empty stamp would match forever, hence the check.
      for (size_t at = result.out.find(stamp); !stamp.empty() && at != std::string::npos;
           at = result.out.find(stamp, at)) {
        result.out.erase(at, stamp.size());
        ++result.stamps;
      }
    }
    return result;
  }

 private:
  FlushRecordingBuffer mOut;
  FlushRecordingBuffer mErr;
  std::streambuf* mOldOut = nullptr;
  std::streambuf* mOldErr = nullptr;
  std::time_t mFrom = 0;
  bool mHadZone = false;
  std::string mZone;
};

TEST_F(LoggingTest, LessSevereMessagesPrintNothingNotEvenAStamp) {
  struct Case {
    Severity reportable;
    Severity severity;
    bool printed;
  };
  const Case cases[] = {
      {Severity::kWARNING, Severity::kINFO, false},
      {Severity::kWARNING, Severity::kVERBOSE, false},
      {Severity::kWARNING, Severity::kWARNING, true},
      {Severity::kWARNING, Severity::kINTERNAL_ERROR, true},
      {Severity::kINTERNAL_ERROR, Severity::kERROR, false},
      {Severity::kINTERNAL_ERROR, Severity::kINTERNAL_ERROR, true},
      {Severity::kVERBOSE, Severity::kVERBOSE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("reportable " + std::to_string(static_cast<int>(c.reportable)) + ", severity " +
                 std::to_string(static_cast<int>(c.severity)));
    // All rows share one fixture, and text left from a printed row would fail the next silent one.
    clear();
    Logger(c.reportable).log(c.severity, "shape mismatch");
    const Captured got = captured();
    EXPECT_EQ(got.stamps, c.printed ? 1 : 0);
    if (c.printed) {
      // The streams are joined because only whether the message appears matters here, not where.
      EXPECT_NE((got.out + got.err).find("[TRT] shape mismatch\n"), std::string::npos);
    } else {
      EXPECT_EQ(got.out + got.err, "");
    }
  }
}

TEST_F(LoggingTest, ErrorStampsStandardOutputAndWritesTheLineToStandardError) {
  Logger(Severity::kWARNING).log(Severity::kERROR, "engine plan is corrupt");
  const Captured got = captured();
  EXPECT_EQ(got.stamps, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "[E] [TRT] engine plan is corrupt\n");
  // The stamp's zero fill must not stay on the application's stream.
  EXPECT_EQ(std::cout.fill(), ' ');
}

TEST_F(LoggingTest, EachSeverityHasItsTagAndStream) {
  struct Case {
    Severity severity;
    const char* tag;
    bool toStandardError;
  };
  const Case cases[] = {
      {Severity::kINTERNAL_ERROR, "[F] ", true}, {Severity::kERROR, "[E] ", true},
      {Severity::kWARNING, "[W] ", true},        {Severity::kINFO, "[I] ", false},
      {Severity::kVERBOSE, "[V] ", false},
  };
  std::string expectedOut;
  std::string expectedErr;
  for (const Case& c : cases) {
    Logger(Severity::kVERBOSE).log(c.severity, "message");
    (c.toStandardError ? expectedErr : expectedOut) += std::string(c.tag) + "[TRT] message\n";
  }
  const Captured got = captured();
  // Messages bound for standard error put their stamp on standard output too, so all five are
  // counted there.
  EXPECT_EQ(got.stamps, 5);
  EXPECT_EQ(got.out, expectedOut);
  EXPECT_EQ(got.err, expectedErr);
  EXPECT_TRUE(got.flushed);
}

TEST_F(LoggingTest, UnflushedTextIsEmittedWhenTheConsumerEnds) {
  {
    LogStreamConsumer kept(Severity::kVERBOSE, Severity::kWARNING);
    LogStreamConsumer dropped(Severity::kWARNING, Severity::kINFO);
    kept << "no newline";
    dropped << "filtered";
    // The text is held back until the consumer is destroyed at the closing brace. Only then does
    // one stamp appear, for the kept message alone, and no newline is added.
    EXPECT_EQ(captured().err, "");
  }
  const Captured got = captured();
  EXPECT_EQ(got.stamps, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "[W] no newline");
}

TEST_F(LoggingTest, EveryFlushEmitsOnlyTheTextSinceTheLastOne) {
  {
    LogStreamConsumer stream(Severity::kVERBOSE, Severity::kERROR);
    stream << "first" << std::endl << "second" << std::endl;
  }
  const Captured got = captured();
  // Two flushes give two stamps; the destructor finds nothing left and adds no third.
  EXPECT_EQ(got.stamps, 2);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "[E] first\n[E] second\n");
}

TEST(LoggingTimeStamp, EveryFieldIsZeroFilled) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* stamp;
  };
  const Case cases[] = {
      {2026, 2, 3, 9, 5, 7, "[02/03/2026-09:05:07] "},
      {2026, 12, 19, 3, 46, 3, "[12/19/2026-03:46:03] "},
      {987, 10, 31, 23, 59, 59, "[10/31/0987-23:59:59] "},
  };
  for (const Case& c : cases) {
    std::tm time{};
    // std::tm counts years from 1900 and months from 0, so 2026 is stored as 126 and February as
    // 1. Year 987 becomes -913 and must print as 0987.
    time.tm_year = c.year - 1900;
    time.tm_mon = c.month - 1;
    time.tm_mday = c.day;
    time.tm_hour = c.hour;
    time.tm_min = c.minute;
    time.tm_sec = c.second;
    EXPECT_EQ(LogStreamConsumerBuffer::formatTimeStamp(time), c.stamp);
  }
}

TEST(LoggingDeathTest, SeverityOutsideTheEnumerationEndsTheProcess) {
  // These are the nearest values on either side of the valid range. Level 5 must end the process
  // even though a kWARNING logger holds back less severe messages, so the range check cannot come
  // after that filter.
  for (int level : {-1, 5}) {
    EXPECT_EXIT(Logger(Severity::kWARNING).log(static_cast<Severity>(level), "message"), ::testing::ExitedWithCode(1),
                "log severity " + std::to_string(level) + " is outside 0\\.\\.4")
        << level;
  }
}

}  // namespace
