// tests/Filesystem/FakeAppDirPlatform.h: the test double of the bundle path
// (src/Filesystem/AppDirPlatform.h). FakeAppDirPlatform.cpp takes the place of the platform
// layer's AppDirPlatform.cpp in the tests that link it; the test sets the answer and reads how
// often it was asked.
#pragma once

#include <string>

namespace QelTest {

struct FakeAppDirState {
  std::string bundlePath = "/Applications/Example.app";  // what MainBundlePath answers
  int bundleCalls = 0;                                   // how often it was asked
};

// The fake's one state, shared by every call of the test program. Not thread-safe: the tests
// that use it call the library from one thread.
FakeAppDirState& FakeAppDir();

// Puts the state back to its defaults.
void ResetFakeAppDir();

}  // namespace QelTest
