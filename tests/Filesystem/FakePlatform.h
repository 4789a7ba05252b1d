// tests/Filesystem/FakePlatform.h: the test double of the platform file services
// (src/Filesystem/Platform.h). FakePlatform.cpp takes the place of the Linux platform file in
// the tests that link it; the test sets what each step answers and reads what it was asked.
// Nothing on disk is examined or changed by the fake.
#pragma once

#include <string>
#include <vector>

namespace QelTest {

struct FakePlatformState {
  // What the steps answer.
  std::string bundlePath = "/Applications/Example.app";
  int referenceStatus = 0;
  int trashStatus = 0;
  // What the steps were asked, in order of the calls.
  int bundleCalls = 0;
  std::vector<std::string> referencePaths;
  std::vector<std::string> trashPaths;
};

// The fake's one state, shared by every call of the test program. Not thread-safe: the tests
// that use it call the library from one thread.
FakePlatformState& FakePlatform();

// Puts the state back to its defaults.
void ResetFakePlatform();

}  // namespace QelTest
