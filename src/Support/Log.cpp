// The records through glog, loaded by the first of them.
#include "Support/Log.h"

#include <cstdio>
#include <new>
#include <ostream>
#include <string>
#include <utility>

#include <glog/logging.h>

#include "Support/SharedLibrary.h"

namespace Nolvar::Core::Log {
namespace {

// glog's record object, reached through its three calls in the loaded library. Only the size
// and alignment of google::LogMessage come from its header (the object is made here, in place);
// its calls are found by their names in the library, as the C++ ABI of this platform spells them:
// the constructor LogMessage(const char* file, int line, LogSeverity), stream() and the
// destructor, each taking the object as its first argument.
using Construct = void(google::LogMessage* self, const char* file, int line, int severity);
using Stream = std::ostream&(google::LogMessage* self);
using Destroy = void(google::LogMessage* self);

// A record through glog: false, writing nothing, when glog cannot be had. glog stays loaded once
// loaded (SharedLibrary), so the later records only find the three calls again.
bool WriteThroughGlog(const char* library, Severity severity, const char* file, int line,
                      const std::string& message) noexcept {
  SharedLibrary glog;
  Construct* construct = nullptr;
  Stream* stream = nullptr;
  Destroy* destroy = nullptr;
  if (!glog.Open(library) || !glog.FindAll(std::pair("_ZN6google10LogMessageC1EPKcii", &construct),
                                           std::pair("_ZN6google10LogMessage6streamEv", &stream),
                                           std::pair("_ZN6google10LogMessageD1Ev", &destroy))) {
    return false;
  }
  alignas(google::LogMessage) unsigned char storage[sizeof(google::LogMessage)];
  auto* record = reinterpret_cast<google::LogMessage*>(storage);
  construct(record, file, line, static_cast<int>(severity));
  try {
    stream(record) << message;
  } catch (...) {  // std::bad_alloc in the stream: the record goes out as far as it got
  }
  destroy(record);
  return true;
}

}  // namespace

void WriteThrough(const char* library, Severity severity, const char* file, int line,
                  const std::string& message) noexcept {
  if (!WriteThroughGlog(library, severity, file, line, message)) {
    (void)std::fprintf(stderr, "%c %s:%d] %s\n", severity == Severity::kERROR ? 'E' : 'W', file,
                       line, message.c_str());
  }
}

void Write(Severity severity, const char* file, int line, const std::string& message) noexcept {
  WriteThrough(QEL_GLOG_LIBRARY, severity, file, line, message);
}

}  // namespace Nolvar::Core::Log
