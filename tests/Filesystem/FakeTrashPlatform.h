// tests/Filesystem/FakeTrashPlatform.h: the test double of the trash steps
// (src/Filesystem/TrashPlatform.h). FakeTrashPlatform.cpp takes the place of the platform layer's
// TrashPlatform.cpp in the tests that link it; the test sets what each step answers and reads
// what it was asked. Nothing on disk is examined or changed by the fake.
#pragma once

#include <string>
#include <vector>

namespace QelTest {

struct FakeTrashState {
  // What the steps answer.
  int referenceStatus = 0;
  int trashStatus = 0;
  // What the steps were asked, in order of the calls.
  std::vector<std::string> referencePaths;
  std::vector<std::string> trashPaths;
};

// The fake's one state, shared by every call of the test program. Not thread-safe: the tests
// that use it call the library from one thread.
FakeTrashState& FakeTrash();

// Puts the state back to its defaults.
void ResetFakeTrash();

}  // namespace QelTest
