// tests/Support/LogCapture.h: collects the glog records sent while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace QelTest {

struct LogRecord {
  google::LogSeverity severity;
  std::string file;  // base name of the source file
  int line;
  std::string message;
};

// Registers itself as a google::LogSink on construction and removes itself on destruction.
// Thread-safe: records may arrive from any thread.
class LogCapture : public google::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;
  void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
            int line, const struct ::tm* tmTime, const char* message, size_t messageLen) override;
  std::vector<LogRecord> Records() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;  // guarded by mutex_
};

}  // namespace QelTest
