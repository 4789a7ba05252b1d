// tests/Filesystem/InterruptInjection.cpp: see InterruptInjection.h. This file declares the libc
// functions it replaces itself (with the C library's exception specifications) and includes no
// header that declares them, so that its definitions cannot disagree with the system's.
#include "Filesystem/InterruptInjection.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>

// Replaces a set of libc functions with wrappers that either fail on request or forward to the C
// library. Each wrapper looks up the real function on its first call, then asks Inject whether
// this call is to fail; only when it answers no are the arguments passed on. Arm fills the
// counters that Inject consumes, and Injected and Calls read back what happened. All counters are
// thread_local, so arming, the calls under test and the reading of the counts must happen on the
// same thread.
struct stat;
// Only pointers to these structs are passed through, so incomplete types are enough. They are
// declared at global scope because a struct first named inside a parameter list would be a
// different type, local to that declaration.
struct timespec;

namespace QelTest::Interrupt {
namespace {

// The five arrays are indexed by Call and start at zero in each thread, so a thread that never
// armed anything forwards all its calls.
thread_local int passing[kCallCount] = {};
thread_local int remaining[kCallCount] = {};
thread_local int failure[kCallCount] = {};
thread_local int injected[kCallCount] = {};
thread_local int made[kCallCount] = {};

// True when this call is to fail: errno is then the armed error. A call armed with error 0
// answers 0 instead (see Failed).
bool Inject(Call call) {
  // Counted before any decision, so calls that pass and calls that fail both show up in Calls.
  ++made[call];
  // The passing calls are used up before the failing ones. After Arm(kPread, 2, EINTR, 1), the
  // first pread passes, the second and third fail and the fourth passes again; Injected is then 2
  // and Calls is 4.
  if (passing[call] > 0) {
    --passing[call];
    return false;
  }
  if (remaining[call] <= 0) {
    return false;
  }
  --remaining[call];
  ++injected[call];
  errno = failure[call];
  return true;
}

// What a read or write that was made to fail answers: -1, or 0 when armed with error 0.
ssize_t Failed(Call call) { return failure[call] == 0 ? 0 : -1; }

// The C library's definition of `name`, found once.
template <typename Function>
Function Real(const char* name) {
  // RTLD_NEXT searches the objects after this one; a plain lookup by name could find the wrapper
  // itself, which would then call itself without end.
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

const char* Name(Call call) {
  // The order must match the enum Call. A missing entry would still compile and leave a null
  // pointer at the end.
  static const char* const kNames[kCallCount] = {
      "pread",     "pwrite",    "copy_file_range", "ioctl",  "ftruncate", "fdatasync",
      "fsync",     "fstat",     "fchown",          "fchmod", "futimens",  "flistxattr",
      "fgetxattr", "fsetxattr", "flock",           "fstatat"};
  return kNames[call];
}

void Arm(Call call, int times, int error, int after) {
  passing[call] = after;
  remaining[call] = times;
  failure[call] = error;
  injected[call] = 0;
  made[call] = 0;
}

void Disarm() {
  // The error and both counts are left alone, so a test can disarm first and check Injected and
  // Calls afterwards.
  for (int call = 0; call < kCallCount; ++call) {
    passing[call] = 0;
    remaining[call] = 0;
  }
}

int Injected(Call call) { return injected[call]; }

int Calls(Call call) { return made[call]; }

}  // namespace QelTest::Interrupt

namespace I = QelTest::Interrupt;

// NOLINTBEGIN: these replace libc functions and must keep their C names and signatures.
extern "C" {

ssize_t pread(int fd, void* data, size_t length, off_t offset) {
  // Resolved before Inject runs, so the lookup cannot disturb the errno that Inject sets.
  static const auto real = I::Real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return I::Inject(I::kPread) ? I::Failed(I::kPread) : real(fd, data, length, offset);
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
  static const auto real = I::Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return I::Inject(I::kPwrite) ? I::Failed(I::kPwrite) : real(fd, data, length, offset);
}

ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t length,
                        unsigned int flags) {
  static const auto real =
      I::Real<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned int)>("copy_file_range");
  return I::Inject(I::kCopyFileRange) ? -1 : real(in, inOffset, out, outOffset, length, flags);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  static const auto real = I::Real<int (*)(int, unsigned long, ...)>("ioctl");
  va_list arguments;
  va_start(arguments, request);
  // Variable arguments cannot be forwarded as they came, so the one after the request is taken as
  // a pointer and handed on.
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return I::Inject(I::kIoctl) ? -1 : real(fd, request, argument);
}

int ftruncate(int fd, off_t length) noexcept {
  static const auto real = I::Real<int (*)(int, off_t)>("ftruncate");
  return I::Inject(I::kFtruncate) ? -1 : real(fd, length);
}

int fdatasync(int fd) {
  static const auto real = I::Real<int (*)(int)>("fdatasync");
  return I::Inject(I::kFdatasync) ? -1 : real(fd);
}

int fsync(int fd) {
  static const auto real = I::Real<int (*)(int)>("fsync");
  return I::Inject(I::kFsync) ? -1 : real(fd);
}

int fstat(int fd, struct stat* status) noexcept {
  static const auto real = I::Real<int (*)(int, struct stat*)>("fstat");
  return I::Inject(I::kFstat) ? -1 : real(fd, status);
}

int fstatat(int directory, const char* path, struct stat* status, int flags) noexcept {
  static const auto real = I::Real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return I::Inject(I::kFstatat) ? -1 : real(directory, path, status, flags);
}

int fchown(int fd, uid_t owner, gid_t group) noexcept {
  static const auto real = I::Real<int (*)(int, uid_t, gid_t)>("fchown");
  return I::Inject(I::kFchown) ? -1 : real(fd, owner, group);
}

int fchmod(int fd, mode_t mode) noexcept {
  static const auto real = I::Real<int (*)(int, mode_t)>("fchmod");
  return I::Inject(I::kFchmod) ? -1 : real(fd, mode);
}

int futimens(int fd, const struct timespec times[2]) noexcept {
  static const auto real = I::Real<int (*)(int, const struct timespec*)>("futimens");
  return I::Inject(I::kFutimens) ? -1 : real(fd, times);
}

ssize_t flistxattr(int fd, char* list, size_t size) noexcept {
  static const auto real = I::Real<ssize_t (*)(int, char*, size_t)>("flistxattr");
  return I::Inject(I::kFlistxattr) ? -1 : real(fd, list, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) noexcept {
  static const auto real = I::Real<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
  return I::Inject(I::kFgetxattr) ? -1 : real(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  static const auto real =
      I::Real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  return I::Inject(I::kFsetxattr) ? -1 : real(fd, name, value, size, flags);
}

int flock(int fd, int operation) noexcept {
  static const auto real = I::Real<int (*)(int, int)>("flock");
  return I::Inject(I::kFlock) ? -1 : real(fd, operation);
}

}  // extern "C"
// NOLINTEND
