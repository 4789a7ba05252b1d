// The Linux platform file services: the bundle path from /proc/self/exe, the item reference as an
// lstat, and the trash through GIO's local VFS (the freedesktop.org Trash layout).
#include "Filesystem/Platform.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <new>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <gio/gio.h>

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

std::string MainBundlePath() noexcept {
  try {
    boost::system::error_code error;
    const boost::filesystem::path executable =
        boost::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) {
      return {};
    }
    // The file name goes first, and with it the " (deleted)" that the kernel appends to the name
    // of an executable unlinked while it runs: no separate check of the link count is needed.
    const boost::filesystem::path directory = executable.parent_path();
    const boost::filesystem::path contents = directory.parent_path();
    if (directory.filename() == "MacOS" && contents.filename() == "Contents" &&
        contents.has_parent_path()) {
      return contents.parent_path().string();
    }
    return directory.string();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

int MakeItemReference(const std::string& utf8Path) noexcept {
  struct stat item {};
  return ::lstat(utf8Path.c_str(), &item) == 0 ? 0 : errno;
}

int MoveItemToTrash(const std::string& utf8Path) noexcept {
  // The local VFS is GIO's own object, shared by the process and never released; asking for it
  // loads no module and reads no GIO_USE_VFS. (g_file_trash consults the default VFS after the
  // move on its own, as Platform.h says.)
  GVfs* local = g_vfs_get_local();
  const FileHandle file(g_vfs_get_file_for_path(local, utf8Path.c_str()));
  GError* raw = nullptr;
  const gboolean moved = g_file_trash(file.get(), nullptr, &raw);
  const ErrorHandle error(raw);
  return moved ? 0 : StatusOf(error.get());
}

}  // namespace Nolvar::Core::Platform
