// The Linux trash: the item reference as an lstat, and the move through GIO's local VFS (the
// freedesktop.org Trash layout).
#include "Filesystem/TrashPlatform.h"

#include <sys/stat.h>

#include <memory>

#include <gio/gio.h>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::Platform {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using FileHandle = std::unique_ptr<GFile, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorHandle = std::unique_ptr<GError, ErrorFree>;

int StatusOf(const GError* error) noexcept {
  if (error == nullptr) {
    return kTrashNoDetail;
  }
  if (error->domain != G_IO_ERROR) {
    return kTrashOtherError;
  }
  return error->code == G_IO_ERROR_FAILED ? kTrashFailed : error->code;
}

}  // namespace

int MakeItemReference(const std::string& utf8Path) noexcept {
  struct stat item {};
  return Posix::ErrorOf(::lstat(utf8Path.c_str(), &item));
}

int MoveItemToTrash(const std::string& utf8Path) noexcept {
  // The local VFS is GIO's own object, shared by the process and never released; asking for it
  // loads no module and reads no GIO_USE_VFS. (g_file_trash consults the default VFS after the
  // move on its own, as TrashPlatform.h says.)
  GVfs* local = g_vfs_get_local();
  const FileHandle file(g_vfs_get_file_for_path(local, utf8Path.c_str()));
  GError* raw = nullptr;
  const gboolean moved = g_file_trash(file.get(), nullptr, &raw);
  const ErrorHandle error(raw);
  return moved ? 0 : StatusOf(error.get());
}

}  // namespace Nolvar::Core::Platform
