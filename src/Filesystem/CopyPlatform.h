// src/Filesystem/CopyPlatform.h: internal, never installed. Two things live here: the copier's
// single-file copy and the hook it speaks to, and the thin layer of system calls that the copy
// engine (src/Filesystem/FileCopy.h) is built on.
//
// The single-file copy (CopyFileWithHook, GetCopiedBytes, SourceSize) is defined in
// src/Filesystem/CopyHook.cpp over the engine; a test may replace that one file with a scripted
// copy. The system calls hold no policy: what to try first, what to fall back to, when to sync,
// what a failure means are the engine's decisions. Those that are the same plain POSIX calls on
// every layer (status, close, rename, unlink, seeking holes, reading, writing, truncating,
// ownership, mode, times) are defined once in src/Filesystem/posix-common/PosixSupport.cpp; each
// platform folder's CopyPlatform.cpp (linux/, posix/) defines the others.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Nolvar::Core::CopyPlatform {

class CopyRun;      // below, with the single-file copy
struct FileStatus;  // below, with the system calls

// --- The copier's single-file copy and its hook --------------------------------------------
//
// The copy of one file calls a hook with events: a kind of item (the file's data, or one
// extended attribute) and a stage. The hook answers continue or quit. Kinds, stages and answers
// are small fixed integers, so that the copier's logic and its tests name them the same way on
// every platform; their values are part of this convention and do not change.

// Kinds of item an event concerns.
constexpr int kCopyData = 4;   // the file's data
constexpr int kCopyXattr = 5;  // one extended attribute (POSIX ACLs included)

// Stages of an event.
constexpr int kStart = 1;     // data: before the first byte
constexpr int kFinish = 2;    // data: after the last byte; attribute: it has been copied
constexpr int kError = 3;     // data: reading or writing the data failed
constexpr int kProgress = 4;  // data: after each piece written (or hole passed)

// The hook's answers.
constexpr int kContinue = 0;
constexpr int kSkip = 1;  // never given by the copier; treated as continue
constexpr int kQuit = 2;

// The state of one file's copy, handed to the hook with each event. Opaque to the hook, which
// reads it with GetCopiedBytes only.
struct CopyState;

// The hook: kind, stage, the copy's state, the source's and the destination's text as passed to
// CopyFileWithHook, and the caller's context. Returns kContinue or kQuit. Must not raise.
using CopyHook = int (*)(int kind, int stage, CopyState* state, const char* source,
                         const char* destination, void* context);

// The number of data bytes of this file done so far (written, or passed over as a hole), into
// `*copied`. Returns 0, or non-zero (leaving `*copied` alone) when the state cannot tell. Never
// raises, never logs.
int GetCopiedBytes(const CopyState* state, std::int64_t* copied) noexcept;

// The size in bytes of the file at `utf8Path`, a final symbolic link followed (one stat, as the
// copy follows it); 0 when it cannot be queried (missing, access refused, a dangling link).
// Never raises, never logs.
std::uint64_t SourceSize(const std::string& utf8Path) noexcept;

// Copies the file at `source` (a final symbolic link followed) to `destination`: its data (holes
// of a sparse file stay holes), every extended attribute the process can read (POSIX ACLs travel
// as system.posix_acl_*; where the destination cannot keep the access ACL, the group bits of the
// mode are taken from the ACL's group entry, so the copy is never more open than the source),
// the ownership where permitted (when it cannot be kept the set-user-ID and set-group-ID bits are
// cleared), the mode, and the access and modification times with nanoseconds. An existing
// destination is replaced; a missing directory is not created. Only regular files are copied (a
// directory gives EISDIR, any other type EINVAL, and a FIFO is never waited on).
//
// The copy goes through the engine of src/Filesystem/FileCopy.h: a temporary file in the
// destination's directory, filled, given its metadata, then linked at the destination's name
// when nothing is there, or synced to disk (fdatasync) and renamed onto what is there. So a
// failed or stopped copy leaves an existing destination as it was, and a replaced destination
// survives a power cut as either its old or its new content. A source whose data ends before
// the size it had when opened fails with ENODATA.
//
// Events, in order: data kStart; a kProgress after each piece of at most 4 MiB cloned (where the
// file systems share extents), written or passed over as a hole, carrying the bytes of this file
// done so far (they add up to the size seen when the source was opened); data kError when
// reading or writing the data fails; data kFinish; then kCopyXattr kFinish after each extended
// attribute copied. A kQuit answer ends the copy with ECANCELED, except after kError, which ends
// it with the data error's own number. A clone is made piece by piece, so a stop is seen within
// 4 MiB there too.
//
// `run` (may be null) is what a run of copies keeps from one copy to the next (see CopyRun
// below); `published` (may be null) receives, on success, the device and inode of the file now
// at `destination`, as the copy made it (no lookup of the name).
//
// `mayReplace` (may be null: anything there is replaced) is asked, with `context`, once the copy
// is complete and its name is found taken (the copy is first linked only where nothing is, so a
// free name costs no lookup): `there` is the status of what is at the name (a final symbolic
// link not followed), looked up as an entry of the destination's directory. An answer of false
// leaves what is there as it was and ends the copy with EEXIST (the staged file removed); true
// replaces it as described above.
//
// Returns 0 on success; otherwise -1 with the error number in errno. Never raises, never logs.
// Blocks for the whole copy. Any thread may call it; `run` is used by one thread at a time.
using ReplaceCheck = bool (*)(const FileStatus& there, void* context);
int CopyFileWithHook(const std::string& source, const std::string& destination, CopyHook hook,
                     void* context, CopyRun* run = nullptr, FileStatus* published = nullptr,
                     ReplaceCheck mayReplace = nullptr) noexcept;

// What one run of single-file copies keeps from one copy to the next, for one thread at a time:
// the facts it learned about its volumes (each pair of file systems that refused to share
// extents, each volume without anonymous files or hard links), so that they are not probed again
// for every file; and the directory of the last destination, held open with its device, so that
// consecutive destinations in one directory (the same text before the last '/') look it up once.
// The held directory is the one its path led to when it was first looked up: a later rename or
// swap of a directory along that path does not move the copies of those destinations elsewhere.
// Opaque to its holder; a run ends when its handle goes.
class CopyRun;
struct CopyRunDeleter {
  void operator()(CopyRun* run) const noexcept;
};
using CopyRunHandle = std::unique_ptr<CopyRun, CopyRunDeleter>;

// A new run: empty when memory runs out (then each copy keeps nothing for the next). Never
// raises.
CopyRunHandle StartCopyRun() noexcept;

// The status of `destination` itself (a final symbolic link not followed), looked up as an entry
// of its directory, which `run` opens (links on its path followed) and keeps for the copies and
// lookups that follow, unless it holds it already. 0 or the errno of the failed lookup (ENOENT for
// nothing there, ENOTDIR, EACCES, ...). A destination whose last component is no single name
// ("dir/", ".", "..") and a null `run` are looked up by path (lstat). Never raises, never logs.
int DestinationStatus(CopyRun* run, const std::string& destination, FileStatus* status) noexcept;

// --- System calls of the copy engine ---------------------------------------------------------
//
// Each returns 0 or an error number (never -1 with errno), never raises, never logs, and blocks
// only as long as the call itself does. The calls that a signal can interrupt before they act
// (opening, status, reading, writing, cloning, syncing, metadata) retry EINTR themselves; the
// calls that change names (link, rename, unlink) are made once, since an interrupted one on a
// network or FUSE volume may already have acted, and answer EINTR as any other error. Descriptors
// handed out are close-on-exec, above 2, and owned by the caller (Close). Any thread may call
// them.

// What fstat/stat tell about a file.
struct FileStatus {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  // type and permission bits
  uid_t owner = 0;
  gid_t group = 0;
  off_t size = 0;
  std::int64_t allocated = -1;  // bytes the file system allocated to it; -1 when unknown
  std::int64_t accessSeconds = 0;
  long accessNanoseconds = 0;
  std::int64_t modifySeconds = 0;
  long modifyNanoseconds = 0;
};

// The same facts from a status the caller took itself (fstat, fstatat).
FileStatus StatusFrom(const struct stat& status) noexcept;

bool IsRegular(const FileStatus& status) noexcept;
bool IsDirectory(const FileStatus& status) noexcept;

// Opens `path` for reading, a final link followed, without waiting (a FIFO with no writer opens
// at once) and without becoming the controlling terminal; `*status` from fstat.
int OpenForReading(const std::string& path, int* fd, FileStatus* status) noexcept;
// stat (`follow`) or lstat of `path`.
int Status(const std::string& path, bool follow, FileStatus* status) noexcept;
// fstat of an open descriptor.
int DescriptorStatus(int fd, FileStatus* status) noexcept;
// The whole fstat of an open descriptor, for a caller that needs more than FileStatus holds (the
// number of names, the change time).
int StatusOfOpen(int fd, struct stat* status) noexcept;
// close; a failure is not reported (the callers have nothing left to lose by then).
void Close(int fd) noexcept;
// close, answering what it reports (a write that the file system reports only now). The
// descriptor is gone either way.
int CloseReporting(int fd) noexcept;

// Staging is relative to an open directory (`directory`, a descriptor the caller owns, such as
// Posix::Directory::Get()): the name of every entry is one entry of that directory, so nothing
// staged can be made in one place and published or removed in another. The plain calls on such
// entries (open with O_EXCL, fstatat, renameat, linkat, unlinkat) are Posix::Directory's.

// A new anonymous file in `directory` (openat(directory, ".", O_TMPFILE)), open for writing,
// with permission bits `mode` (less the umask), above descriptor 2. EOPNOTSUPP where the file
// system or the platform offers no anonymous files.
int MakeAnonymousFileAt(int directory, mode_t mode, int* fd) noexcept;
// How the name of a hidden staging file begins; the caches skip such names in their listings.
constexpr char kHiddenNamePrefix[] = ".qelcopy-";
// A fresh hidden entry name (kHiddenNamePrefix followed by random characters; no directory
// part) for a staged file. Raises only std::bad_alloc.
std::string HiddenEntryName();
// Links the anonymous file `fd` at entry `name` of `directory`, which must be free (EEXIST
// otherwise). Where linking the descriptor itself is refused to this process (ENOENT), the file
// is linked through /proc/self/fd. EOPNOTSUPP where the platform has no anonymous files;
// EPERM or EOPNOTSUPP where the file system has no hard links.
int LinkAnonymousFileAt(int fd, int directory, const std::string& name) noexcept;
// Renames entry `from` to entry `to` of `directory` only when `to` is free, in one step
// (renameat2(RENAME_NOREPLACE)): EEXIST otherwise, `from` then still in place. EINVAL where the
// file system refuses the flag, ENOSYS where the kernel or the platform has no such rename; no
// fallback is tried here (the engine chooses it).
int RenameNoReplaceAt(int directory, const std::string& from, const std::string& to) noexcept;
// rename: atomically replaces whatever entry is at `to` (a link is replaced, not followed).
int RenameReplacing(const std::string& from, const std::string& to) noexcept;
// unlink.
int Unlink(const std::string& path) noexcept;

// Makes the `length` bytes of `out` at `offset` share the extents of the same bytes of `in` (an
// in-kernel clone of one range). `offset` must be a multiple of the file system's block size, and
// so must `length` unless the range ends at the end of `in`. EOPNOTSUPP, EXDEV, EINVAL or ENOTTY
// where the pair of file systems cannot (EINVAL also for a range past the end of `in`).
int CloneRange(int in, int out, off_t offset, off_t length) noexcept;
// Copies at most `length` bytes from `in` at `*inOffset` to `out` at `*outOffset` in the kernel,
// advancing both; `*copied` gets the count (0 at the end of `in`). ENOSYS, EXDEV, EINVAL,
// EOPNOTSUPP or EBADF where that is not offered for this pair.
int CopyRange(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t length,
              std::size_t* copied) noexcept;
// The first offset at or after `from` that holds data (`hole` false) or is a hole (`hole`
// true; the end of the file counts as one). ENXIO when `from` is at or past the end (or, for
// data, only a hole follows); EINVAL or EOPNOTSUPP where the platform cannot tell.
int Seek(int fd, off_t from, bool hole, off_t* found) noexcept;
// pread / pwrite of up to `length` bytes; `*done` gets the count (0 from ReadAt: end of file).
int ReadAt(int fd, char* data, std::size_t length, off_t offset, std::size_t* done) noexcept;
int WriteAt(int fd, const char* data, std::size_t length, off_t offset, std::size_t* done) noexcept;
// ftruncate.
int Truncate(int fd, off_t size) noexcept;
// Forces the file's data (and what is needed to read it back) to the disk.
int SyncData(int fd) noexcept;

// fchown (-1 for an id leaves it), fchmod, futimens.
int SetOwner(int fd, uid_t owner, gid_t group) noexcept;
int SetMode(int fd, mode_t mode) noexcept;
int SetTimes(int fd, const FileStatus& times) noexcept;
// The same time, seconds since the epoch, as access and modification time.
int StampTimes(int fd, std::int64_t seconds) noexcept;

// The same for an entry that is not opened (a symbolic link, a special file): entry `name` of the
// open directory `directory`, never following a link there (the link's own owner and times).
// SetModeAt follows nothing either: a link's mode cannot be set (EOPNOTSUPP on Linux).
int SetOwnerAt(int directory, const std::string& name, uid_t owner, gid_t group) noexcept;
int SetModeAt(int directory, const std::string& name, mode_t mode) noexcept;
int SetTimesAt(int directory, const std::string& name, const FileStatus& times) noexcept;

// Entries that are not opened: the text of the link `name` of `directory` (readlinkat), a new
// link at `name` with `text` (symlinkat; EEXIST when anything is there), a new special file of
// type and permission bits `mode` (less the umask) and device `device` (mknodat; EEXIST likewise).
int ReadLinkAt(int directory, const std::string& name, std::string* text) noexcept;
int MakeLinkAt(const std::string& text, int directory, const std::string& name) noexcept;
int MakeSpecialAt(int directory, const std::string& name, mode_t mode, dev_t device) noexcept;

// Extended attributes: the names of `fd`'s attributes (ENOTSUP where there are none to have),
// one value, and setting one. `*names`/`*value` are resized to the answer.
int ListAttributes(int fd, std::vector<std::string>* names) noexcept;
int GetAttribute(int fd, const std::string& name, std::vector<char>* value) noexcept;
int SetAttribute(int fd, const std::string& name, const std::vector<char>& value) noexcept;
// The same for entry `entry` of the open directory `directory`, a link there not followed (the
// link's own attributes, where the volume has any for links: Linux keeps user.* attributes off
// links and special files and answers EPERM). ENOTSUP where the platform cannot name them.
int ListAttributesAt(int directory, const std::string& entry,
                     std::vector<std::string>* names) noexcept;
int GetAttributeAt(int directory, const std::string& entry, const std::string& name,
                   std::vector<char>* value) noexcept;
int SetAttributeAt(int directory, const std::string& entry, const std::string& name,
                   const std::vector<char>& value) noexcept;
// When attribute `name` with `value` is the file's access ACL, its owning-group entry's
// permission bits (as the group bits of a mode, 0 to 070) into `*groupBits` and true; false for
// any other attribute or a value that cannot be read.
bool AccessAclGroupBits(const std::string& name, const std::vector<char>& value,
                        mode_t* groupBits) noexcept;

// --- What a volume does with inode numbers and with a link's metadata ------------------------
//
// Two traits of a target volume that a copy must know before it relies on numbers or sets a
// link's metadata. They are found by trying, in an open directory of the volume (`directory`, a
// descriptor the caller owns), on entries made there for the purpose under hidden names
// (kHiddenNamePrefix) and removed again before the call returns; a process killed meanwhile
// leaves them, as it would leave a staged copy. The directory's modification time moves as it
// would for any entry made and removed there.

// What a probe of a volume found. Both false on a volume that behaves as a local file system.
struct VolumeTraits {
  // Inode numbers cannot be relied on to name files: two hard links of one file show two
  // numbers, and one name keeps its number when another file is put there (sshfs numbers each
  // path it is asked for), or the volume has no hard links to tell by (FAT and exFAT number each
  // file anew once it was forgotten). A number then tells nothing about which file is behind a
  // name.
  bool namesNumbered = false;
  // Setting a symbolic link's times or owner with AT_SYMLINK_NOFOLLOW changes the file it points
  // to instead (sshfs sets them by path on the server, which follows the link), and fails with
  // ENOENT for a dangling link. False where the link itself takes them, or refuses them.
  bool linkMetadataReachesTarget = false;
};

// The traits of the volume of `directory` into `*traits`. Where the layer can tell from the
// kind of file system that neither trait can occur (the linux layer: every kind but FUSE, SMB,
// FAT and exFAT), it answers at once and makes nothing; otherwise as TryVolumeTraits. 0, or an
// error number with `*traits` all false (nothing learned). Never raises, never logs; blocks for a
// few calls on the volume. Any thread may call it.
int ProbeVolume(int directory, VolumeTraits* traits) noexcept;

// The trial itself, on every kind of volume (src/Filesystem/posix-common/PosixSupport.cpp): a
// hidden file, a second hard link to it (their numbers compared), and a symbolic link to it
// whose times are set (AT_SYMLINK_NOFOLLOW) to a moment the file does not have (the file's
// times then compared); all three removed. 0, or the error number of making the hidden file
// (EACCES, EROFS, ENOSPC, EBADF, ...) with `*traits` all false. A hard link that cannot be
// made makes `namesNumbered` true; a refused symbolic link or time call leaves its trait false.
// Never raises, never logs.
int TryVolumeTraits(int directory, VolumeTraits* traits) noexcept;

}  // namespace Nolvar::Core::CopyPlatform
