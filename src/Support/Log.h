// src/Support/Log.h: internal, never installed. The library's log records. They go to glog, the
// logger of the application the library serves, which is loaded by the first record of the
// process (src/Support/SharedLibrary.h) instead of when the process starts: a program that
// never logs (a copy that meets no data error, a cache that removes every file it trims) maps
// neither glog nor what glog depends on (gflags, libunwind) and runs none of their start-up code.
// Where the program loaded glog itself (it linked it, set its flags, added a sink), the records
// reach that same instance, as if the library had linked it.
//
// Use: QEL_LOG(ERROR) << "fixed text " << path; one record per statement, tagged with the source
// file and line of the statement, as glog's LOG(severity) tags them. Any thread may write
// records; glog serialises them.
#pragma once

#include <sstream>
#include <string>

namespace Nolvar::Core::Log {

// glog's severities, by their numbers there.
enum class Severity : int { kWARNING = 1, kERROR = 2 };

// Writes `message` as one glog record of `severity` tagged with `file` and `line`. Loads glog by
// the first record of the process; where it cannot be loaded (not installed, or without the calls
// used), writes the record to the standard error stream instead, as glog writes a record before
// its set-up: "<W or E> <file>:<line>] <message>". Never raises; blocks while glog writes.
void Write(Severity severity, const char* file, int line, const std::string& message) noexcept;

// Write with glog loaded from `library` (a SONAME or a path, as dlopen takes it) for this one
// record, for a test to name one that is missing or is not glog.
void WriteThrough(const char* library, Severity severity, const char* file, int line,
                  const std::string& message) noexcept;

// One record being composed: the text streamed into stream() is written, when the object goes,
// by Write. Made by QEL_LOG only.
class Record {
 public:
  Record(Severity severity, const char* file, int line) noexcept
      : severity_(severity), file_(file), line_(line) {}
  ~Record() {
    try {
      Write(severity_, file_, line_, text_.str());
    } catch (...) {  // std::bad_alloc copying the text: the record is lost
    }
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  std::ostream& stream() noexcept { return text_; }

 private:
  Severity severity_;
  const char* file_;
  int line_;
  std::ostringstream text_;
};

}  // namespace Nolvar::Core::Log

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): the statement's own file and line, as LOG does
#define QEL_LOG(severity)                                                                     \
  ::Nolvar::Core::Log::Record(::Nolvar::Core::Log::Severity::k##severity, __FILE__, __LINE__) \
      .stream()
