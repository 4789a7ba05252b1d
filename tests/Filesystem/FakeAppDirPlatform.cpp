// The fake bundle path: answers what the test set in QelTest::FakeAppDir() and counts the calls.
#include "Filesystem/FakeAppDirPlatform.h"

#include "Filesystem/AppDirPlatform.h"

namespace QelTest {

FakeAppDirState& FakeAppDir() {
  static FakeAppDirState state;  // the double's state; test code only
  return state;
}

void ResetFakeAppDir() { FakeAppDir() = FakeAppDirState(); }

}  // namespace QelTest

namespace Nolvar::Core::Platform {

std::string MainBundlePath() noexcept {
  ++QelTest::FakeAppDir().bundleCalls;
  return QelTest::FakeAppDir().bundlePath;
}

}  // namespace Nolvar::Core::Platform
