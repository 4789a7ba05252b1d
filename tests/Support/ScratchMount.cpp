/*
 * Makes a real file system for one test and takes it away again, by running the system's own tools
 * and calling mount(2). The in-memory kinds are mounted directly; the others get an image file, a
 * mkfs run and a mount through a loop device or a FUSE program. Each step records what it acquired
 * in the object, so an early return simply drops the object and the destructor undoes whatever had
 * been reached. The same recorded image and loop device let a shut-down XFS be mounted again.
 * Child programs run one at a time, each waited for.
 */
#include "Support/ScratchMount.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawnp's environment

namespace QelTest {
namespace {

// Asks the shell, since command -v is a shell builtin. The name goes into the script unquoted, so
// pass only plain program names like those in ToolsOf.
bool Found(const std::string& program) {
  return RunProgram({"sh", "-c", "command -v " + program}) == 0;
}

// The first line of `text`, without its line end.
std::string FirstLine(const std::string& text) {
  // Text without a line end comes back whole, as find_first_of then gives npos. For losetup,
  // "/dev/loop3\n" becomes "/dev/loop3", which can be used as a path.
  return text.substr(0, text.find_first_of("\r\n"));
}

// An error number's text, without strerror's shared buffer.
std::string ErrorText(int error) { return std::system_category().message(error); }

// These kinds are mounted by a helper program and need /dev/fuse; the others go through mount(2).
bool IsFuseKind(ScratchMount::Kind kind) {
  return kind == ScratchMount::Kind::kExfat || kind == ScratchMount::Kind::kNtfs;
}

// The program that makes the file system of `kind`, and the one that mounts it (empty: mount(2)).
struct Tools {
  std::string mkfs;
  std::string mounter;
  const char* package;
};

Tools ToolsOf(ScratchMount::Kind kind) {
  switch (kind) {
    case ScratchMount::Kind::kXfs:
      return {"mkfs.xfs", "", "xfsprogs"};
    case ScratchMount::Kind::kExt4:
      return {"mkfs.ext4", "", "e2fsprogs"};
    case ScratchMount::Kind::kBtrfs:
      return {"mkfs.btrfs", "", "btrfs-progs"};
    case ScratchMount::Kind::kExfat:
      return {"mkfs.exfat", "mount.exfat-fuse", "exfatprogs and exfat-fuse"};
    case ScratchMount::Kind::kNtfs:
      return {"mkntfs", "ntfs-3g", "ntfs-3g"};
    // The in-memory kinds need no tools: Mount returns for them before it asks.
    default:
      return {"", "", ""};
  }
}

}  // namespace

// More than a label: MountImage passes this text to mount(2) as the file system type, so it must
// stay the kernel's spelling.
const char* ScratchMount::Name(Kind kind) {
  switch (kind) {
    case Kind::kXfs:
      return "xfs";
    case Kind::kExt4:
      return "ext4";
    case Kind::kTmpfs:
      return "tmpfs";
    case Kind::kRamfs:
      return "ramfs";
    case Kind::kBtrfs:
      return "btrfs";
    case Kind::kExfat:
      return "exfat";
    case Kind::kNtfs:
      return "ntfs";
  }
  return "?";
}

int RunProgram(const std::initializer_list<std::string>& command, std::string* output) {
  return RunProgram(std::vector<std::string>(command), output);
}

// Runs the program found on PATH and waits for it to end. Gives its exit status, or -1 when it
// could not be started or waited for, or was ended by a signal. Standard output is appended to
// `*output`, which is not cleared first, or discarded when `output` is null; standard error is
// discarded either way.
int RunProgram(const std::vector<std::string>& command, std::string* output) {
  // argv needs writable char pointers, so it points into this copy; `words` must not change until
  // the spawn is done.
  std::vector<std::string> words(command);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the program; the dup2 below gives it just its
  // standard output.
  if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    if (output != nullptr) {
      (void)::close(pipeFds[0]);
      (void)::close(pipeFds[1]);
    }
    return -1;
  }
  if (output != nullptr) {
    (void)::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    (void)::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  (void)::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  (void)::posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or read would never report end of file.
  if (output != nullptr) {
    (void)::close(pipeFds[1]);
    if (spawned == 0) {
      char buffer[4096];
      ssize_t got = 0;
      // Drained before waitpid: a program that fills the pipe would block on writing and never
      // exit.
      while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0) {
        if (got < 0) {
          if (errno == EINTR) {
            continue;
          }
          break;
        }
        output->append(buffer, static_cast<std::size_t>(got));
      }
    }
    (void)::close(pipeFds[0]);
  }
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Cheap checks come first, so a missing privilege, device or tool gives a skip reason before any
// image is made. On success the caller owns the mount.
std::unique_ptr<ScratchMount> ScratchMount::Mount(Kind kind, const std::filesystem::path& directory,
                                                  std::uint64_t bytes, std::string* skipReason) {
  if (::geteuid() != 0) {
    *skipReason = "mounting a scratch file system needs root";
    return nullptr;
  }
  std::unique_ptr<ScratchMount> mount(new ScratchMount);
  mount->kind_ = kind;
  mount->mountPoint_ = directory / "mnt";
  std::error_code error;
  std::filesystem::create_directories(mount->mountPoint_, error);
  if (error) {
    *skipReason = "cannot make the mount point: " + error.message();
    return nullptr;
  }
  // In-memory kinds need no image, loop device or mkfs. Only tmpfs takes a size: 1048576 bytes
  // gives "mode=0755,size=1048576", and 0 leaves the kernel's default limit.
  if (kind == Kind::kTmpfs || kind == Kind::kRamfs) {
    const char* type = kind == Kind::kTmpfs ? "tmpfs" : "ramfs";
    std::string options = "mode=0755";
    if (kind == Kind::kTmpfs && bytes != 0) {
      options += ",size=" + std::to_string(bytes);
    }
    if (::mount(type, mount->mountPoint_.c_str(), type, 0, options.c_str()) != 0) {
      *skipReason = std::string("cannot mount ") + type + ": " + ErrorText(errno);
      return nullptr;
    }
    mount->mounted_ = true;
    return mount;
  }
  const Tools tools = ToolsOf(kind);
  const std::string& mkfs = tools.mkfs;
  if (::access("/dev/loop-control", F_OK) != 0) {
    *skipReason = "no loop devices here (/dev/loop-control is missing)";
    return nullptr;
  }
  if (IsFuseKind(kind) && ::access("/dev/fuse", F_OK) != 0) {
    *skipReason = "no FUSE here (/dev/fuse is missing)";
    return nullptr;
  }
  // xfs_io is asked for with XFS alone, because PowerCutAndRemount runs it.
  if (!Found(mkfs) || !Found("losetup") || (kind == Kind::kXfs && !Found("xfs_io")) ||
      (!tools.mounter.empty() && !Found(tools.mounter))) {
    *skipReason = mkfs + ", " + (tools.mounter.empty() ? "" : tools.mounter + ", ") +
                  "losetup or xfs_io is not installed (" + tools.package +
                  "; scripts/install-deps.sh)";
    return nullptr;
  }
  mount->image_ = directory / "fs.img";
  {
    const int fd = ::open(mount->image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // ftruncate sets the length without writing data, so a large image takes up little space until
    // it is used.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      *skipReason = "cannot make the image file: " + ErrorText(errno);
      if (fd >= 0) {
        (void)::close(fd);
      }
      return nullptr;
    }
    (void)::close(fd);
  }
  const std::string image = mount->image_.string();
  // Stays -1 for a kind without a case below, which is then reported as a failed mkfs.
  int made = -1;
  switch (kind) {
    case Kind::kXfs:
      made = RunProgram({mkfs, "-q", "-f", image});
      break;
    case Kind::kExt4:
      made = RunProgram({mkfs, "-q", "-F", image});
      break;
    case Kind::kBtrfs:
      made = RunProgram({mkfs, "-q", "-f", image});
      break;
    case Kind::kExfat:
      made = RunProgram({mkfs, image});
      break;
    case Kind::kNtfs:
      made = RunProgram({mkfs, "-q", "-F", "-Q", image});
      break;
    default:
      break;
  }
  if (made != 0) {
    *skipReason = mkfs + " failed on the image";
    return nullptr;
  }
  std::string shown;
  // ntfs-3g reads the image file itself; every other kind mounts a block device.
  if (kind != Kind::kNtfs &&
      RunProgram({"losetup", "--find", "--show", mount->image_.string()}, &shown) == 0) {
    // Stored at once, so that a failed mount further down still detaches the device.
    mount->loopDevice_ = FirstLine(shown);
  }
  // Also catches a losetup that succeeded but printed no device name.
  if (kind != Kind::kNtfs && mount->loopDevice_.empty()) {
    *skipReason = "no free loop device (losetup --find failed)";
    return nullptr;
  }
  std::string reason;
  if (!mount->MountImage(&reason)) {
    *skipReason = reason;
    return nullptr;
  }
  return mount;
}

// Mounts the image already made, for the first time or after a power cut. `mounted_` turns true
// only on success, so Unmount never undoes a mount that did not happen.
bool ScratchMount::MountImage(std::string* error) {
  const char* type = Name(kind_);
  if (IsFuseKind(kind_)) {
    const Tools tools = ToolsOf(kind_);
    const std::string source = kind_ == Kind::kNtfs ? image_.string() : loopDevice_;
    if (RunProgram({tools.mounter, source, mountPoint_.string()}) != 0) {
      *error = tools.mounter + " could not mount the " + type + " image";
      return false;
    }
    mounted_ = true;
    return true;
  }
  if (::mount(loopDevice_.c_str(), mountPoint_.c_str(), type, 0, nullptr) != 0) {
    *error = std::string("cannot mount the ") + type + " image: " + ErrorText(errno);
    return false;
  }
  mounted_ = true;
  return true;
}

bool ScratchMount::PowerCutAndRemount(std::string* error, Journal journal) {
  if (kind_ != Kind::kXfs) {
    *error = "an emulated power cut needs XFS";
    return false;
  }
  // With -f XFS writes its log out before it stops; without it, log records still in memory are
  // lost, as in a sudden power cut.
  const std::string shutdown = journal == Journal::kFlushed ? "shutdown -f" : "shutdown";
  if (RunProgram({"xfs_io", "-x", "-c", shutdown, mountPoint_.string()}) != 0) {
    *error = "xfs_io shutdown failed";
    return false;
  }
  // Not lazy, unlike Unmount: the old instance has to be gone so that the next mount recovers from
  // what reached the image. If something is still open this fails, and `mounted_` stays true for
  // the destructor.
  if (::umount2(mountPoint_.c_str(), 0) != 0) {
    *error = std::string("cannot unmount after the shutdown: ") + ErrorText(errno);
    return false;
  }
  // Cleared before mounting again, so a failure there leaves nothing marked as mounted.
  mounted_ = false;
  return MountImage(error);
}

// Goes in reverse order of setup: the mount uses the loop device, and the device uses the image.
// Fields that were never set skip their step, which makes this fit for a half-built object too.
void ScratchMount::Unmount() noexcept {
  if (mounted_) {
    if (::umount2(mountPoint_.c_str(), 0) != 0) {
      (void)::umount2(mountPoint_.c_str(), MNT_DETACH);  // something still open: lazily
    }
    mounted_ = false;
  }
  if (!loopDevice_.empty()) {
    (void)RunProgram({"losetup", "-d", loopDevice_});
    loopDevice_.clear();
  }
  if (!image_.empty()) {
    (void)::unlink(image_.c_str());
  }
}

ScratchMount::~ScratchMount() { Unmount(); }

std::unique_ptr<ScratchMount> MountOrReportSkip(ScratchMount::Kind kind,
                                                const std::filesystem::path& directory,
                                                std::uint64_t bytes, const std::string& label) {
  std::string reason;
  auto mount = ScratchMount::Mount(kind, directory, bytes, &reason);
  if (!mount) {
    std::cout << "[ SKIPPED  ] " << label << ": " << reason << "\n";
  }
  return mount;
}

// An XFS volume lands in `parent`/m-xfs, with its image and mount point inside. Two volumes of one
// kind therefore need different parents.
std::unique_ptr<ScratchMount> MountOrReportSkip(const ScratchVolume& volume,
                                                const std::filesystem::path& parent) {
  const char* name = ScratchMount::Name(volume.kind);
  return MountOrReportSkip(volume.kind, parent / (std::string("m-") + name), volume.bytes, name);
}

}  // namespace QelTest
