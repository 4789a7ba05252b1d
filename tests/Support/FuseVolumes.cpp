/*
 * Gives tests real FUSE file systems: folders reached through sshfs from an sshd started here on a
 * loopback port, or one folder shown again through bindfs. The sshfs path prepares keys, gets the
 * server listening, then mounts; each mount relies on the port and known_hosts file that the
 * listening step settled. A step that cannot be done gives a null volume and a reason text, which
 * the two reporting functions at the end print as a skipped test. The volume owns its mounts and
 * the server's process id, and tears down in reverse: unmount, wait for the sessions to end, stop
 * sshd.
 */
#include "Support/FuseVolumes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "Support/ScratchMount.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawn's environment

namespace QelTest {
namespace {

// How often Start tries another port when sshd could not bind the one it was given.
constexpr int kPortTries = 5;
// How long one wait for sshd's next log line may last before Start gives up: a bound for a
// server that hangs, far above what a busy machine takes to start one.
constexpr int kLogWaitMs = 60 * 1000;
// Log lines waited for, at most, before sshd listens.
constexpr int kLogWaits = 1000;

// Takes the number as an argument because the callers' errors come from two places: errno, and the
// value posix_spawn returns.
std::string ErrorText(int error) { return std::system_category().message(error); }

// The full path of `program` as the shell finds it in PATH, else in /usr/sbin and /sbin (where
// Debian puts sshd, outside a user's PATH); empty when none.
std::string Locate(const std::string& program) {
  std::string found;
  // The name goes into a shell command unquoted, so pass plain program names only.
  if (RunProgram({"sh", "-c", "command -v " + program}, &found) == 0) {
    found = found.substr(0, found.find('\n'));
    // For a builtin or function `command -v` prints a bare name, not a path; such an answer is
    // passed over and the fixed folders are tried.
    if (!found.empty() && found[0] == '/') {
      return found;
    }
  }
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    std::string path = dir + program;
    if (::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return {};
}

// A reason to skip when this machine cannot mount FUSE volumes, empty when it can.
std::string FuseMissing() {
  if (::geteuid() != 0) {
    return "mounting a FUSE volume here needs root";
  }
  // Mounting opens this device for reading and writing, so both rights are asked for.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return "no FUSE here (/dev/fuse is missing or closed)";
  }
  return {};
}

// Replaces the file's contents and then sets exactly `mode`; false when either part fails.
bool WriteText(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in the stream state tested next.
    out.close();
    if (!out) {
      return false;
    }
  }
  // Set by chmod because a mode given at creation would be cut by the umask and ignored for a file
  // that already exists.
  return ::chmod(path.c_str(), mode) == 0;
}

// The whole file as it is now; empty also when it cannot be opened, so a caller cannot tell a
// missing file from an empty one.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A port on 127.0.0.1 that the kernel just gave out and nothing holds now; 0 when none.
std::uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose; getsockname then reads back which one it chose.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own form
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (::bind(fd, generic, sizeof address) == 0 && ::getsockname(fd, generic, &length) == 0) {
    port = ntohs(address.sin_port);
  }
  (void)::close(fd);
  // The socket is closed by now, so another process can take the port before sshd binds it. Listen
  // therefore tries again with a new port.
  return port;
}

// An inotify descriptor watching one file for writes; closes in the destructor.
class WriteWatch {
 public:
  // The file must exist already, or the watch cannot be added and Fd() gives -1. Non-blocking mode
  // is what lets Drain end.
  explicit WriteWatch(const std::filesystem::path& file)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_MODIFY) < 0) {
      (void)::close(fd_);
      fd_ = -1;
    }
  }
  ~WriteWatch() {
    if (fd_ >= 0) {
      (void)::close(fd_);
    }
  }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;
  int Fd() const { return fd_; }
  // Drops the events read so far.
  void Drain() const {
    char buffer[4096];
    // Once the queue is empty, read fails with EAGAIN instead of blocking, and that ends the loop.
    while (::read(fd_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  int fd_;
};

// A descriptor that becomes readable when process `pid` exits (pidfd_open); -1 where the
// kernel has none, and then only the log and the bound end a wait.
class ExitWatch {
 public:
  // `pid` must be a child not yet waited for: until then the kernel cannot give its number to
  // another process.
  explicit ExitWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ExitWatch() {
    if (fd_ >= 0) {
      (void)::close(fd_);
    }
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Makes the mount point, then runs `command`, which must name `mountPoint` itself, as nothing is
// added to it. Null with `*error` set on failure; otherwise the returned object unmounts when
// destroyed.
std::unique_ptr<FuseMount> FuseMount::Run(const std::vector<std::string>& command,
                                          const std::filesystem::path& mountPoint,
                                          std::string* error) {
  std::error_code made;
  std::filesystem::create_directories(mountPoint, made);
  if (made) {
    *error = "cannot make the mount point: " + made.message();
    return nullptr;
  }
  if (RunProgram(command) != 0) {
    *error = command.front() + " could not mount " + mountPoint.string();
    return nullptr;
  }
  return std::unique_ptr<FuseMount>(new FuseMount(mountPoint));
}

FuseMount::~FuseMount() {
  // A plain unmount fails while something in the volume is in use. The lazy one takes it out of
  // the tree at once and finishes when the last user lets go.
  if (::umount2(mountPoint_.c_str(), 0) != 0) {
    (void)::umount2(mountPoint_.c_str(), MNT_DETACH);  // something still open: lazily
  }
}

// Brings up the server and then `mounts` sshfs mounts of the same served folder. Null with
// `*skipReason` set when any step fails, so that pointer must be valid.
std::unique_ptr<SshfsVolume> SshfsVolume::Start(const std::filesystem::path& directory,
                                                std::size_t mounts, std::string* skipReason,
                                                const std::vector<std::string>& options,
                                                const std::filesystem::path& served) {
  if (std::string missing = FuseMissing(); !missing.empty()) {
    *skipReason = missing;
    return nullptr;
  }
  // sshfs runs ssh for its connection, so the client is looked for too. Checking all four first
  // gives a reason that names the missing program.
  for (const char* program : {"sshd", "ssh-keygen", "ssh", "sshfs"}) {
    if (Locate(program).empty()) {
      *skipReason = std::string(program) +
                    " is not installed (openssh-server, openssh-client, sshfs; "
                    "scripts/install-deps.sh)";
      return nullptr;
    }
  }
  // sshd refuses to start without its privilege separation folder, which the package's boot
  // scripts make and a container never ran.
  if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    *skipReason = "cannot make sshd's /run/sshd: " + ErrorText(errno);
    return nullptr;
  }
  // From here on an early return destroys `volume`, which unmounts what was mounted so far and
  // stops sshd if it runs.
  std::unique_ptr<SshfsVolume> volume(new SshfsVolume);
  volume->directory_ = directory;
  volume->served_ = served.empty() ? directory / "served" : served;
  std::error_code made;
  std::filesystem::create_directories(directory, made);
  // A successful second call would clear `made` and hide the first one's failure, so it runs only
  // when the first worked.
  if (!made) {
    std::filesystem::create_directories(volume->served_, made);
  }
  if (made) {
    *skipReason = "cannot make the served folder: " + made.message();
    return nullptr;
  }
  const std::string keygen = Locate("ssh-keygen");
  // ssh-keygen puts the private key at `path` and the public half beside it with .pub added.
  // user_key.pub is read just below, host_key.pub in Listen.
  for (const char* key : {"host_key", "user_key"}) {
    const std::string path = (directory / key).string();
    if (RunProgram({keygen, "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", path}) != 0) {
      *skipReason = std::string("ssh-keygen could not make ") + key;
      return nullptr;
    }
  }
  if (!WriteText(directory / "authorized_keys", ReadText(directory / "user_key.pub"), 0600)) {
    *skipReason = "cannot write authorized_keys";
    return nullptr;
  }
  std::string error;
  // Must come before the mounts: it settles port_ and writes the known_hosts file that the client
  // configuration below points to.
  if (!volume->Listen(&error)) {
    *skipReason = error;
    return nullptr;
  }
  // Passed with -F, this replaces the user's and the machine's own ssh settings. IdentitiesOnly
  // keeps an agent's other keys from being offered, and BatchMode makes ssh fail where it would
  // otherwise ask and hang the test.
  const std::string sshConfig =
      "Host *\n"
      "  IdentityFile " +
      (directory / "user_key").string() +
      "\n"
      "  IdentitiesOnly yes\n"
      "  UserKnownHostsFile " +
      (directory / "known_hosts").string() +
      "\n"
      "  GlobalKnownHostsFile /dev/null\n"
      "  StrictHostKeyChecking yes\n"
      "  BatchMode yes\n"
      "  LogLevel ERROR\n";
  if (!WriteText(directory / "ssh_config", sshConfig, 0600)) {
    *skipReason = "cannot write ssh_config";
    return nullptr;
  }
  // Zero counts as one. With `mounts` 2 the folders are sshfs0 and sshfs1, each with an sshfs
  // process of its own.
  for (std::size_t i = 0; i < (mounts == 0 ? 1 : mounts); ++i) {
    const auto mountPoint = directory / ("sshfs" + std::to_string(i));
    std::vector<std::string> command = {"sshfs",
                                        "root@127.0.0.1:" + volume->served_.string(),
                                        mountPoint.string(),
                                        "-p",
                                        std::to_string(volume->port_),
                                        "-F",
                                        (directory / "ssh_config").string()};
    for (const std::string& option : options) {
      command.emplace_back("-o");
      command.push_back(option);
    }
    auto mount = FuseMount::Run(command, mountPoint, &error);
    if (!mount) {
      *skipReason = error + " (sshd's log: " + (directory / "sshd.log").string() + ")";
      return nullptr;
    }
    volume->mounts_.push_back(std::move(mount));
  }
  return volume;
}

// Each attempt takes a new port, rewrites the files that name it, empties the log, starts sshd and
// follows the log until the listening line appears. Only a port found taken leads to another
// attempt; any other failure returns false at once. On true, sshd_ is the running server and port_
// its port.
bool SshfsVolume::Listen(std::string* error) {
  const std::string sshd = Locate("sshd");  // sshd runs again from its full path on each login
  const auto log = directory_ / "sshd.log";
  const auto config = directory_ / "sshd_config";
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
      *error = "no free port on 127.0.0.1";
      return false;
    }
    const std::string port = std::to_string(port_);
    // LogLevel INFO is needed: the waits here and in the destructor search for lines sshd writes
    // at that level. StrictModes no keeps sshd from refusing authorized_keys over the owner or
    // mode of the folders above it.
    const std::string text = "ListenAddress 127.0.0.1:" + port + "\nHostKey " +
                             (directory_ / "host_key").string() + "\nAuthorizedKeysFile " +
                             (directory_ / "authorized_keys").string() +
                             "\nPidFile none\nUsePAM no\nPasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\nAuthenticationMethods publickey\n"
                             "PermitRootLogin prohibit-password\nAllowUsers root\nStrictModes no\n"
                             "Subsystem sftp internal-sftp\nLogLevel INFO\n";
    std::string known = "[127.0.0.1]:" + port + " ";
    known += ReadText(directory_ / "host_key.pub");
    // Writing the empty log creates the file the watch needs and removes lines of an earlier
    // attempt, which the search below could otherwise take for this one's.
    if (!WriteText(config, text, 0600) || !WriteText(directory_ / "known_hosts", known, 0600) ||
        !WriteText(log, "", 0600)) {
      *error = "cannot write sshd's configuration in " + directory_.string();
      return false;
    }
    // Set up before sshd starts, so that its first log line already raises an event.
    WriteWatch watch(log);
    if (watch.Fd() < 0) {
      *error = "inotify cannot watch sshd's log: " + ErrorText(errno);
      return false;
    }
    // -D keeps sshd in the foreground, so the spawned process is the server itself and its id can
    // be waited for and signalled. -E sends the log to the watched file.
    std::vector<std::string> words = {sshd, "-D", "-f", config.string(), "-E", log.string()};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
      // These pointers lead into `words`, which must stay unchanged until posix_spawn has
      // returned.
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
      *error = "cannot start sshd";
      return false;
    }
    if (::posix_spawnattr_init(&attributes) != 0) {
      (void)::posix_spawn_file_actions_destroy(&actions);
      *error = "cannot start sshd";
      return false;
    }
    for (int fd : {0, 1, 2}) {
      (void)::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    // Its own process group: a signal meant for the test's terminal never reaches it.
    (void)::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    (void)::posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned =
        ::posix_spawn(&sshd_, sshd.c_str(), &actions, &attributes, argv.data(), environ);
    (void)::posix_spawn_file_actions_destroy(&actions);
    (void)::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      // A failed spawn leaves the id unspecified; -1 marks that there is no child for Stop to
      // signal.
      sshd_ = -1;
      *error = "cannot start sshd: " + ErrorText(spawned);
      return false;
    }
    ExitWatch exited(sshd_);
    // The closing full stop makes the port match whole: the text for 4000 is not found in a line
    // about 40001.
    const std::string listening = "Server listening on 127.0.0.1 port " + port + ".";
    bool busyPort = false;
    for (int wait = 0; wait < kLogWaits; ++wait) {
      const std::string seen = ReadText(log);
      if (seen.find(listening) != std::string::npos) {
        return true;
      }
      int status = 0;
      if (::waitpid(sshd_, &status, WNOHANG) == sshd_) {
        // The child has been reaped and its number may be used again, so it must not be signalled
        // any more.
        sshd_ = -1;
        busyPort = seen.find("Address already in use") != std::string::npos;
        if (!busyPort) {
          *error = "sshd stopped before it listened: " + seen.substr(0, seen.find('\n'));
          return false;
        }
        break;
      }
      pollfd events[2] = {{watch.Fd(), POLLIN, 0}, {exited.Fd(), POLLIN, 0}};
      // Without a pidfd only the first entry is polled. A result of -1, as when a signal
      // interrupts, is no timeout: the loop goes on to read the log again.
      const int ready = ::poll(events, exited.Fd() >= 0 ? 2 : 1, kLogWaitMs);
      if (ready == 0) {
        Stop();
        *error = "sshd did not listen within a minute (its log: " + log.string() + ")";
        return false;
      }
      // Drain comes before the next read of the log. A line written before the drain is then in
      // the text read, and one written after it leaves an event that ends the next poll at once,
      // so no line is slept through.
      watch.Drain();
    }
    // The loop was left without a taken port, so all kLogWaits rounds passed while sshd kept
    // running.
    if (!busyPort) {
      Stop();
      *error = "sshd wrote its log on and on without listening (" + log.string() + ")";
      return false;
    }
  }
  *error = "sshd found each port it was given taken";
  return false;
}

// Ends the server and reaps it, blocking until it has gone. Does nothing when none runs, so it can
// be called again.
void SshfsVolume::Stop() noexcept {
  if (sshd_ < 0) {
    return;
  }
  (void)::kill(sshd_, SIGTERM);
  int status = 0;
  // A signal can interrupt the wait; it is repeated so that the child is not left unreaped.
  while (::waitpid(sshd_, &status, 0) < 0 && errno == EINTR) {
  }
  sshd_ = -1;
}

SshfsVolume::~SshfsVolume() {
  const auto log = directory_ / "sshd.log";
  // Watching starts before the unmounts, so that the lines they cause raise events. Where no log
  // was made yet, Fd() is -1 and the wait below is skipped.
  WriteWatch watch(log);
  mounts_.clear();  // each unmounts, and its sshfs ends its session
  // Each session's own sshd logs its end just before it exits: wait for them all, so that none
  // still works in the folder once this returns and the server reaps each of them.
  const auto count = [](const std::string& text, const std::string& line) {
    int found = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++found;
    }
    return found;
  };
  // sshd must still run during this wait, so Stop comes after it.
  for (int wait = 0; wait < kLogWaits && watch.Fd() >= 0 && sshd_ >= 0; ++wait) {
    const std::string seen = ReadText(log);
    // Two mounts log two accepted keys, so two disconnects are awaited. With no session both
    // counts are 0 and the loop ends at once.
    if (count(seen, "Disconnected from user") >= count(seen, "Accepted publickey")) {
      break;
    }
    pollfd event = {watch.Fd(), POLLIN, 0};
    // A timeout or an error ends the waiting, not the teardown: sshd is still stopped below.
    if (::poll(&event, 1, kLogWaitMs) <= 0) {
      break;
    }
    watch.Drain();
  }
  Stop();
}

// Shows the folder `under` again at `bindfs`, both inside `directory`. Null with `*skipReason` set
// when it cannot.
std::unique_ptr<BindfsVolume> BindfsVolume::Mount(const std::filesystem::path& directory,
                                                  std::string* skipReason,
                                                  const std::vector<std::string>& options) {
  if (std::string missing = FuseMissing(); !missing.empty()) {
    *skipReason = missing;
    return nullptr;
  }
  if (Locate("bindfs").empty()) {
    *skipReason = "bindfs is not installed (bindfs; scripts/install-deps.sh)";
    return nullptr;
  }
  std::unique_ptr<BindfsVolume> volume(new BindfsVolume);
  volume->under_ = directory / "under";
  std::error_code made;
  std::filesystem::create_directories(volume->under_, made);
  if (made) {
    *skipReason = "cannot make the folder beneath: " + made.message();
    return nullptr;
  }
  const auto mountPoint = directory / "bindfs";
  std::vector<std::string> command = {"bindfs"};
  for (const std::string& option : options) {
    command.emplace_back("-o");
    command.push_back(option);
  }
  command.push_back(volume->under_.string());
  command.push_back(mountPoint.string());
  // Run writes its error straight into `*skipReason`, so nothing is added on failure.
  volume->mount_ = FuseMount::Run(command, mountPoint, skipReason);
  if (!volume->mount_) {
    return nullptr;
  }
  return volume;
}

// Prints the reason in gtest's style but does not mark the test as skipped; the caller must check
// for null and return.
std::unique_ptr<SshfsVolume> SshfsOrReportSkip(const std::filesystem::path& directory,
                                               std::size_t mounts,
                                               const std::vector<std::string>& options,
                                               const std::filesystem::path& served) {
  std::string reason;
  auto volume = SshfsVolume::Start(directory, mounts, &reason, options, served);
  if (!volume) {
    std::cout << "[ SKIPPED  ] sshfs: " << reason << "\n";
  }
  return volume;
}

// The same contract for bindfs: null means the reason has been printed and there is no volume to
// use.
std::unique_ptr<BindfsVolume> BindfsOrReportSkip(const std::filesystem::path& directory,
                                                 const std::vector<std::string>& options) {
  std::string reason;
  auto volume = BindfsVolume::Mount(directory, &reason, options);
  if (!volume) {
    std::cout << "[ SKIPPED  ] bindfs: " << reason << "\n";
  }
  return volume;
}

}  // namespace QelTest
