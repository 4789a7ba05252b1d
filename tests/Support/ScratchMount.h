// tests/Support/ScratchMount.h: a real file system of a chosen kind, mounted for one test under
// that test's own directory: XFS, ext4 or btrfs on a loop device over a sparse image file, exFAT
// (FUSE, on a loop device) or NTFS (ntfs-3g, FUSE, on the image file) as removable media have
// them, or tmpfs / ramfs. Built on POSIX, mount(2) and the system's mkfs/losetup/xfs_io/FUSE
// programs, never on the library under test.
//
// Needs root, loop devices and the programs (xfsprogs, e2fsprogs, btrfs-progs, exfatprogs with
// exfat-fuse, ntfs-3g; FUSE kinds also /dev/fuse); where something is missing, Mount gives no
// mount and a reason for GTEST_SKIP(). The destructor always unmounts,
// detaches the loop device and removes the image. Not thread-safe; call from the test's thread
// (it starts child processes: call before the test starts threads of its own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace QelTest {

class ScratchMount {
 public:
  enum class Kind { kXfs, kExt4, kTmpfs, kRamfs, kBtrfs, kExfat, kNtfs };

  // A short name of `kind` ("xfs", "exfat", ...), for test names and messages.
  static const char* Name(Kind kind);

  // Mounts a new file system of `kind` at `directory`/mnt, with its image (loop kinds) at
  // `directory`/fs.img of `bytes` bytes (XFS needs at least 300 MiB, btrfs 110 MiB; the image is
  // sparse). For
  // tmpfs, `bytes` non-zero is its size= limit. Returns the mount, or null with `*skipReason`
  // saying why it could not be made.
  static std::unique_ptr<ScratchMount> Mount(Kind kind, const std::filesystem::path& directory,
                                             std::uint64_t bytes, std::string* skipReason);

  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  // The mount point.
  const std::filesystem::path& Path() const { return mountPoint_; }

  // What an emulated power cut keeps of the file system's journal.
  enum class Journal {
    kFlushed,  // every change to names and inodes made so far, but no unsynced file data
    kLost,     // only what was synced (fsync, fdatasync, syncfs) or already written out
  };

  // XFS only: an emulated power cut. Stops the file system at once (xfs_io's 'shutdown -f' for
  // kFlushed, plain 'shutdown' for kLost), unmounts and mounts the image again, so the files show
  // what a machine would find after losing power at that moment. False, with `*error`, when a
  // step fails.
  bool PowerCutAndRemount(std::string* error, Journal journal = Journal::kFlushed);

 private:
  ScratchMount() = default;
  bool MountImage(std::string* error);
  void Unmount() noexcept;

  Kind kind_ = Kind::kTmpfs;
  std::filesystem::path mountPoint_;
  std::filesystem::path image_;
  std::string loopDevice_;
  bool mounted_ = false;
};

// A kind of scratch volume and the size of its image (see ScratchMount::Mount), for the tables
// of tests that go over several kinds.
struct ScratchVolume {
  ScratchMount::Kind kind;
  std::uint64_t bytes;
};

// ScratchMount::Mount, or where it gives no mount prints "[ SKIPPED  ] <label>: <reason>" and
// returns null, for a test that goes on with its other places where one cannot be made. Same
// threads as Mount.
std::unique_ptr<ScratchMount> MountOrReportSkip(ScratchMount::Kind kind,
                                                const std::filesystem::path& directory,
                                                std::uint64_t bytes, const std::string& label);

// The same for `volume` at `parent`/m-<name>, labelled with the kind's name.
std::unique_ptr<ScratchMount> MountOrReportSkip(const ScratchVolume& volume,
                                                const std::filesystem::path& parent);

// Runs `command` (argv form, searched in PATH, no shell) and waits for it. Its standard error is
// discarded; its standard output goes into `*output` when given, otherwise it is discarded too.
// Returns its exit status, or -1 when it could not be started or did not exit normally.
int RunProgram(const std::initializer_list<std::string>& command, std::string* output = nullptr);
int RunProgram(const std::vector<std::string>& command, std::string* output = nullptr);

}  // namespace QelTest
