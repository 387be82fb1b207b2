#pragma once

#include <NvInfer.h>
#include <time.h>

#include <cstdint>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "check.h"

using Severity = nvinfer1::ILogger::Severity;

// Collects one message and, on flush or at destruction, writes it as a time-stamped, tagged line.
class LogStreamConsumerBuffer : public std::stringbuf {
 public:
  LogStreamConsumerBuffer(std::ostream& stream, const std::string& prefix, bool shouldLog)
      : std::stringbuf(std::ios_base::in | std::ios_base::out),
        mOutput(stream),
        mPrefix(prefix),
        mShouldLog(shouldLog) {}

  LogStreamConsumerBuffer(const LogStreamConsumerBuffer&) = delete;
  LogStreamConsumerBuffer& operator=(const LogStreamConsumerBuffer&) = delete;

  // Text that was never flushed still reaches the target.
  ~LogStreamConsumerBuffer() override {
    if (pbase() != pptr()) putOutput();
  }

  // "[MM/DD/YYYY-HH:MM:SS] ", every field zero-filled.
  static std::string formatTimeStamp(const std::tm& time) {
    std::ostringstream stamp;
    stamp << std::setfill('0') << '[' << std::setw(2) << time.tm_mon + 1 << '/' << std::setw(2)
          << time.tm_mday << '/' << std::setw(4) << time.tm_year + 1900 << '-' << std::setw(2)
          << time.tm_hour << ':' << std::setw(2) << time.tm_min << ':' << std::setw(2)
          << time.tm_sec << "] ";
    return stamp.str();
  }

 protected:
  int sync() override {
    putOutput();
    return 0;
  }

 private:
  // The stamp always goes to standard output, the tag and text to the target. The stamp is built
  // apart so that standard output's fill and width are left as the application set them.
  void putOutput() {
    if (!mShouldLog) return;
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);  // std::localtime shares one buffer between threads
    std::cout << formatTimeStamp(local);
    mOutput << mPrefix << str();
    str("");
    mOutput.flush();
  }

  std::ostream& mOutput;
  std::string mPrefix;
  bool mShouldLog;
};

// Owns the buffer; a first base so that the buffer exists before the stream that writes into it.
class LogStreamConsumerBase {
 public:
  LogStreamConsumerBase(std::ostream& stream, const std::string& prefix, bool shouldLog)
      : mBuffer(stream, prefix, shouldLog) {}

 protected:
  LogStreamConsumerBuffer mBuffer;
};

// A stream for one message of one severity: tagged, sent to the severity's stream, or dropped when
// the severity is less severe than the reportable one.
class LogStreamConsumer : protected LogStreamConsumerBase, public std::ostream {
 public:
  LogStreamConsumer(Severity reportableSeverity, Severity severity)
      : LogStreamConsumerBase(severityOstream(severity), severityPrefix(severity),
                              severity <= reportableSeverity),
        std::ostream(&mBuffer),
        mShouldLog(severity <= reportableSeverity),
        mSeverity(severity) {}

 private:
  static std::ostream& severityOstream(Severity severity) {
    return severity <= Severity::kWARNING ? std::cerr : std::cout;
  }

  static std::string severityPrefix(Severity severity) {
    static const char* const kTags[] = {"[F] ", "[E] ", "[W] ", "[I] ", "[V] "};
    int32_t const level = static_cast<int32_t>(severity);
    KORVANE_CHECK_MSG(level >= 0 && level <= static_cast<int32_t>(Severity::kVERBOSE),
                      ("log severity " + std::to_string(level) + " is outside 0..4").c_str());
    return kTags[level];
  }

 protected:
  bool mShouldLog;
  Severity mSeverity;
};

// The engine's logger: prints messages of mReportableSeverity or more severe, one line each.
class Logger : public nvinfer1::ILogger {
 public:
  explicit Logger(Severity severity) : mReportableSeverity(severity) {}

  // std::endl flushes, which emits the line; each call has its own consumer, so engine threads
  // never share a buffer.
  void log(Severity severity, const char* msg) noexcept override {
    LogStreamConsumer stream(mReportableSeverity, severity);
    stream << "[TRT] " << msg << std::endl;
  }

 private:
  Severity mReportableSeverity;
};
