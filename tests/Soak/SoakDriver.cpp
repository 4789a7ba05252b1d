// tests/Soak/SoakDriver.cpp: the soak of the two caches. Mounts a small volume of the chosen kind
// (tests/Support/ScratchMount.h) for one cache root and a tmpfs for sources on another file
// system, runs several workers (SoakWorker.cpp) over both cache layouts on that root, kills them
// with SIGKILL at random points (half of the kills aimed into a store) and starts them again,
// and fills the volume now and then. The last quarter of the run has no trimming, so that the
// staging files of the stores killed then meet only the final open and stores. Then it checks
// the cache as a whole.
//
// Invariants, each reported by name: torn and foreign (every file found, by a worker or by the
// final scan, is whole and of its key and layout), held (a held file stays whole and present
// until its release), stores (a store that answered true is there), names (a lookup right after
// a store returns the name stored, never a second name of the file), sources (a store that
// answered false kept its source), exceptions (only what the headers declare), crashes (a worker
// ends only by its own exit or by our SIGKILL), hangs (a worker's heartbeat never stalls for the
// watchdog's time), leftovers (no staging file, ".qelcopy-" and 16 characters, after the final
// open and a store into every key), sizes (the cache trims exactly when its files' total, as du
// counts it, is above the limit).
//
//   SoakDriver --volume ext4|exfat|ntfs --worker SoakWorker --work DIR [--seconds N]
//              [--processes N] [--seed N] [--known-leftovers]
//
// Seconds default to QEL_SOAK_SECONDS, else 60; the watchdog to QEL_SOAK_WATCHDOG, else 30 s.
// QEL_SOAK_PLANT passes a test-only fault to the workers (see SoakWorker.cpp). With
// --known-leftovers, leftovers (and the sizes they skew) are reported but do not fail the run.
// Prints one line per case, "soak <layer>-<volume>: ...". Exit status: 0 when every invariant
// held, 1 when one broke, 77 when the case cannot run here (with the reason), 2 on bad usage.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "Filesystem/AbstractFileCache.h"
#include "Filesystem/FileCache.h"
#include "Filesystem/FlatFileCache.h"
#include "Soak/SoakProtocol.h"
#include "Support/ScratchMount.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FileCache;
using Nolvar::Core::FlatFileCache;
using QelTest::ScratchMount;

#if defined(QEL_PLATFORM_LINUX)
const char* const kLayer = "linux";
#else
const char* const kLayer = "posix";
#endif

constexpr std::uint64_t kVolumeBytes = 96ull << 20;
constexpr std::uint64_t kOtherBytes = 64ull << 20;

const char* const kInvariants[] = {"torn",  "foreign",   "held",       "stores",
                                   "names", "sources",   "exceptions", "crashes",
                                   "hangs", "leftovers", "sizes"};

struct Options {
  std::string volume, worker, work;
  int seconds = 60;
  int processes = 8;
  int watchdog = 30;
  std::uint64_t seed = 0;
  bool knownLeftovers = false;
};

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): single-threaded
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// One worker place: its page, the process in it now, and when that process is to be killed.
struct Slot {
  int index = 0;
  Soak::SlotPage* page = nullptr;
  pid_t pid = -1;
  int incarnation = 0;
  enum class Plan { kAtTime, kAiming, kArmed } plan = Plan::kAtTime;
  Clock::time_point killAt;
  Clock::time_point aimUntil;
  bool killedByUs = false;
  bool hung = false;
  std::uint64_t lastBeats = 0;
  Clock::time_point lastChange;
};

class Soaker {
 public:
  explicit Soaker(const Options& options)
      : o_(options), random_(options.seed), label_(std::string(kLayer) + "-" + options.volume) {
    for (const char* name : kInvariants) {
      broken_[name] = 0;
    }
  }

  int Run() {
    std::string reason;
    if (!Mount(&reason)) {
      std::cout << "soak " << label_ << ": Skipped\n  " << reason << std::endl;
      return 77;
    }
    Prepare();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(o_.seconds);
    for (Slot& slot : slots_) {
      Spawn(slot);
    }
    const auto quiet = start + std::chrono::seconds(o_.seconds) * 3 / 4;
    while (Clock::now() < deadline) {
      if (Clock::now() >= quiet) {
        for (Slot& slot : slots_) {
          slot.page->quiet.store(1);
        }
      }
      Reap(false);
      Kill();
      Watch();
      Fill(deadline);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EndFill();
    Stop();
    const double ran = Seconds(Clock::now() - start);
    FinalChecks();
    return Report(ran);
  }

 private:
  bool Mount(std::string* reason) {
    ScratchMount::Kind kind{};
    if (o_.volume == "ext4") {
      kind = ScratchMount::Kind::kExt4;
    } else if (o_.volume == "exfat") {
      kind = ScratchMount::Kind::kExfat;
    } else if (o_.volume == "ntfs") {
      kind = ScratchMount::Kind::kNtfs;
    } else {
      *reason = "unknown volume kind " + o_.volume;
      return false;
    }
    // A mount left by a run that was itself killed.
    for (const char* place : {"volume/mnt", "other/mnt"}) {
      (void)::umount2((fs::path(o_.work) / place).c_str(), MNT_DETACH);
    }
    std::error_code error;
    fs::remove_all(o_.work, error);
    fs::create_directories(o_.work, error);
    volume_ = ScratchMount::Mount(kind, fs::path(o_.work) / "volume", kVolumeBytes, reason);
    if (!volume_) {
      return false;
    }
    other_ = ScratchMount::Mount(ScratchMount::Kind::kTmpfs, fs::path(o_.work) / "other",
                                 kOtherBytes, reason);
    return other_ != nullptr;
  }

  void Prepare() {
    root_ = (volume_->Path() / "cache").string();
    fs::create_directories(root_);
    fs::create_directories(fs::path(o_.work) / "pages");
    fs::create_directories(fs::path(o_.work) / "logs");
    gate_ = (fs::path(o_.work) / "gate").string();
    std::ofstream(gate_).put('\n');
    slots_.resize(static_cast<std::size_t>(o_.processes));
    for (int i = 0; i < o_.processes; ++i) {
      Slot& slot = slots_[static_cast<std::size_t>(i)];
      slot.index = i;
      fs::create_directories(Same(i));
      fs::create_directories(Other(i));
      const std::string page = Page(i);
      const int fd = ::open(page.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, sizeof(Soak::SlotPage)) != 0) {
        throw std::runtime_error("soak: cannot make the page " + page);
      }
      void* map =
          ::mmap(nullptr, sizeof(Soak::SlotPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      (void)::close(fd);
      if (map == MAP_FAILED) {
        throw std::runtime_error("soak: cannot map the page " + page);
      }
      slot.page = static_cast<Soak::SlotPage*>(map);
    }
  }

  std::string Same(int i) const {
    return (volume_->Path() / "incoming" / std::to_string(i)).string();
  }
  std::string Other(int i) const {
    return (other_->Path() / "incoming" / std::to_string(i)).string();
  }
  std::string Page(int i) const {
    return (fs::path(o_.work) / "pages" / ("slot-" + std::to_string(i))).string();
  }
  std::string Log(int i) const {
    return (fs::path(o_.work) / "logs" / ("worker-" + std::to_string(i) + ".log")).string();
  }

  void Spawn(Slot& slot) {
    ++slot.incarnation;
    const std::string seed =
        std::to_string(o_.seed * 1000003ull + static_cast<unsigned>(slot.index) * 7919ull +
                       static_cast<unsigned>(slot.incarnation));
    const std::string index = std::to_string(slot.index);
    const std::string same = Same(slot.index);
    const std::string other = Other(slot.index);
    const std::string page = Page(slot.index);
    const std::string log = Log(slot.index);
    const char* argv[] = {o_.worker.c_str(), "--slot", index.c_str(), "--root",
                          root_.c_str(),     "--same", same.c_str(),  "--other",
                          other.c_str(),     "--page", page.c_str(),  "--gate",
                          gate_.c_str(),     "--seed", seed.c_str(),  nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        (void)::dup2(fd, 1);
        (void)::dup2(fd, 2);
      }
      ::execv(argv[0], const_cast<char* const*>(argv));
      std::_Exit(127);
    }
    if (pid < 0) {
      throw std::runtime_error("soak: fork failed");
    }
    slot.pid = pid;
    slot.killedByUs = false;
    slot.hung = false;
    slot.lastBeats = slot.page->beats.load();
    slot.lastChange = Clock::now();
    slot.plan = Slot::Plan::kAtTime;
    slot.aimUntil = {};
    slot.killAt = Clock::now() + std::chrono::milliseconds(200 + random_() % 1800);
    if (random_() % 2 == 0) {
      slot.plan = Slot::Plan::kAiming;  // from killAt on, wait for a store and kill inside it
    }
  }

  Slot* SlotOf(pid_t pid) {
    for (Slot& slot : slots_) {
      if (slot.pid == pid) {
        return &slot;
      }
    }
    return nullptr;
  }

  // The last line the worker wrote about a broken invariant, or its last line.
  std::string LastWords(int index) const {
    std::ifstream in(Log(index));
    std::string line, last, broken;
    while (std::getline(in, line)) {
      last = line;
      if (line.find("BROKEN") != std::string::npos) {
        broken = line;
      }
    }
    return broken.empty() ? last : broken;
  }

  void Note(const std::string& invariant, const std::string& what) {
    if (++broken_[invariant] <= 3) {
      std::cout << "soak " << label_ << ": " << invariant << " broken: " << what << std::endl;
    }
  }

  // Collects ended workers; every end the driver did not cause is a finding.
  void Reap(bool stopping) {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) {
        return;
      }
      Slot* slot = SlotOf(pid);
      if (slot == nullptr) {
        continue;
      }
      slot->pid = -1;
      const bool ourKill = slot->killedByUs && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (ourKill && !slot->hung) {
        ++kills_;
      } else if (!ourKill) {
        Classify(*slot, status, stopping);
      }
      if (!stopping) {
        Spawn(*slot);
      }
    }
  }

  void Classify(const Slot& slot, int status, bool stopping) {
    const std::string who = "worker " + std::to_string(slot.index) + ": ";
    if (WIFEXITED(status)) {
      const int code = WEXITSTATUS(status);
      if (code == Soak::kExitDone && stopping) {
        return;
      }
      static const std::map<int, const char*> kByCode = {
          {Soak::kExitTorn, "torn"},          {Soak::kExitForeign, "foreign"},
          {Soak::kExitHeldLost, "held"},      {Soak::kExitFakeStore, "stores"},
          {Soak::kExitSourceLost, "sources"}, {Soak::kExitUndeclared, "exceptions"},
          {Soak::kExitWrongName, "names"}};
      const auto found = kByCode.find(code);
      if (found != kByCode.end()) {
        Note(found->second, who + LastWords(slot.index));
      } else {
        Note("crashes", who + "exited with " + std::to_string(code) + ": " + LastWords(slot.index));
      }
    } else if (WIFSIGNALED(status)) {
      Note("crashes", who + "died of signal " + std::to_string(WTERMSIG(status)) + ": " +
                          LastWords(slot.index));
    }
  }

  void KillNow(Slot& slot) {
    if (slot.page->phase.load() == Soak::kStore) {
      ++killsInStore_;
    }
    slot.killedByUs = true;
    (void)::kill(slot.pid, SIGKILL);
  }

  void Kill() {
    const auto now = Clock::now();
    for (Slot& slot : slots_) {
      if (slot.pid <= 0 || slot.killedByUs || now < slot.killAt) {
        continue;
      }
      // A worker that has made no step for a while is not killed on schedule, which would hide
      // a hang: it goes on when it steps again, or the watchdog takes it.
      if (now - slot.lastChange > std::chrono::seconds(1)) {
        continue;
      }
      switch (slot.plan) {
        case Slot::Plan::kAtTime:
        case Slot::Plan::kArmed:
          KillNow(slot);
          break;
        case Slot::Plan::kAiming:
          if (slot.aimUntil < slot.killAt) {
            slot.aimUntil = now + std::chrono::seconds(1);
          }
          if (slot.page->phase.load() == Soak::kStore) {
            slot.plan = Slot::Plan::kArmed;
            slot.killAt = now + std::chrono::microseconds(random_() % 4000);
          } else if (now > slot.aimUntil) {
            KillNow(slot);
          }
          break;
      }
    }
  }

  void Watch() {
    const auto now = Clock::now();
    for (Slot& slot : slots_) {
      if (slot.pid <= 0) {
        continue;
      }
      const std::uint64_t beats = slot.page->beats.load();
      if (beats != slot.lastBeats) {
        slot.lastBeats = beats;
        slot.lastChange = now;
      } else if (!slot.hung && now - slot.lastChange > std::chrono::seconds(o_.watchdog)) {
        Note("hangs", "worker " + std::to_string(slot.index) + " made no step for " +
                          std::to_string(o_.watchdog) + " s, in phase " +
                          Soak::PhaseName(slot.page->phase.load()));
        slot.hung = true;
        slot.killedByUs = true;
        (void)::kill(slot.pid, SIGKILL);
      }
    }
  }

  // Filling: now and then the driver writes a file on the volume (outside the cache) until the
  // volume is full, keeps it full for a while and removes the file again.
  void Fill(Clock::time_point deadline) {
    const auto now = Clock::now();
    switch (fill_) {
      case FillState::kIdle:
        if (nextFill_ == Clock::time_point{}) {
          nextFill_ = now + std::chrono::milliseconds(2000 + random_() % 4000);
        }
        if (now >= nextFill_ && now + std::chrono::seconds(3) < deadline) {
          fillFd_ = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
          fill_ = fillFd_ >= 0 ? FillState::kFilling : FillState::kIdle;
          nextFill_ = now + std::chrono::seconds(1);
        }
        break;
      case FillState::kFilling: {
        static const std::string kChunk(1 << 20, 'z');
        for (int i = 0; i < 16; ++i) {
          const std::size_t size = fillSmall_ ? 4096 : kChunk.size();
          const ssize_t n = ::write(fillFd_, kChunk.data(), size);
          if (n == static_cast<ssize_t>(size)) {
            continue;
          }
          if (!fillSmall_) {
            fillSmall_ = true;  // top up the last blocks
            continue;
          }
          ++fills_;
          fill_ = FillState::kFull;
          fullUntil_ = now + std::chrono::milliseconds(500 + random_() % 1500);
          break;
        }
        break;
      }
      case FillState::kFull:
        if (now >= fullUntil_) {
          EndFill();
          nextFill_ = now + std::chrono::milliseconds(3000 + random_() % 5000);
        }
        break;
    }
  }

  void EndFill() {
    if (fillFd_ >= 0) {
      (void)::close(fillFd_);
      fillFd_ = -1;
    }
    (void)::unlink(Filler().c_str());
    fill_ = FillState::kIdle;
    fillSmall_ = false;
  }

  std::string Filler() const { return (volume_->Path() / "filler").string(); }

  // Lets every worker finish its step and end; a worker that does not within the watchdog's
  // time is a hang.
  void Stop() {
    for (Slot& slot : slots_) {
      slot.page->stop.store(1);
    }
    for (;;) {
      Reap(true);
      Watch();
      bool alive = false;
      for (const Slot& slot : slots_) {
        alive = alive || slot.pid > 0;
      }
      if (!alive) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::uint64_t Total(int count) const {
    std::uint64_t total = 0;
    for (const Slot& slot : slots_) {
      total += slot.page->counts[count].load();
    }
    return total;
  }

  // --- the checks of the whole cache, with no worker left ---

  struct File {
    fs::path path;
    bool staging = false;
    std::uintmax_t bytes = 0;
    bool regular = true;
  };

  std::vector<File> Files() const {
    std::vector<File> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root_, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_symlink() || !it->is_regular_file()) {
        if (!it->is_directory()) {
          files.push_back({it->path(), false, 0, false});  // neither file nor directory
        }
        continue;
      }
      files.push_back(
          {it->path(), Soak::IsStagingName(it->path().filename().string()), it->file_size(), true});
    }
    return files;
  }

  // Every file under the root is a whole entry of the key and layout its place names.
  void Scan() {
    for (const File& file : Files()) {
      if (file.staging) {
        continue;
      }
      const fs::path relative = fs::relative(file.path, root_);
      std::vector<std::string> parts;
      for (const auto& part : relative) {
        parts.push_back(part.string());
      }
      char layout = 0;
      std::string key;
      if (parts.size() == 1) {
        layout = 'f';
        key = parts[0];
      } else if (parts.size() == 4) {
        layout = 's';
        key = parts[0] + parts[1] + parts[2];
      }
      if (layout == 0 || !file.regular) {
        Note("foreign", "a file where no entry belongs: " + relative.string());
        continue;
      }
      std::ifstream in(file.path, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      std::string why;
      const Soak::Verdict verdict = Soak::Check(content.str(), layout, key, &why);
      if (verdict == Soak::Verdict::kTorn) {
        Note("torn", "final scan: " + relative.string() + ": " + why);
      } else if (verdict == Soak::Verdict::kForeign) {
        Note("foreign", "final scan: " + relative.string() + ": " + why);
      }
      ++scanned_;
    }
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(Soak::kSharedKeys) +
                 static_cast<std::size_t>(o_.processes) * Soak::kOwnKeys);
    for (int k = 0; k < Soak::kSharedKeys; ++k) {
      keys.push_back(AbstractFileCache::MakeCacheKey(Soak::SharedKeyText(k)));
    }
    for (int slot = 0; slot < o_.processes; ++slot) {
      for (int k = 0; k < Soak::kOwnKeys; ++k) {
        keys.push_back(AbstractFileCache::MakeCacheKey(Soak::OwnKeyText(slot, k)));
      }
    }
    return keys;
  }

  // The final open of both caches and one store into every key of both layouts, each store
  // confirmed by a lookup.
  void OpenAndStoreAll() {
    const FlatFileCache flat{ioPath(root_)};
    const FileCache sharded(ioPath(root_), ~0ull);
    const std::string incoming = (volume_->Path() / "final").string();
    fs::create_directories(incoming);
    std::uint64_t sequence = 0;
    std::mt19937_64 random(o_.seed);
    for (const std::string& key : Keys()) {
      for (const char layout : {'s', 'f'}) {
        const AbstractFileCache& cache =
            layout == 's' ? static_cast<const AbstractFileCache&>(sharded) : flat;
        std::string payload(4096 + random() % 8192, 'x');
        for (char& c : payload) {
          c = static_cast<char>('a' + random() % 26);
        }
        const std::string content = Soak::Content(layout, key, -1, ++sequence, payload);
        const std::string source = incoming + "/final-" + std::to_string(sequence) + ".dat";
        std::ofstream(source, std::ios::binary) << content;
        if (!cache.PutRecord(key, ioPath(source), 1800000000L)) {
          Note("stores", std::string("the final store into ") + layout + " " + key +
                             " answered false with nothing held");
          continue;
        }
        const AbstractFileCache::CacheRecord record = cache.FindRecord(key);
        std::ifstream in(record.path.utf8string(), std::ios::binary);
        std::stringstream found;
        found << in.rdbuf();
        if (!record.readLock || found.str() != content) {
          Note("stores", std::string("the final store into ") + layout + " " + key +
                             " answered true, but the key does not hold it");
        }
      }
    }
  }

  // du's count of the apparent size of `files`.
  static std::uintmax_t Du(const std::vector<File>& files) {
    const std::string list =
        fs::temp_directory_path() / ("qel-soak-du-" + std::to_string(::getpid()));
    {
      std::ofstream out(list, std::ios::binary);
      for (const File& file : files) {
        out << file.path.string() << '\0';
      }
    }
    std::string output;
    const int status =
        QelTest::RunProgram({"du", "-cb", "--apparent-size", "--files0-from=" + list}, &output);
    (void)::unlink(list.c_str());
    // The last line is the total: "<bytes>\ttotal".
    const std::size_t end = output.find_last_not_of('\n');
    const std::size_t start = end == std::string::npos ? 0 : output.rfind('\n', end);
    const std::string last = output.substr(start == std::string::npos ? 0 : start + 1);
    if (status != 0 || last.empty()) {
      throw std::runtime_error("du failed on the cache's files");
    }
    return std::strtoull(last.c_str(), nullptr, 10);
  }

  void FinalChecks() {
    try {
      leftoversAtEnd_ = Staging(Files(), &leftoverBytesAtEnd_);
      Scan();
      OpenAndStoreAll();
      std::vector<File> files = Files();
      leftovers_ = Staging(files, &leftoverBytes_);
      if (leftovers_ > 0) {
        if (o_.knownLeftovers) {
          knownLeftovers_ = true;
        } else {
          Note("leftovers", std::to_string(leftovers_) + " staging files (" +
                                std::to_string(leftoverBytes_) +
                                " bytes) after the final open and a store into every key");
        }
      }
      // Leftovers that the cache counts skew its sizes: known along with them.
      const auto sizes = [this](const std::string& what) {
        if (knownLeftovers_) {
          ++knownSizes_;
          std::cout << "soak " << label_ << ": sizes known (leftovers counted): " << what
                    << std::endl;
        } else {
          Note("sizes", what);
        }
      };
      std::vector<File> entries;
      for (const File& file : files) {
        if (!file.staging) {
          entries.push_back(file);
        }
      }
      entryBytes_ = Du(entries);
      // With nothing held, the cache keeps every entry at a limit of exactly their total and
      // removes every one of them at one byte less.
      { const FileCache atTotal(ioPath(root_), entryBytes_); }
      const std::size_t kept = Entries();
      if (kept != entries.size()) {
        sizes("a limit of du's total, " + std::to_string(entryBytes_) + " bytes, kept " +
              std::to_string(kept) + " of " + std::to_string(entries.size()) + " entries");
      }
      { const FileCache belowTotal(ioPath(root_), entryBytes_ - 1); }
      const std::size_t left = Entries();
      if (kept == entries.size() && left != 0) {
        sizes("a limit one byte below du's total left " + std::to_string(left) + " entries");
      }
    } catch (const std::exception& error) {
      Note("exceptions", std::string("the final checks raised ") + error.what());
    }
  }

  std::size_t Entries() const {
    std::size_t count = 0;
    for (const File& file : Files()) {
      count += file.staging ? 0 : 1;
    }
    return count;
  }

  static std::size_t Staging(const std::vector<File>& files, std::uintmax_t* bytes) {
    std::size_t count = 0;
    std::uintmax_t total = 0;
    for (const File& file : files) {
      if (file.staging) {
        ++count;
        total += file.bytes;
      }
    }
    if (bytes != nullptr) {
      *bytes = total;
    }
    return count;
  }

  int Report(double ran) {
    const std::uint64_t operations = Total(Soak::kStarts) + Total(Soak::kLookups) +
                                     Total(Soak::kStores) + Total(Soak::kRemovals) +
                                     Total(Soak::kTrims) + Total(Soak::kOpens);
    std::ostringstream line;
    line << "soak " << label_ << ": " << std::lround(ran) << " s, " << o_.processes << " workers, "
         << operations << " operations (";
    for (int count = 0; count < Soak::kCountKinds; ++count) {
      line << (count == 0 ? "" : ", ") << Soak::CountName(count) << " " << Total(count);
    }
    line << "), " << kills_ << " kills (" << killsInStore_ << " inside a store), " << fills_
         << " fills; " << scanned_ << " entries scanned, " << leftoversAtEnd_
         << " staging files when the workers ended; invariants:";
    int failures = 0;
    for (const char* name : kInvariants) {
      const int count = broken_[name];
      failures += count;
      line << " " << name << " ";
      if (count > 0) {
        line << "BROKEN(" << count << ")";
      } else if (std::string(name) == "leftovers" && knownLeftovers_) {
        line << "KNOWN(" << leftovers_ << " files, " << leftoverBytes_ << " bytes)";
      } else if (std::string(name) == "sizes" && knownSizes_ > 0) {
        line << "KNOWN(leftovers counted)";
      } else {
        line << "ok";
      }
    }
    std::cout << line.str() << std::endl;
    return failures > 0 ? 1 : 0;
  }

  enum class FillState { kIdle, kFilling, kFull };

  Options o_;
  std::mt19937_64 random_;
  std::string label_;
  std::unique_ptr<ScratchMount> volume_;
  std::unique_ptr<ScratchMount> other_;
  std::string root_;
  std::string gate_;
  std::vector<Slot> slots_;
  std::map<std::string, int> broken_;
  std::uint64_t kills_ = 0;
  std::uint64_t killsInStore_ = 0;
  std::uint64_t fills_ = 0;
  FillState fill_ = FillState::kIdle;
  int fillFd_ = -1;
  bool fillSmall_ = false;
  Clock::time_point nextFill_{};
  Clock::time_point fullUntil_{};
  std::size_t scanned_ = 0;
  std::size_t leftoversAtEnd_ = 0;
  std::uintmax_t leftoverBytesAtEnd_ = 0;
  std::size_t leftovers_ = 0;
  std::uintmax_t leftoverBytes_ = 0;
  std::uintmax_t entryBytes_ = 0;
  bool knownLeftovers_ = false;
  int knownSizes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.seconds = static_cast<int>(EnvNumber("QEL_SOAK_SECONDS", 60));
  options.watchdog = static_cast<int>(EnvNumber("QEL_SOAK_WATCHDOG", 30));
  options.seed = static_cast<std::uint64_t>(
      EnvNumber("QEL_SOAK_SEED", static_cast<long>(std::random_device()() & 0x7fffffff)));
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--known-leftovers") {
      options.knownLeftovers = true;
    } else if (flag == "--volume" && hasValue) {
      options.volume = argv[++i];
    } else if (flag == "--worker" && hasValue) {
      options.worker = argv[++i];
    } else if (flag == "--work" && hasValue) {
      options.work = argv[++i];
    } else if (flag == "--seconds" && hasValue) {
      options.seconds = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (flag == "--processes" && hasValue) {
      options.processes = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (flag == "--seed" && hasValue) {
      options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::cerr << "usage: SoakDriver --volume ext4|exfat|ntfs --worker PATH --work DIR"
                   " [--seconds N] [--processes N] [--seed N] [--known-leftovers]\n";
      return 2;
    }
  }
  if ((options.volume != "ext4" && options.volume != "exfat" && options.volume != "ntfs") ||
      options.worker.empty() || options.work.empty() || options.processes < 1) {
    std::cerr << "SoakDriver: --volume ext4|exfat|ntfs, --worker and --work are needed\n";
    return 2;
  }
  FLAGS_minloglevel = google::GLOG_ERROR;
  std::cout << "soak seed " << options.seed << " (QEL_SOAK_SEED repeats the driver's choices)"
            << std::endl;
  try {
    Soaker soaker(options);
    return soaker.Run();
  } catch (const std::exception& error) {
    std::cout << "soak: " << error.what() << std::endl;
    return 1;
  }
}
