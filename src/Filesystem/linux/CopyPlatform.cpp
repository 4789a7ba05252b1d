// The copier's platform operations on Linux: lstat for the size; for the copy, a temporary file
// in the destination's directory (O_TMPFILE, else a hidden name made with O_EXCL), the data by
// FICLONE or copy_file_range in pieces (sendfile, then read/write, where that is refused), the
// extended attributes, ownership, mode and times, and then a link or rename that puts the
// finished file in the destination's place.
#include "Filesystem/CopyPlatform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <linux/fs.h>

namespace Nolvar::Core::CopyPlatform {

// What the hook may read of a copy under way.
struct CopyState {
  std::int64_t copied = 0;  // data bytes of this file written so far
};

namespace {

// The data is moved in pieces of this size: the hook (progress and a stop request) is called
// after each. Large enough for the disk's speed (bench/copy_vs_cp.sh), small enough that a stop
// is seen within a few megabytes.
constexpr std::size_t kPieceSize = std::size_t{4} << 20;
// Buffer of the read/write fallback, the last resort when no in-kernel copy is offered.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// Attempts at a free hidden name before giving up with EEXIST.
constexpr int kNameAttempts = 100;

// Owns one open descriptor; closes it when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() { Reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }
  void Reset(int fd) noexcept {
    if (fd_ >= 0) {
      (void)::close(fd_);  // read-side or not yet linked file: a failed close loses nothing
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

int OpenRetry(const char* path, int flags, mode_t mode = 0) noexcept {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

// A hidden name in `directory` that nobody is likely to have chosen: ".qelcopy-" and 16 hex
// digits from the system's random source (the clock and the attempt when that source fails).
std::string HiddenName(const std::string& directory, int attempt) {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);  // zero is still a usable seed
    const unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) * 1000003ULL +
                                   static_cast<unsigned long long>(now.tv_sec) +
                                   static_cast<unsigned long long>(attempt) * 7919ULL;
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string name = directory;
  name += "/.qelcopy-";
  for (unsigned char byte : bytes) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0x0f];
  }
  return name;
}

// The new file that becomes the destination. Until Commit succeeds it is either anonymous
// (O_TMPFILE: gone with its descriptor) or carries a hidden name that the destructor removes.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() {
    fd_.Reset(-1);
    if (!name_.empty()) {
      (void)::unlink(name_.c_str());  // the copy is already failing; nothing more to report
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int Get() const noexcept { return fd_.Get(); }

  // Makes the file in `directory`. An anonymous file, which nobody can open by name before it
  // is complete, gets the permission bits `mode` at once (less the umask); a named one 0600.
  // Returns 0 or an error number.
  int Open(const std::string& directory, mode_t mode) {
    directory_ = directory;
    fd_.Reset(OpenRetry(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 0777));
    if (fd_.IsOpen()) {
      return 0;
    }
    const int error = errno;
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
      return error;  // a missing directory, refused access: no point in a named file either
    }
    // The file system has no anonymous files (or the kernel predates them): a hidden name.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = HiddenName(directory, attempt);
      const int fd = OpenRetry(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_.Reset(fd);
        name_ = std::move(name);
        return 0;
      }
      if (errno != EEXIST) {
        return errno;
      }
    }
    return EEXIST;
  }

  // Puts the finished file in place of `destination`: an anonymous file is linked there at
  // once when nothing is there yet; otherwise one rename replaces what is there (a reader sees
  // the old file or the new one, never a part). Returns 0 or an error number; on failure the
  // destination is as it was and the destructor removes the temporary file.
  int Commit(const std::string& destination) {
    if (name_.empty()) {
      const int linked = Link(destination);
      if (linked == 0) {
        return 0;
      }
      if (linked != EEXIST) {
        return linked;
      }
      const int error = LinkAnonymous();  // something is there: link beside it, then rename
      if (error != 0) {
        return error;
      }
    }
    if (::rename(name_.c_str(), destination.c_str()) != 0) {
      return errno;
    }
    name_.clear();
    return 0;
  }

 private:
  // Links the anonymous file at `path`, which must not exist. Returns 0 or an error number.
  // Linking the descriptor itself needs CAP_DAC_READ_SEARCH; without it the kernel answers
  // ENOENT and the file is linked through its /proc/self/fd entry.
  int Link(const std::string& path) {
    if (::linkat(fd_.Get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
      return 0;
    }
    if (errno != ENOENT) {
      return errno;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                            : errno;
  }

  // Gives the anonymous file a hidden name (linkat cannot replace an existing destination).
  int LinkAnonymous() {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = HiddenName(directory_, attempt);
      const int error = Link(name);
      if (error == 0) {
        name_ = std::move(name);
        return 0;
      }
      if (error != EEXIST) {
        return error;
      }
    }
    return EEXIST;
  }

  std::string directory_;
  std::string name_;  // the hidden name while one exists on disk
  Descriptor fd_;
};

// One file's copy: the hook, its arguments and the state it reads.
class Copy {
 public:
  Copy(const std::string& source, const std::string& destination, CopyHook hook, void* context)
      : source_(source), destination_(destination), hook_(hook), context_(context) {}

  // Returns 0 or an error number.
  int Run() {
    Descriptor in(OpenRetry(source_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in.IsOpen()) {
      return errno;
    }
    struct stat status {};
    if (::fstat(in.Get(), &status) != 0) {
      return errno;
    }
    if (S_ISDIR(status.st_mode)) {
      return EISDIR;
    }
    if (!S_ISREG(status.st_mode)) {
      return EINVAL;  // devices, pipes and sockets are no files to copy
    }
    TemporaryFile out;
    int error = out.Open(DirectoryOf(destination_), status.st_mode);
    struct stat made {};
    if (error == 0 && ::fstat(out.Get(), &made) != 0) {
      error = errno;
    }
    if (error == 0) {
      error = CopyData(in.Get(), out.Get(), status.st_size);
    }
    if (error == 0) {
      error = CopyOwnershipAndMode(out.Get(), status, made);
    }
    if (error == 0) {
      error = CopyAttributes(in.Get(), out.Get());
    }
    if (error == 0) {
      const timespec times[2] = {status.st_atim, status.st_mtim};
      error = ::futimens(out.Get(), times) == 0 ? 0 : errno;
    }
    if (error == 0) {
      error = out.Commit(destination_);
    }
    return error;
  }

 private:
  // True when the hook answers quit.
  bool Quits(int kind, int stage) {
    return hook_(kind, stage, &state_, source_.c_str(), destination_.c_str(), context_) == kQuit;
  }

  // A piece copied: count it and ask the hook. Returns 0 or ECANCELED.
  int Advance(ssize_t written) {
    state_.copied += written;
    return Quits(kCopyData, kProgress) ? ECANCELED : 0;
  }

  // The data error `error`: tell the hook (its answer changes nothing) and end with the error.
  int DataError(int error) {
    (void)Quits(kCopyData, kError);  // the copy ends with the data error in either case
    return error;
  }

  // Copies the bytes the source holds when it is opened (to its end when it claims size 0, as
  // files of virtual file systems do). Returns 0, ECANCELED or the data error's number.
  int CopyData(int in, int out, off_t size) {
    if (Quits(kCopyData, kStart)) {
      return ECANCELED;
    }
    if (size > 0 && ::ioctl(out, FICLONE, in) == 0) {
      // Shared extents: the whole file in one step.
      int error = Advance(size);
      if (error == 0 && Quits(kCopyData, kFinish)) {
        error = ECANCELED;
      }
      return error;
    }
    enum class Method { kRange, kSendfile, kReadWrite } method = Method::kRange;
    std::vector<char> buffer;
    const auto remaining = [&]() -> std::size_t {
      if (size <= 0) {
        return kPieceSize;
      }
      return static_cast<std::size_t>(std::min<std::int64_t>(kPieceSize, size - state_.copied));
    };
    while (size <= 0 || state_.copied < size) {
      const std::size_t want = remaining();
      ssize_t n = -1;
      switch (method) {
        case Method::kRange:
          n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
          if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EBADF)) {
            method = Method::kSendfile;  // not offered here: the next method, same offsets
            continue;
          }
          if (n == 0 && state_.copied == 0 && size > 0) {
            method = Method::kReadWrite;  // some file systems answer 0 instead of refusing
            continue;
          }
          break;
        case Method::kSendfile:
          n = ::sendfile(out, in, nullptr, want);
          if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
            method = Method::kReadWrite;
            continue;
          }
          break;
        case Method::kReadWrite:
          if (buffer.empty()) {
            buffer.resize(kBufferSize);
          }
          n = ReadWrite(in, out, buffer, std::min(want, buffer.size()));
          break;
      }
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return DataError(errno);
      }
      if (n == 0) {
        break;  // the end of the source came early (it shrank, or it had no stated size)
      }
      if (const int error = Advance(n); error != 0) {
        return error;
      }
    }
    return Quits(kCopyData, kFinish) ? ECANCELED : 0;
  }

  // One read of at most `want` bytes and the writes that store it all. Returns the bytes stored,
  // 0 at the end of the source, or -1 with errno.
  static ssize_t ReadWrite(int in, int out, std::vector<char>& buffer, std::size_t want) {
    ssize_t got;
    do {
      got = ::read(in, buffer.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      return got;
    }
    ssize_t stored = 0;
    while (stored < got) {
      const ssize_t n =
          ::write(out, buffer.data() + stored, static_cast<std::size_t>(got - stored));
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return -1;
      }
      stored += n;
    }
    return stored;
  }

  // Ownership where permitted, then the mode; the set-ID bits go when the owner cannot be kept.
  // `made` is the new file as it was made: what already matches is not set again. Returns 0 or
  // an error number.
  static int CopyOwnershipAndMode(int out, const struct stat& status, const struct stat& made) {
    mode_t mode = status.st_mode & 07777;
    if ((made.st_uid != status.st_uid || made.st_gid != status.st_gid) &&
        ::fchown(out, status.st_uid, status.st_gid) != 0) {
      if (errno != EPERM && errno != EINVAL) {
        return errno;
      }
      (void)::fchown(out, static_cast<uid_t>(-1), status.st_gid);  // keep the group if allowed
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if ((made.st_mode & 07777) == mode) {
      return 0;
    }
    return ::fchmod(out, mode) == 0 ? 0 : errno;
  }

  // Reads one list or value into `buffer` through `call(data, size)`, growing it as needed.
  // Returns the length, or -1 with errno.
  template <typename Call>
  static ssize_t ReadGrowing(std::vector<char>& buffer, Call call) {
    for (;;) {
      ssize_t n = call(buffer.data(), buffer.size());
      if (n >= 0 || errno != ERANGE) {
        return n;
      }
      n = call(nullptr, 0);  // the size it needs now
      if (n < 0) {
        return n;
      }
      buffer.resize(static_cast<std::size_t>(n) + 1);
    }
  }

  static bool CannotKeep(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM || error == EACCES;
  }

  // Every extended attribute the process can read, one event after each copied. Attributes the
  // process may not read, or the destination does not take or may not be given, are left out.
  // Returns 0, ECANCELED or an error number.
  int CopyAttributes(int in, int out) {
    std::vector<char> names(1024);
    const ssize_t length = ReadGrowing(
        names, [in](char* data, std::size_t size) { return ::flistxattr(in, data, size); });
    if (length < 0) {
      return CannotKeep(errno) ? 0 : errno;
    }
    std::vector<char> value(4096);
    for (ssize_t at = 0; at < length;) {
      const char* name = names.data() + at;
      at += static_cast<ssize_t>(std::strlen(name)) + 1;
      const ssize_t size = ReadGrowing(value, [in, name](char* data, std::size_t capacity) {
        return ::fgetxattr(in, name, data, capacity);
      });
      if (size < 0) {
        if (errno == ENODATA || CannotKeep(errno)) {
          continue;  // gone meanwhile, or not readable by this process
        }
        return errno;
      }
      if (::fsetxattr(out, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
        if (CannotKeep(errno)) {
          continue;
        }
        return errno;
      }
      if (Quits(kCopyXattr, kFinish)) {
        return ECANCELED;
      }
    }
    return 0;
  }

  const std::string& source_;
  const std::string& destination_;
  CopyHook hook_;
  void* context_;
  CopyState state_;
};

}  // namespace

int GetCopiedBytes(const CopyState* state, std::int64_t* copied) noexcept {
  if (state == nullptr || copied == nullptr) {
    return -1;
  }
  *copied = state->copied;
  return 0;
}

std::uint64_t SourceSize(const std::string& utf8Path) noexcept {
  struct stat status {};
  if (::lstat(utf8Path.c_str(), &status) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

int CopyFileWithHook(const std::string& source, const std::string& destination, CopyHook hook,
                     void* context) noexcept {
  int error;
  try {
    error = Copy(source, destination, hook, context).Run();
  } catch (...) {
    error = ENOMEM;  // only allocation can raise in there
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace Nolvar::Core::CopyPlatform
