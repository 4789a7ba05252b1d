// tests/Soak/SoakWorker.cpp: one worker of the soak (see SoakDriver.cpp). It uses both caches
// over one root through the public interface, as an application would: lookups that hold their
// record for a while, stores of self-checking files from the cache's own file system and from
// another one, removals, trimming and new opens, in random order, until the driver stops or
// kills it. It checks what it can see at once and exits with the code of the invariant it saw
// broken (SoakProtocol.h):
//
// - every found file is whole and belongs to the key and layout looked up;
// - a held file stays, the same file with the same content, until its record is released;
// - a store of one of the slot's own keys that answers true is found there, with its content
//   (no other slot stores or removes those keys, and trimming waits: the gate, below);
// - a store of its own keys that answers false keeps its source (or, when only the stamp
//   failed, holds the file);
// - the calls raise only what the headers declare.
//
// The gate is an flock on a file of the driver's: trimming takes it exclusively, a store of the
// slot's own keys and the lookup that confirms it take it shared, so that no trimming falls
// between the two. It belongs to the test, not to the caches.
//
// Test-only faults, for showing that each invariant can fail: QEL_SOAK_PLANT names one of
// torn, foreign, early-release, fake-store, lose-source, throw, crash, hang, leftover.
//
//   SoakWorker --slot N --root DIR --same DIR --other DIR --page FILE --gate FILE --seed N
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <glog/logging.h>

#include "Filesystem/AbstractFileCache.h"
#include "Filesystem/FileCache.h"
#include "Filesystem/FlatFileCache.h"
#include "Soak/SoakProtocol.h"

namespace {

using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FileCache;
using Nolvar::Core::FlatFileCache;
using Record = AbstractFileCache::CacheRecord;

#if defined(QEL_PLATFORM_LINUX)
// Open-file-description locks: a worker may keep records while it goes on with other calls.
constexpr bool kHoldAcrossCalls = true;
#else
// Process-owned locks: the process's own deletions would not respect its records, and closing
// any descriptor of a held file drops its lock; a record is held only while the worker waits.
constexpr bool kHoldAcrossCalls = false;
#endif

constexpr std::size_t kMaxHeld = 3;

// An invariant seen broken: the message goes to the log (the driver shows it) and the worker
// ends with the invariant's code.
[[noreturn]] void Broken(Soak::WorkerExit code, int slot, const std::string& what) {
  (void)std::fprintf(stderr, "soak-worker %d: BROKEN %d: %s\n", slot, static_cast<int>(code),
                     what.c_str());
  (void)std::fflush(stderr);
  std::_Exit(code);
}

// An exclusion between trimming and the slot's confirmed stores (see the top of this file).
class Gate {
 public:
  explicit Gate(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) {
      throw std::runtime_error("soak: cannot open the gate " + path);
    }
  }
  ~Gate() { (void)::close(fd_); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // Takes the gate (blocking, or at most `tries` attempts a millisecond apart); true when held.
  bool Take(int how, int tries = 0) const {
    for (int attempt = 0;; ++attempt) {
      if (::flock(fd_, how | (tries > 0 ? LOCK_NB : 0)) == 0) {
        return true;
      }
      if ((errno != EWOULDBLOCK && errno != EINTR) || (tries > 0 && attempt >= tries)) {
        return false;
      }
      if (tries > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  void Drop() const { (void)::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

class GateHold {
 public:
  GateHold(const Gate& gate, int how, int tries = 0) : gate_(gate), held_(gate.Take(how, tries)) {}
  ~GateHold() {
    if (held_) {
      gate_.Drop();
    }
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  bool Held() const { return held_; }

 private:
  const Gate& gate_;
  bool held_;
};

// Reads the whole file behind `fd` from its start; false on a read error.
bool ReadWhole(int fd, std::string& content) {
  content.clear();
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

bool WriteWhole(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  if (done != content.size() || !closed) {
    (void)::unlink(path.c_str());
    return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

struct Options {
  int slot = -1;
  std::string root, same, other, page, gate;
  std::uint64_t seed = 1;
  std::string plant;
};

// A record this worker holds, with its own descriptor of the file (opened after the record, and
// closed only after the record is dropped, so that under process-owned locks reading it never
// drops the lock) and what it first read there.
struct Held {
  Record record;
  char layout = 0;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::string content;
  std::chrono::steady_clock::time_point releaseAt;
};

class Worker {
 public:
  Worker(const Options& options, Soak::SlotPage* page)
      : o_(options), page_(page), random_(options.seed), gate_(options.gate) {
    for (int k = 0; k < Soak::kSharedKeys; ++k) {
      shared_.push_back(AbstractFileCache::MakeCacheKey(Soak::SharedKeyText(k)));
    }
    for (int k = 0; k < Soak::kOwnKeys; ++k) {
      own_.push_back(AbstractFileCache::MakeCacheKey(Soak::OwnKeyText(o_.slot, k)));
    }
    sequence_ = options.seed << 20;  // distinct across incarnations of the slot
  }

  int Run() {
    Count(Soak::kStarts);
    ClearSources();
    OpenCaches();
    PlantLeftovers();
    while (page_->stop.load() == 0) {
      Beat(Soak::kIdle);
      Step();
    }
    while (!held_.empty()) {
      Release(held_.size() - 1);
    }
    return Soak::kExitDone;
  }

 private:
  void Beat(Soak::Phase phase) {
    page_->phase.store(phase);
    page_->beats.fetch_add(1);
  }
  void Count(int what) { page_->counts[what].fetch_add(1); }
  bool Chance(unsigned percent) { return random_() % 100 < percent; }
  bool Planted(const char* name, unsigned oneIn) {
    return o_.plant == name && random_() % oneIn == 0;
  }

  // Sources left by a killed incarnation of this slot.
  void ClearSources() const {
    for (const std::string& dir : {o_.same, o_.other}) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::filesystem::remove(entry.path(), error);
      }
    }
  }

  // The caches as an application opens them at start: the sharded one trims itself when over
  // its limit. A volume filled by the driver may refuse for a while.
  void OpenCaches() {
    for (int attempt = 0;; ++attempt) {
      try {
        Beat(Soak::kOpen);
        {
          const GateHold trimming(gate_, LOCK_EX);
          sharded_ = std::make_unique<FileCache>(ioPath(o_.root),
                                                 (16ull << 20) + random_() % (32ull << 20));
        }
        flat_ = std::make_unique<FlatFileCache>(ioPath(o_.root));
        return;
      } catch (const boost::filesystem::filesystem_error& error) {
        Declared("open", error.code().value(), error.what());
      } catch (const boost::interprocess::interprocess_exception& error) {
        Declared("open", error.get_native_error(), error.what());
      } catch (const std::exception& error) {
        Broken(Soak::kExitUndeclared, o_.slot, std::string("opening the caches: ") + error.what());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const AbstractFileCache& Cache(char layout) const {
    return layout == 's' ? static_cast<const AbstractFileCache&>(*sharded_) : *flat_;
  }

  void Declared(const char* call, int error, const char* what) {
    Count(Soak::kDeclared);
    if (error == ENOSPC) {
      Count(Soak::kNoSpace);
    }
    // One line per kind of exception and call: the driver shows the kinds.
    const std::string kind = std::string(call) + " errno " + std::to_string(error);
    if (++declared_[kind] == 1) {
      (void)std::fprintf(stderr, "soak-worker %d: declared exception from %s: %s\n", o_.slot,
                         kind.c_str(), what);
    }
  }

  void Step() {
    ReleaseDue();
    if (Planted("crash", 3000)) {
      (void)::raise(SIGSEGV);
    }
    if (Planted("hang", 5000)) {
      Beat(Soak::kIdle);
      for (;;) {
        (void)::pause();
      }
    }
    const char layout = Chance(50) ? 's' : 'f';
    const std::string& key = shared_[random_() % shared_.size()];
    const unsigned what = random_() % 100;
    const char* call = "?";
    try {
      if (Planted("throw", 500)) {
        call = "a planted fault";
        throw std::logic_error("a planted undeclared exception");
      }
      if (what < 36) {
        call = "FindRecord";
        Lookup(layout, key);
      } else if (what < 62) {
        call = "PutRecord";
        Store(layout, key);
      } else if (what < 74) {
        call = "PutRecord(own key)";
        StoreOwn(layout, own_[random_() % own_.size()]);
      } else if (what < 90) {
        call = "RemoveRecord";
        Remove(layout, key);
      } else if (what < 93) {
        call = "trimming";
        Trim();
      } else {
        call = "open";
        Open();
      }
    } catch (const boost::filesystem::filesystem_error& error) {
      Declared(call, error.code().value(), error.what());
    } catch (const boost::interprocess::interprocess_exception& error) {
      // A lookup never raises for a file removed under it: it returns the key alone then.
      if (std::strcmp(call, "FindRecord") == 0 && error.get_native_error() == ENOENT) {
        Broken(Soak::kExitUndeclared, o_.slot,
               std::string("FindRecord raised ENOENT: ") + error.what());
      }
      Declared(call, error.get_native_error(), error.what());
    } catch (const std::exception& error) {
      Broken(Soak::kExitUndeclared, o_.slot, std::string(call) + " raised " + error.what());
    } catch (...) {
      Broken(Soak::kExitUndeclared, o_.slot, std::string(call) + " raised a non-standard object");
    }
  }

  // Looks `key` up; a hit is checked whole at once and held for a while.
  void Lookup(char layout, const std::string& key) {
    Beat(Soak::kLookup);
    Count(Soak::kLookups);
    Record record = Cache(layout).FindRecord(key);
    if (record.path.empty() != !record.readLock || record.key != key) {
      Broken(Soak::kExitHeldLost, o_.slot, "a record with a path but no lock, or the reverse");
    }
    if (!record.readLock) {
      return;
    }
    Count(Soak::kHits);
    Held held;
    held.layout = layout;
    held.record = std::move(record);
    const std::string path = held.record.path.utf8string();
    held.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat opened {};
    struct stat named {};
    if (held.fd < 0 || ::fstat(held.fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      Broken(Soak::kExitHeldLost, o_.slot, "a held file was gone at once: " + path);
    }
    held.device = opened.st_dev;
    held.inode = opened.st_ino;
    if (!ReadWhole(held.fd, held.content)) {
      Broken(Soak::kExitHeldLost, o_.slot, "a held file could not be read: " + path);
    }
    CheckContent(held.content, layout, key, path);
    if (o_.plant == "early-release") {
      held.record.readLock.reset();
    }
    const auto holdFor = std::chrono::microseconds(random_() % 30000);
    held.releaseAt = std::chrono::steady_clock::now() + holdFor;
    held_.push_back(std::move(held));
    if (!kHoldAcrossCalls) {
      Beat(Soak::kHold);
      std::this_thread::sleep_for(holdFor);
      Release(held_.size() - 1);
    } else if (held_.size() > kMaxHeld) {
      Release(0);
    }
  }

  void CheckContent(const std::string& content, char layout, const std::string& key,
                    const std::string& path) const {
    std::string why;
    switch (Soak::Check(content, layout, key, &why)) {
      case Soak::Verdict::kWhole:
        return;
      case Soak::Verdict::kTorn:
        Broken(Soak::kExitTorn, o_.slot, "torn file " + path + ": " + why);
      case Soak::Verdict::kForeign:
        Broken(Soak::kExitForeign, o_.slot, "foreign file " + path + ": " + why);
    }
  }

  void ReleaseDue() {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = held_.size(); i-- > 0;) {
      if (held_[i].releaseAt <= now) {
        Release(i);
      }
    }
  }

  // Checks the held file again (the same file still under its name, the same bytes), then drops
  // the record and only after it the worker's own descriptor.
  void Release(std::size_t index) {
    Beat(Soak::kHold);
    Held held = std::move(held_[index]);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
    const std::string path = held.record.path.utf8string();
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.device ||
        named.st_ino != held.inode) {
      Broken(Soak::kExitHeldLost, o_.slot, "a held file was removed or replaced: " + path);
    }
    std::string again;
    if (!ReadWhole(held.fd, again) || again != held.content) {
      Broken(Soak::kExitHeldLost, o_.slot, "a held file changed: " + path);
    }
    held.record.readLock.reset();
    (void)::close(held.fd);
    Count(Soak::kReleases);
  }

  std::string Payload() {
    std::string payload((16u << 10) + random_() % (240u << 10), '\0');
    for (std::size_t at = 0; at < payload.size(); at += 8) {
      const std::uint64_t word = random_();
      std::memcpy(&payload[at], &word, std::min<std::size_t>(8, payload.size() - at));
    }
    return payload;
  }

  // A new source file for `key` in `layout`, on the cache's file system or on the other one;
  // empty when it cannot be written (the volume is full).
  std::string Source(char layout, const std::string& key, bool otherFs, std::string* content) {
    const std::uint64_t sequence = ++sequence_;
    const std::string name = layout == 's' && Chance(25) ? std::string("shared.dat")
                                                         : "w" + std::to_string(o_.slot) + "-" +
                                                               std::to_string(sequence) + ".dat";
    std::string path = (otherFs ? o_.other : o_.same) + "/" + name;
    const std::string& other = key == shared_[0] ? shared_[1] : shared_[0];
    const std::string& claimed = Planted("foreign", 20) ? other : key;
    *content = Soak::Content(layout, claimed, o_.slot, sequence, Payload());
    if (!WriteWhole(path, *content)) {
      Count(Soak::kNoSpace);
      return {};
    }
    return path;
  }

  long Time() { return 1700000000L + static_cast<long>(random_() % 100000000); }

  bool Put(char layout, const std::string& key, const std::string& source, bool otherFs) {
    Beat(Soak::kStore);
    Count(Soak::kStores);
    if (otherFs) {
      Count(Soak::kOtherFsStores);
    }
    const bool stored = Cache(layout).PutRecord(key, ioPath(source), Time());
    Beat(Soak::kIdle);
    if (stored) {
      Count(Soak::kStored);
      if (otherFs) {
        Count(Soak::kOtherFsStored);
      }
    }
    return stored;
  }

  // A store of a key that every slot uses: what another slot does meanwhile decides what the
  // key holds afterwards, so only the source is checked (a true store moved it in).
  void Store(char layout, const std::string& key) {
    const bool otherFs = Chance(50);
    std::string content;
    const std::string source = Source(layout, key, otherFs, &content);
    if (source.empty()) {
      return;
    }
    const bool stored = Put(layout, key, source, otherFs);
    if (stored && Exists(source)) {
      Broken(Soak::kExitFakeStore, o_.slot, "a store answered true and left its source " + source);
    }
    if (!stored) {
      (void)::unlink(source.c_str());
    }
    if (stored && Planted("torn", 20)) {
      Truncate(layout, key);
    }
  }

  // A fault for the soak to find: cuts the key's file to half its length.
  void Truncate(char layout, const std::string& key) {
    Record record = Cache(layout).FindRecord(key);
    if (record.readLock) {
      record.readLock.reset();
      struct stat status {};
      const std::string path = record.path.utf8string();
      if (::stat(path.c_str(), &status) == 0) {
        (void)::truncate(path.c_str(), status.st_size / 2);
      }
    }
  }

  // A store of one of the slot's own keys, confirmed by a lookup with trimming held off.
  void StoreOwn(char layout, const std::string& key) {
    const bool otherFs = Chance(50);
    std::string content;
    const std::string source = Source(layout, key, otherFs, &content);
    if (source.empty()) {
      return;
    }
    const GateHold noTrimming(gate_, LOCK_SH);
    // The name a lookup must return: the source's own below its key directory, the key in the
    // flat layout (a second name of the same file, such as a FUSE volume's hidden one, is not it).
    const std::string storedName = layout == 's' ? source.substr(source.rfind('/') + 1) : key;
    bool stored = false;
    if (Planted("fake-store", 10)) {
      (void)::unlink(source.c_str());
      stored = true;
    } else if (Planted("lose-source", 10)) {
      (void)::unlink(source.c_str());
    } else {
      stored = Put(layout, key, source, otherFs);
    }
    const bool sourceLeft = Exists(source);
    if (!stored && sourceLeft) {
      (void)::unlink(source.c_str());
      return;
    }
    // True, or false with the source gone (allowed only when the stamp failed after the move):
    // either way the key must hold exactly this content now.
    Beat(Soak::kLookup);
    Record record = Cache(layout).FindRecord(key);
    std::string found;
    if (record.readLock) {
      const std::string path = record.path.utf8string();
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool read = fd >= 0 && ReadWhole(fd, found);
      record.readLock.reset();
      if (fd >= 0) {
        (void)::close(fd);
      }
      if (!read) {
        found.clear();
      }
    }
    if (found != content) {
      Broken(stored ? Soak::kExitFakeStore : Soak::kExitSourceLost, o_.slot,
             std::string(stored ? "a store answered true"
                                : "a store answered false and took its source") +
                 ", but " + key + " (" + layout + ") " +
                 (record.readLock || !found.empty() ? "holds other content" : "holds nothing") +
                 (sourceLeft ? "; the source stayed" : ""));
    }
    if (sourceLeft) {
      Broken(Soak::kExitFakeStore, o_.slot, "a store answered true and left its source " + source);
    }
    if (record.path.filename().utf8string() != storedName) {
      Broken(Soak::kExitWrongName, o_.slot,
             "a lookup of " + key + " (" + layout + ") right after its store returned " +
                 record.path.utf8string() + ", not the name stored, " + storedName);
    }
    Count(Soak::kVerified);
  }

  void Remove(char layout, const std::string& key) {
    Beat(Soak::kRemove);
    Record record = Cache(layout).FindRecord(key);
    if (!record.readLock) {
      return;
    }
    record.readLock.reset();  // this worker's own lock would keep the file
    Count(Soak::kRemovals);
    if (!Cache(layout).RemoveRecord(record)) {
      Count(Soak::kRemoved);
    }
  }

  void Trim() {
    if (page_->quiet.load() != 0) {
      return;
    }
    const GateHold trimming(gate_, LOCK_EX, 20);
    if (!trimming.Held()) {
      return;
    }
    Beat(Soak::kTrim);
    Count(Soak::kTrims);
    const unsigned long long limit = random_() % (24ull << 20);
    if (Chance(50)) {
      const FileCache opened(ioPath(o_.root), limit);
    } else {
      sharded_->CleanupFiles(limit);
    }
  }

  // A new open of either cache, as another part of the application would make one.
  void Open() {
    Beat(Soak::kOpen);
    Count(Soak::kOpens);
    if (Chance(50)) {
      const FlatFileCache opened{ioPath(o_.root)};
    } else {
      const FileCache opened(ioPath(o_.root), ~0ull);  // no limit reached: nothing trimmed
    }
  }

  // A fault for the soak to find: staging-form files that no store is filling, in the root and
  // in a key directory.
  void PlantLeftovers() {
    if (o_.plant != "leftover") {
      return;
    }
    char name[32];
    (void)std::snprintf(name, sizeof name, ".qelcopy-%016llx",
                        static_cast<unsigned long long>(random_()));
    (void)WriteWhole(o_.root + "/" + name, "planted");
    const ioPath dir = sharded_->GetCachedPath(shared_[1], true);
    (void)WriteWhole(dir.utf8string() + "/" + name, "planted");
  }

  Options o_;
  Soak::SlotPage* page_;
  std::mt19937_64 random_;
  Gate gate_;
  std::unique_ptr<FileCache> sharded_;
  std::unique_ptr<FlatFileCache> flat_;
  std::vector<std::string> shared_;
  std::vector<std::string> own_;
  std::vector<Held> held_;
  std::uint64_t sequence_ = 0;
  std::map<std::string, long> declared_;
};

Soak::SlotPage* MapPage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  void* page = ::mmap(nullptr, sizeof(Soak::SlotPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  (void)::close(fd);  // the mapping stays
  return page == MAP_FAILED ? nullptr : static_cast<Soak::SlotPage*>(page);
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_minloglevel = google::GLOG_ERROR;  // trimming warns about held files; expected here
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--slot") {
      options.slot = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    } else if (flag == "--root") {
      options.root = value;
    } else if (flag == "--same") {
      options.same = value;
    } else if (flag == "--other") {
      options.other = value;
    } else if (flag == "--page") {
      options.page = value;
    } else if (flag == "--gate") {
      options.gate = value;
    } else if (flag == "--seed") {
      options.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      (void)std::fprintf(stderr, "soak-worker: unknown flag %s\n", flag.c_str());
      return Soak::kExitUsage;
    }
  }
  if (const char* plant = std::getenv("QEL_SOAK_PLANT")) {  // NOLINT(concurrency-mt-unsafe)
    options.plant = plant;
  }
  Soak::SlotPage* page = MapPage(options.page);
  if (options.slot < 0 || options.root.empty() || page == nullptr) {
    (void)std::fprintf(stderr, "soak-worker: usage: see SoakWorker.cpp\n");
    return Soak::kExitUsage;
  }
  try {
    Worker worker(options, page);
    return worker.Run();
  } catch (const std::exception& error) {
    // Outside the calls under test (the gate, the key digest): no invariant, but no pass either.
    (void)std::fprintf(stderr, "soak-worker %d: %s\n", options.slot, error.what());
    return Soak::kExitUsage;
  }
}
