// tests/Filesystem/InterruptInjection.h: makes chosen system calls of the calling thread fail
// with EINTR, as a signal that arrives while they wait would, so that a test can check that the
// code under test repeats them. The test executable that links InterruptInjection.cpp defines
// the libc functions named below itself; each forwards to the C library's own (dlsym
// RTLD_NEXT) unless this thread armed it. Calls that the C library makes internally do not go
// through these definitions; only direct calls (as the library's platform files make) do.
//
// State is per thread: arming on one thread never touches another (the test runner's own
// threads, a sanitizer's). Not for production code; never link it into the library.
#pragma once

#include <cerrno>

namespace QelTest::Interrupt {

enum Call : int {
  kPread,
  kPwrite,
  kCopyFileRange,
  kIoctl,
  kFtruncate,
  kFdatasync,
  kFsync,
  kFstat,
  kFchown,
  kFchmod,
  kFutimens,
  kFlistxattr,
  kFgetxattr,
  kFsetxattr,
  kFlock,
  kFstatat,
  kCallCount
};

// The libc name of `call`.
const char* Name(Call call);

// After `after` more calls of `call` on this thread pass, the next `times` fail with `error`
// (EINTR unless told) without reaching the system; `error` 0 makes them return 0 instead (a
// read or write that moved nothing). Starts this thread's counts of `call` again.
void Arm(Call call, int times, int error = EINTR, int after = 0);
// Nothing fails any more on this thread; the counts stay until the next Arm.
void Disarm();
// How many calls of `call` this thread failed since the last Arm of it.
int Injected(Call call);
// How many calls of `call` this thread made since the last Arm of it, failed ones included.
int Calls(Call call);

}  // namespace QelTest::Interrupt
