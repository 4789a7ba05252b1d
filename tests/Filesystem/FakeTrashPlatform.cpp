// The fake trash steps: answer what the test set in QelTest::FakeTrash() and record what they
// were asked.
#include "Filesystem/FakeTrashPlatform.h"

#include "Filesystem/TrashPlatform.h"

namespace QelTest {

FakeTrashState& FakeTrash() {
  static FakeTrashState state;  // the double's state; test code only
  return state;
}

void ResetFakeTrash() { FakeTrash() = FakeTrashState(); }

}  // namespace QelTest

namespace Nolvar::Core::Platform {

int MakeItemReference(const std::string& utf8Path) noexcept {
  QelTest::FakeTrash().referencePaths.push_back(utf8Path);
  return QelTest::FakeTrash().referenceStatus;
}

int MoveItemToTrash(const std::string& utf8Path) noexcept {
  QelTest::FakeTrash().trashPaths.push_back(utf8Path);
  return QelTest::FakeTrash().trashStatus;
}

}  // namespace Nolvar::Core::Platform
