// tests/Support/ForkedChild.h: running a piece of a test in a forked child process.
//
// The child reports by exit code only (a gtest assertion inside it would be lost); the parent
// always waits for it. Fork only from a test that has started no thread.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace QelTest {

// The uid/gid of the unprivileged user the permission cases drop to ("nobody").
constexpr uid_t kNobody = 65534;

// Forks; the child optionally drops root (setgroups, setgid, setuid to `dropTo`, in that order),
// runs `body` and _exits with its result (an escaping exception gives 125, a failed drop 126).
// Returns the child's exit status, or -1 when it did not exit normally (killed by a signal).
int RunInChild(const std::function<int()>& body, std::optional<uid_t> dropTo = std::nullopt);

// Sets the environment variable `name` to `value`, replacing it. For a child's body only: the
// environment belongs to the process, and a forked child runs no thread but its own, so nothing
// reads it meanwhile. True when set.
inline bool SetEnvironmentInChild(const char* name, const std::string& value) {
  return ::setenv(name, value.c_str(), 1) == 0;  // NOLINT(concurrency-mt-unsafe): see above
}

// A one-way pipe for hand-over between parent and child, never by sleeping.
class Pipe {
 public:
  Pipe();  // throws std::system_error
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // Writes one byte; false on failure.
  bool Signal();
  // Blocks until one byte arrives; false on end of file or failure.
  bool Wait();
  // Closes the end this side does not use (call in both processes after fork).
  void CloseRead();
  void CloseWrite();

 private:
  int fds_[2] = {-1, -1};
};

// A forked child that keeps running while the parent goes on; the destructor waits for it.
class BackgroundChild {
 public:
  explicit BackgroundChild(const std::function<int()>& body);
  ~BackgroundChild();
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;
  // Waits for the child; its exit status, or -1 when it did not exit normally.
  int Join();
  // Sends `signal` to the child while it has not been waited for; true when sent.
  bool Kill(int signal);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace QelTest
