// src/Filesystem/posix-common/Directory.h: internal, never installed. A directory held open, so
// that a tree is walked, created, cleared and published into through open directories instead of by
// rebuilding path texts. Every step names one entry *of an open directory*: no other process can
// swap a directory for a symbolic link between the check of an entry and the act that follows it.
//
// The calls are those of POSIX.1-2008 (openat, mkdirat, unlinkat, renameat, linkat, fstatat),
// so both platform layers use this file as it is. What Linux adds (O_TMPFILE,
// linkat(AT_EMPTY_PATH), renameat2) stays in the linux layer's own files, which take `Get()`.
// A directory's entries are listed by the substrate's one listing (ListingPlatform.h, which each
// layer defines), which the tree walker (TreeWalker.h) reads; every walk goes through that walker.
//
// Rules of every call:
// - Each returns 0 or an error number (never -1 with errno), never raises, never logs, and blocks
//   only as long as the system call does. Opens, mkdirat and fsync retry EINTR themselves (a
//   repeated mkdirat that had acted answers EEXIST, which OpenOrMakeChild takes); the calls that
//   change names (unlinkat, renameat, linkat) are made once, since an interrupted one on a
//   network or FUSE volume may already have acted, and answer EINTR as any other error.
// - `name` is one entry of this directory: not empty, not "." or "..", no '/' or NUL. Any other
//   name gives EINVAL, so no call can be steered below or outside the directory by its argument.
// - No call follows a symbolic link met at `name` but `Open` itself (the caller's own path) and
//   the *Following calls (`OpenFileFollowing`, `OpenChildFollowing`, `StatusOfFollowing`: a
//   source the caller reads through its links).
// - Every descriptor made here is close-on-exec and never 0, 1 or 2: a program started with its
//   standard descriptors closed never finds a directory or a staged file at stdout or stderr.
//
// A Directory is move-only and owns its descriptor, which its destructor closes. One thread at a
// time per object for changes; the const calls may be made from several threads at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>

namespace Nolvar::Core::Posix {

class Directory {
 public:
  Directory() noexcept = default;
  ~Directory() { Close(); }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Directory& operator=(Directory&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  // Open, OpenChild and OpenChildFollowing ask that reading the directory through the handle
  // leave its access time alone (O_NOATIME where the platform has it), which the kernel grants
  // to the directory's owner and to privileged processes; for others it moves as usual.
  //
  // Opens the directory at `path`, a final symbolic link followed (the caller's own root or
  // target is taken as it names it). ENOTDIR for anything but a directory, ENOENT, EACCES, ...
  // `*out` is replaced only on success.
  static int Open(const std::string& path, Directory* out) noexcept;

  // As Open, for a directory in which names are only looked up, opened and linked, never
  // listed: where the platform opens a directory by its search permission alone (O_PATH), a
  // directory the process may search but not read (mode 0311) opens too. Elsewhere it is Open.
  // The handle must not be given to a listing. `*out` is replaced only on success.
  static int OpenToSearch(const std::string& path, Directory* out) noexcept;

  // Opens entry `name` as a directory, never following a link: ELOOP or ENOTDIR when `name` is
  // a symbolic link or no directory, ENOENT when missing. `*out` is replaced only on success.
  int OpenChild(const std::string& name, Directory* out) const noexcept;

  // Opens entry `name` as a directory, a link there followed: only for a tree the caller asked
  // to have read through its links (the source of a copy), never for one the library writes
  // into or deletes from. ENOTDIR for anything but a directory, ENOENT for a missing entry or a
  // dangling link. `*out` is replaced only on success.
  int OpenChildFollowing(const std::string& name, Directory* out) const noexcept;

  // A second descriptor of this directory (F_DUPFD_CLOEXEC, above 2), for an object that must
  // keep the directory after the caller's handle goes. `*out` is replaced only on success.
  int Duplicate(Directory* out) const noexcept;

  // mkdirat(`name`, `mode` less the umask): EEXIST when anything is there (a link included,
  // never followed).
  int MakeChild(const std::string& name, mode_t mode) const noexcept;

  // OpenChild, making the directory first when `name` is free: a directory that another process
  // makes at the same time is taken as it is; a link or a file at `name` gives ELOOP or ENOTDIR.
  // `*made` (may be null) tells whether this call made it.
  int OpenOrMakeChild(const std::string& name, mode_t mode, Directory* out,
                      bool* made = nullptr) const noexcept;

  // fstat of the directory itself.
  int Status(struct stat* out) const noexcept;
  // fstatat(`name`, AT_SYMLINK_NOFOLLOW): a link is described as the link.
  int StatusOf(const std::string& name, struct stat* out) const noexcept;
  // fstatat(`name`, 0): a link is described as what it leads to (ENOENT when dangling). Only
  // for entries the caller reads through their links (a copy's source).
  int StatusOfFollowing(const std::string& name, struct stat* out) const noexcept;

  // openat(`name`, `flags` | O_NOFOLLOW | O_CLOEXEC, `mode`): a link at `name` gives ELOOP
  // (or, with O_PATH-less O_CREAT|O_EXCL, EEXIST). The descriptor into `*fd`, above 2.
  int OpenFile(const std::string& name, int flags, mode_t mode, int* fd) const noexcept;
  // openat(`name`, `flags` | O_CLOEXEC) with a final link followed: only for a file the caller
  // named itself (a source to copy), never for an entry the library found in a listing.
  int OpenFileFollowing(const std::string& name, int flags, int* fd) const noexcept;

  // unlinkat(`name`, 0): a file or a link (the link goes, never its target); EISDIR or EPERM for a
  // directory.
  int RemoveFile(const std::string& name) const noexcept;
  // unlinkat(`name`, AT_REMOVEDIR): an empty directory; ENOTDIR for a link or a file.
  int RemoveChildDirectory(const std::string& name) const noexcept;

  // renameat(this, `from`, `to`, `toName`): atomically replaces whatever entry is at `toName`
  // (a link there is replaced, not followed).
  int RenameTo(const std::string& from, const Directory& to,
               const std::string& toName) const noexcept;
  // linkat(this, `from`, `to`, `toName`, 0): a second name for the file `from` (a link at `from`
  // is linked as the link; with `following`, AT_SYMLINK_FOLLOW: what it leads to). EEXIST when
  // `toName` is taken; EPERM, EOPNOTSUPP or EMLINK where the file system has no hard links.
  int LinkTo(const std::string& from, const Directory& to, const std::string& toName,
             bool following = false) const noexcept;

  // fsync of the directory: its entries reach stable storage.
  int Sync() const noexcept;

  // Takes over `fd`, an open directory descriptor above 2 that the caller made (close-on-exec);
  // the object closes it. For the platform layers' own ways of opening a directory.
  static Directory Adopt(int fd) noexcept { return Directory(fd); }

  // The descriptor, for the calls that the linux layer makes relative to it; still owned here.
  int Get() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }

 private:
  explicit Directory(int fd) noexcept : fd_(fd) {}
  void Close() noexcept;

  int fd_ = -1;
};

// True when `name` can be handed to the calls above: not empty, not "." or "..", no '/' or NUL.
bool IsSingleName(const std::string& name) noexcept;

// The openers of a directory below a root that follow no link on the way, for a caller that
// must not be steered out of a tree (the caches). Declared here, beside the directory they
// open; each layer defines them in its own src/Filesystem/<layer>/DirectoryPlatform.cpp, since
// the linux layer resolves a whole path in one call and the posix layer cannot. Same rules as
// the calls above.
//
// Opens the directory `names[0]/names[1]/...` below the open directory `root`, following no
// symbolic link at any level: ELOOP or ENOTDIR when a link or a file stands where a directory
// belongs, ENOENT when a level is missing, EINVAL for a name that is no single entry name or for
// no names at all. `*out` is replaced only on success. The linux layer resolves the whole path in
// one call (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, one openat per level where the
// kernel lacks it), the posix layer opens one level at a time. On failure `*failedCall`, when
// given, names the system call that failed ("openat2", "openat"), for messages.
int OpenDirectoryBeneath(const Directory& root, const std::string* names, int count, Directory* out,
                         const char** failedCall = nullptr) noexcept;

// Opens the directory at `path` only when no symbolic link is met anywhere on the path: 0 then;
// ELOOP when a link is met, ENOENT, ENOTDIR, ... otherwise; ENOSYS where the layer cannot tell
// (the posix layer, a kernel without openat2): the caller then opens the parts it takes as named
// and goes on with OpenDirectoryBeneath. `*out` is replaced only on success.
int OpenDirectoryWithoutLinks(const std::string& path, Directory* out) noexcept;

}  // namespace Nolvar::Core::Posix
