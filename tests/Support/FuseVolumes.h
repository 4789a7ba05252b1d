// tests/Support/FuseVolumes.h: the FUSE volumes a desktop user mounts over a folder, made for
// one test under that test's own directory: a folder reached through sshfs from an sshd on a
// loopback port (one or several mounts of the same folder, as several clients see it), and a
// bindfs view of a folder. Built on POSIX, inotify and the system's sshd, ssh-keygen, sshfs
// and bindfs, never on the library under test.
//
// Needs root (sshd's privilege separation; the mounts), /dev/fuse and the programs
// (openssh-server, openssh-client, sshfs, bindfs; scripts/install-deps.sh installs them); where
// something is missing, Start/Mount give no volume and a reason for GTEST_SKIP(). Each object
// owns what it started: the destructor unmounts each mount (lazily where something is still
// open) and, for sshfs, stops its sshd and waits for it. Not thread-safe; call from the test's
// thread (they start child processes: call before the test starts threads of its own).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace QelTest {

// A FUSE mount made by a program that runs on after it mounted (sshfs, bindfs). The destructor
// unmounts it (lazily where busy).
class FuseMount {
 public:
  // Runs `command` (argv form, no shell), which mounts at `mountPoint` and returns once the
  // mount is up. The mount, or null with `*error` when the program failed.
  static std::unique_ptr<FuseMount> Run(const std::vector<std::string>& command,
                                        const std::filesystem::path& mountPoint,
                                        std::string* error);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  const std::filesystem::path& Path() const { return mountPoint_; }

 private:
  explicit FuseMount(std::filesystem::path mountPoint) : mountPoint_(std::move(mountPoint)) {}
  std::filesystem::path mountPoint_;
};

// An sshd of the test's own on 127.0.0.1, and sshfs mounts of one folder through it.
//
// In `directory`: sshd_config, host_key, user_key, authorized_keys, known_hosts (the host key
// for this port only), ssh_config, sshd.log (the server's log, INFO level), served/ (the folder
// the mounts show, unless another is given) and sshfs0/, sshfs1/... (the mount points). The server
// runs as root and logs in root with the user key only; the client checks the host key strictly.
// The port is one the kernel just gave out for 127.0.0.1; when another program takes it first, sshd
// fails to bind and Start tries again with another one (a few times). Start returns once sshd
// listens.
class SshfsVolume {
 public:
  // Starts the server and mounts served/ `mounts` times (at least once), each sshfs given
  // `options` (its -o options, e.g. "dir_cache=no"; none: sshfs's defaults, as a user has them).
  // `served` non-empty: that folder is served instead of served/ (a scratch volume's mount
  // point, for sshfs over a volume of that kind). The volume, or null with `*skipReason`.
  static std::unique_ptr<SshfsVolume> Start(const std::filesystem::path& directory,
                                            std::size_t mounts, std::string* skipReason,
                                            const std::vector<std::string>& options = {},
                                            const std::filesystem::path& served = {});

  // Unmounts every mount, then stops sshd (SIGTERM) and waits for it.
  ~SshfsVolume();
  SshfsVolume(const SshfsVolume&) = delete;
  SshfsVolume& operator=(const SshfsVolume&) = delete;

  // The folder the mounts show, as this machine's own file system has it.
  const std::filesystem::path& Served() const { return served_; }
  // Mount number `mount` (0 to Mounts() - 1).
  const std::filesystem::path& Path(std::size_t mount = 0) const {
    return mounts_.at(mount)->Path();
  }
  std::size_t Mounts() const { return mounts_.size(); }
  std::uint16_t Port() const { return port_; }
  // The server's process id (until the destructor reaped it).
  pid_t ServerPid() const { return sshd_; }

 private:
  SshfsVolume() = default;
  bool Listen(std::string* error);
  void Stop() noexcept;

  std::filesystem::path directory_;
  std::filesystem::path served_;
  std::vector<std::unique_ptr<FuseMount>> mounts_;
  std::uint16_t port_ = 0;
  pid_t sshd_ = -1;
};

// A bindfs view of a folder: `directory`/under (the folder, on the test's own file system)
// mounted at `directory`/bindfs, with bindfs's `options` (none: its defaults).
class BindfsVolume {
 public:
  // The view, or null with `*skipReason`.
  static std::unique_ptr<BindfsVolume> Mount(const std::filesystem::path& directory,
                                             std::string* skipReason,
                                             const std::vector<std::string>& options = {});
  ~BindfsVolume() = default;  // the mount unmounts itself
  BindfsVolume(const BindfsVolume&) = delete;
  BindfsVolume& operator=(const BindfsVolume&) = delete;

  // The folder beneath the view.
  const std::filesystem::path& Under() const { return under_; }
  // The view.
  const std::filesystem::path& Path() const { return mount_->Path(); }

 private:
  BindfsVolume() = default;
  std::filesystem::path under_;
  std::unique_ptr<FuseMount> mount_;
};

// SshfsVolume::Start, or where it gives no volume prints "[ SKIPPED  ] sshfs: <reason>" and
// returns null. Same threads as Start.
std::unique_ptr<SshfsVolume> SshfsOrReportSkip(const std::filesystem::path& directory,
                                               std::size_t mounts,
                                               const std::vector<std::string>& options = {},
                                               const std::filesystem::path& served = {});

// BindfsVolume::Mount, or where it gives no view prints "[ SKIPPED  ] bindfs: <reason>" and
// returns null.
std::unique_ptr<BindfsVolume> BindfsOrReportSkip(const std::filesystem::path& directory,
                                                 const std::vector<std::string>& options = {});

}  // namespace QelTest
