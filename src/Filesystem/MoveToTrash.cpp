#include "Filesystem/MoveToTrash.h"

#include <string>

#include "Filesystem/FileUtils.h"
#include "Filesystem/TrashPlatform.h"
#include "Support/Log.h"

// The two records keep their places (lines 19 and 24), which log readers match.
namespace Nolvar::Core {

bool MoveToTrash(const ioPath& path) {
  if (!FileExists(path)) {  // may raise; nothing is touched then
    return false;
  }
  const std::string text = path.utf8string();
  const int referenceStatus = Platform::MakeItemReference(text);
  if (referenceStatus != 0) {
    QEL_LOG(ERROR) << "Creating ref failed with code:" << referenceStatus;
    return false;
  }
  const int trashStatus = Platform::MoveItemToTrash(text);
  if (trashStatus != 0) {
    QEL_LOG(ERROR) << "Moving to trash failed with code:" << trashStatus;
    return false;
  }
  return true;
}

}  // namespace Nolvar::Core
