// The Linux trash: the item reference as an lstat, and the move through GIO's local VFS (the
// freedesktop.org Trash layout). GIO is loaded by the first move, not when the process starts:
// a program that never trashes anything maps none of GIO, GObject, GLib and their dependencies.
#include "Filesystem/TrashPlatform.h"

#include <sys/stat.h>

#include <memory>
#include <utility>

#include <gio/gio.h>

#include "Filesystem/linux/GioTrash.h"
#include "Filesystem/posix-common/PosixSupport.h"
#include "Support/SharedLibrary.h"

namespace Nolvar::Core::Platform {

namespace {

// The six calls of GIO (and of the GObject and GLib it depends on) that a move makes, found in
// the library that one object holds loaded. Neither copied nor moved; one thread at a time.
class Gio {
 public:
  // Loads `library` and finds the six calls; false when the library cannot be loaded or lacks
  // one of them (the object is then good for nothing but its end).
  bool Load(const char* library) noexcept {
    return library_.Open(library) &&
           library_.FindAll(std::pair("g_vfs_get_local", &vfsGetLocal_),
                            std::pair("g_vfs_get_file_for_path", &vfsGetFileForPath_),
                            std::pair("g_file_trash", &fileTrash_),
                            std::pair("g_object_unref", &objectUnref_),
                            std::pair("g_error_free", &errorFree_),
                            std::pair("g_io_error_quark", &ioErrorQuark_));
  }

  // MoveItemToTrash's move, as TrashPlatform.h says, through the loaded calls.
  int Trash(const std::string& utf8Path) const noexcept {
    // The local VFS is GIO's own object, shared by the process and never released; asking for it
    // loads no module and reads no GIO_USE_VFS. (g_file_trash consults the default VFS after the
    // move on its own, as TrashPlatform.h says.)
    GVfs* local = vfsGetLocal_();
    const std::unique_ptr<GFile, decltype(objectUnref_)> file(
        vfsGetFileForPath_(local, utf8Path.c_str()), objectUnref_);
    GError* raw = nullptr;
    const gboolean moved = fileTrash_(file.get(), nullptr, &raw);
    const std::unique_ptr<GError, decltype(errorFree_)> error(raw, errorFree_);
    return moved ? 0 : StatusOf(error.get());
  }

 private:
  int StatusOf(const GError* error) const noexcept {
    if (error == nullptr) {
      return kTrashNoDetail;
    }
    if (error->domain != ioErrorQuark_()) {
      return kTrashOtherError;
    }
    return error->code == G_IO_ERROR_FAILED ? kTrashFailed : error->code;
  }

  SharedLibrary library_;
  decltype(g_vfs_get_local)* vfsGetLocal_ = nullptr;
  decltype(g_vfs_get_file_for_path)* vfsGetFileForPath_ = nullptr;
  decltype(g_file_trash)* fileTrash_ = nullptr;
  decltype(g_object_unref)* objectUnref_ = nullptr;
  decltype(g_error_free)* errorFree_ = nullptr;
  decltype(g_io_error_quark)* ioErrorQuark_ = nullptr;
};

}  // namespace

int MakeItemReference(const std::string& utf8Path) noexcept {
  struct stat item {};
  return Posix::ErrorOf(::lstat(utf8Path.c_str(), &item));
}

int MoveItemToTrashThrough(const char* library, const std::string& utf8Path) noexcept {
  Gio gio;
  if (!gio.Load(library)) {
    return kTrashUnavailable;
  }
  return gio.Trash(utf8Path);
}

int MoveItemToTrash(const std::string& utf8Path) noexcept {
  return MoveItemToTrashThrough(kGioLibrary, utf8Path);
}

}  // namespace Nolvar::Core::Platform
