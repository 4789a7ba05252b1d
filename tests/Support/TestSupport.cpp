/*
 * Supplies test plumbing: temporary directories and file contents, child processes with pipes to
 * pace them, and a log sink. A test's directory is made in SetUp and goes in TearDown unless the
 * test failed. RunInChild waits for its child at once, BackgroundChild in Join; both run the body
 * through RunChildBody, and what they hand back to the parent is an exit code.
 */
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "Support/ForkedChild.h"
#include "Support/LogCapture.h"
#include "Support/TempDirTest.h"

namespace QelTest {

std::filesystem::path MakeTempDir() {
  std::string dir = (std::filesystem::temp_directory_path() / "qelfs-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return dir;
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // close flushes, so checking after it also catches a late write error or a failed open. Streams
  // promise no errno, hence the fixed EIO.
  if (!out) {
    throw std::system_error(EIO, std::generic_category(), "write " + path.string());
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(ENOENT, std::generic_category(), "read " + path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  // Unsigned arithmetic wraps at 32 bits. Seed 0 starts at 1; the first step gives 1015568748,
  // whose top byte is 60, so the text begins with '<'.
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : text) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return text;
}

void TempDirTest::SetUp() { root_ = MakeTempDir(); }

void TempDirTest::TearDown() {
  if (HasFailure()) {
    std::cerr << "test data kept in " << root_ << '\n';
    return;
  }
  std::error_code ignored;  // a leftover directory in /tmp is no test failure
  // A test may have taken away its own rights on the directory; without them remove_all could not
  // empty it.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(root_, ignored);
}

namespace {

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Exits with 126 when the identity cannot be dropped and 125 when the body throws. The groups go
// first and the user last, because after setuid the process may no longer change the others.
[[noreturn]] void RunChildBody(const std::function<int()>& body, std::optional<uid_t> dropTo) {
  if (dropTo) {
    const gid_t gid = static_cast<gid_t>(*dropTo);
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(*dropTo) != 0) {
      ::_exit(126);
    }
  }
  int code = 125;
  try {
    code = body();
  } catch (...) {
    code = 125;
  }
  ::_exit(code);
}

}  // namespace

int RunInChild(const std::function<int()>& body, std::optional<uid_t> dropTo) {
  // Unflushed text would be copied into the child and could be printed twice.
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid == 0) {
    RunChildBody(body, dropTo);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitpid");
    }
  }
  return ExitStatus(status);
}

Pipe::Pipe() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

bool Pipe::Signal() {
  const char byte = 1;
  ssize_t n;
  do {
    n = ::write(fds_[1], &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// False at end of file, which comes once every copy of the write end is closed; after a fork the
// waiting process must call CloseWrite on its own copy.
bool Pipe::Wait() {
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(fds_[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

void Pipe::CloseRead() {
  if (fds_[0] >= 0) {
    (void)::close(fds_[0]);  // nothing to do about a failed close of a pipe end
    fds_[0] = -1;
  }
}

void Pipe::CloseWrite() {
  if (fds_[1] >= 0) {
    (void)::close(fds_[1]);  // as above
    fds_[1] = -1;
  }
}

BackgroundChild::BackgroundChild(const std::function<int()>& body) {
  std::cout.flush();
  std::cerr.flush();
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid_ == 0) {
    RunChildBody(body, std::nullopt);
  }
}

BackgroundChild::~BackgroundChild() { (void)Join(); }

int BackgroundChild::Join() {
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = ExitStatus(status);
    // A reaped pid may be given to another process: -1 keeps Kill off it and makes a second Join
    // return the stored status.
    pid_ = -1;
  }
  return status_;
}

bool BackgroundChild::Kill(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

LogCapture::LogCapture() { google::AddLogSink(this); }

LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char* /*fullFilename*/,
                      const char* baseFilename, int line, const struct ::tm* /*tmTime*/,
                      const char* message, size_t messageLen) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({severity, baseFilename, line, std::string(message, messageLen)});
}

std::vector<LogRecord> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied under the lock, since send may be adding records meanwhile.
  return records_;
}

}  // namespace QelTest
