// The fake platform file services: answers what the test set in QelTest::FakePlatform() and
// records what it was asked.
#include "Filesystem/FakePlatform.h"

#include "Filesystem/Platform.h"

namespace QelTest {

FakePlatformState& FakePlatform() {
  static FakePlatformState state;  // the double's state; test code only
  return state;
}

void ResetFakePlatform() { FakePlatform() = FakePlatformState(); }

}  // namespace QelTest

namespace Nolvar::Core::Platform {

std::string MainBundlePath() noexcept {
  ++QelTest::FakePlatform().bundleCalls;
  return QelTest::FakePlatform().bundlePath;
}

int MakeItemReference(const std::string& utf8Path) noexcept {
  QelTest::FakePlatform().referencePaths.push_back(utf8Path);
  return QelTest::FakePlatform().referenceStatus;
}

int MoveItemToTrash(const std::string& utf8Path) noexcept {
  QelTest::FakePlatform().trashPaths.push_back(utf8Path);
  return QelTest::FakePlatform().trashStatus;
}

}  // namespace Nolvar::Core::Platform
