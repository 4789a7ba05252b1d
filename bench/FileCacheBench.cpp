// The sharded cache's hot operations against a floor of the fewest system calls its protocol needs,
// written by hand in C (FileCacheFloor.c), side by side in one run, in caches of each size of
// QEL_CACHE_SIZES (default "10000 100000 1000000" entries):
//   Lookup/N: a warm FindRecord hit and the release of its record, cycling over the N keys;
//   PutNew/N: PutRecord of a key never stored before into the cache of N entries (and into an
//             empty one: PutNew/0); the source file is written, and the stored entry removed
//             again, outside the timing, so the cache keeps its N entries through every round;
//   Walk/N:   the constructor's walk over the cache of N entries, under its limit;
//   Trim:     trimming a cache of 100,000 small files (the files are made outside the timing).
// Each cache is filled once (at its first use, below $TMPDIR) and shared by the library's and the
// floor's benchmarks of its size; run with --benchmark_repetitions=R
// --benchmark_enable_random_interleaving=true for the two sides in interleaved rounds. At the end
// each library figure is printed as a ratio of its floor (the medians of the repetitions; of the
// real time, and beside it of the CPU time, which a busy machine disturbs less), and the
// largest resident size of the library's constructor over each filled cache (measured in a fresh
// process of this program, FileCacheBench --construct ROOT, which prints its VmHWM in KiB) beside
// the floor's walk's (--construct-floor ROOT).
//
// Two more modes, for bench/cache_calls.sh (system calls per operation, strace -c):
//   FileCacheBench --fill ROOT N                  a cache of N entries (keys "lookup-0" ...)
//   FileCacheBench --calls OP SIDE ROOT COUNT [--dry]
//       OP lookup (COUNT lookups of the fill's keys) or store (COUNT stores of new keys, which
//       stay), SIDE library or floor; everything but the operations themselves is done with
//       --dry too (the library's constructor, the source files), so the difference of two traced
//       runs over the same cache is the calls of COUNT operations.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FileCacheFloor.h"
#include "Filesystem/FileCache.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): for posix_spawn

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FileCache;

constexpr int kTrimFiles = 100000;
constexpr unsigned long long kNoLimit = ~0ull;

[[noreturn]] void Fail(const char* what) {
  (void)std::fprintf(stderr, "FileCacheBench: %s\n", what);
  std::abort();
}

// A private directory below $TMPDIR, removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string dir = (fs::temp_directory_path() / "qelfs-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      Fail("mkdtemp failed");
    }
    path_ = dir;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string Key(const std::string& prefix, long i) {
  return AbstractFileCache::MakeCacheKey(prefix + std::to_string(i));
}

std::vector<std::string> Keys(long count, const std::string& prefix) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    keys.push_back(Key(prefix, i));
  }
  return keys;
}

void WriteSmall(const std::string& path) { std::ofstream(path, std::ios::binary) << "0123456789"; }

// The key directory of `key` below `root`.
std::string KeyDirectory(const std::string& root, const std::string& key) {
  return root + "/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key.substr(4);
}

// A cache of one small file ("f.bin", time 1000) for each key, made by the floor's store (the
// same layout as the library's) with `staging` as the directory of the sources.
void Fill(const std::string& root, const std::vector<std::string>& keys,
          const std::string& staging) {
  fs::create_directories(root);
  fs::create_directories(staging);
  const std::string source = staging + "/f.bin";
  for (const std::string& key : keys) {
    WriteSmall(source);
    if (FloorPutNew(root.c_str(), key.c_str(), source.c_str(), "f.bin", 1000) == 0) {
      Fail("filling the cache failed");
    }
  }
}

// A stored entry taken out again (outside the timing), with the shards that the store made for
// it, so that the cache keeps its entries and its shards.
void Unstore(const std::string& root, const std::string& key, const std::string& name) {
  const std::string dir = KeyDirectory(root, key);
  if (::unlink((dir + "/" + name).c_str()) != 0 || ::rmdir(dir.c_str()) != 0) {
    Fail("removing a stored entry failed");
  }
  const std::string first = root + "/" + key.substr(0, 2);
  if (::rmdir((first + "/" + key.substr(2, 2)).c_str()) == 0) {
    (void)::rmdir(first.c_str());  // fails, as the one above, where other keys share the shard
  }
}

// One cache of `size` entries (keys "lookup-0" ...), filled at its first use; the benchmarks of
// its size share it. Owned by main.
class FilledCache {
 public:
  explicit FilledCache(long size) : size_(size) {}
  long Size() const { return size_; }
  bool IsFilled() const { return !root_.empty(); }
  const std::string& Root() {
    if (root_.empty()) {
      (void)std::fprintf(stderr, "filling a cache of %ld entries ...\n", size_);
      keys_ = Keys(size_, "lookup-");
      Fill(dir_ / "cache", keys_, dir_ / "in");
      root_ = dir_ / "cache";
      ::sync();
    }
    return root_;
  }
  const std::vector<std::string>& KeyList() {
    (void)Root();
    return keys_;
  }
  std::string Staging() const { return dir_ / "in"; }
  long& Stores() { return stores_; }  // new keys handed out so far, across all rounds

 private:
  long size_;
  ScratchDir dir_;
  std::string root_;
  std::vector<std::string> keys_;
  long stores_ = 0;
};

void Lookup_Library(benchmark::State& state, FilledCache* filled) {
  const std::vector<std::string>& keys = filled->KeyList();
  const FileCache cache(ioPath(filled->Root()), kNoLimit);
  std::size_t next = 0;
  for (auto _ : state) {
    const AbstractFileCache::CacheRecord record = cache.FindRecord(keys[next]);
    if (!record.readLock) {
      state.SkipWithError("lookup missed");
      break;
    }
    benchmark::DoNotOptimize(record.time);
    next = (next + 1) % keys.size();
  }
}

void Lookup_Floor(benchmark::State& state, FilledCache* filled) {
  const std::vector<std::string>& keys = filled->KeyList();
  const std::string root = filled->Root();
  std::size_t next = 0;
  for (auto _ : state) {
    long time = 0;
    const int fd = FloorLookup(root.c_str(), keys[next].c_str(), &time);
    if (fd < 0) {
      state.SkipWithError("lookup missed");
      break;
    }
    benchmark::DoNotOptimize(time);
    FloorRelease(fd);
    next = (next + 1) % keys.size();
  }
}

template <bool kLibrary>
void PutNew(benchmark::State& state, FilledCache* filled) {
  const std::string root = filled->Root();
  const std::string source = filled->Staging() + "/a.png";
  const FileCache cache(ioPath(root), kNoLimit);
  const std::string prefix = kLibrary ? "put-library-" : "put-floor-";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string key = Key(prefix, filled->Stores()++);
    WriteSmall(source);
    state.ResumeTiming();
    const bool stored = kLibrary
                            ? cache.PutRecord(key, ioPath(source), 1000)
                            : FloorPutNew(root.c_str(), key.c_str(), source.c_str(), "a.png", 1000);
    if (!stored) {
      state.SkipWithError("store failed");
      break;
    }
    state.PauseTiming();
    Unstore(root, key, "a.png");
    state.ResumeTiming();
  }
}
void PutNew_Library(benchmark::State& state, FilledCache* filled) { PutNew<true>(state, filled); }
void PutNew_Floor(benchmark::State& state, FilledCache* filled) { PutNew<false>(state, filled); }

// The constructor's walk over a cache under its limit (nothing is removed): the library's
// FileCache construction against a C walk that only sums, both over the same filled cache, warm.
template <bool kLibrary>
void Walk(benchmark::State& state, FilledCache* filled) {
  const std::string root = filled->Root();
  for (auto _ : state) {
    if constexpr (kLibrary) {
      FileCache walking(ioPath(root), kNoLimit);
    } else {
      benchmark::DoNotOptimize(FloorWalk(root.c_str()));
    }
  }
}
void Walk_Library(benchmark::State& state, FilledCache* filled) { Walk<true>(state, filled); }
void Walk_Floor(benchmark::State& state, FilledCache* filled) { Walk<false>(state, filled); }

// Trimming: the tree of key directories is made once; before each round its 100,000 files are
// written again (outside the timing), then trimmed with limit 0.
template <bool kLibrary>
void Trim(benchmark::State& state) {
  ScratchDir dir;
  const std::vector<std::string> keys = Keys(kTrimFiles, "trim-");
  const std::string root = dir / "cache";
  Fill(root, keys, dir / "in");
  std::vector<std::string> files;
  files.reserve(keys.size());
  for (const std::string& key : keys) {
    files.push_back(KeyDirectory(root, key) + "/f.bin");
  }
  ::sync();
  bool first = true;
  for (auto _ : state) {
    if (!first) {
      state.PauseTiming();
      for (const std::string& file : files) {
        WriteSmall(file);
      }
      ::sync();  // nothing of the writing may be left for the timed round
      state.ResumeTiming();
    }
    first = false;
    if constexpr (kLibrary) {
      FileCache trimming(ioPath(root), 0);
    } else {
      if (FloorTrim(root.c_str(), 0) != kTrimFiles) {
        state.SkipWithError("floor trim removed the wrong number of files");
        break;
      }
    }
  }
  if (fs::exists(files.front())) {
    state.SkipWithError("trimming left files");
  }
}
void Trim_Library(benchmark::State& state) { Trim<true>(state); }
void Trim_Floor(benchmark::State& state) { Trim<false>(state); }

// The largest resident size (VmHWM), in KiB, of the process that calls it.
long OwnMaxResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// The largest resident size, in KiB, of this program run again with `mode` and `root` (a fresh
// process, so that nothing of this one's memory counts: it prints its own VmHWM); -1 when it
// could not be run or failed.
long ChildMaxResidentKiB(const std::string& mode, const std::string& root) {
  int pipe[2];
  if (::pipe(pipe) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  (void)posix_spawn_file_actions_init(&actions);
  (void)posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  (void)posix_spawn_file_actions_addclose(&actions, pipe[0]);
  std::string self = "/proc/self/exe";
  std::string modeWord = mode;
  std::string rootWord = root;
  char* argv[] = {self.data(), modeWord.data(), rootWord.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  (void)posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  std::string text;
  char buffer[64];
  for (ssize_t got = 0; spawned == 0 && (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || text.empty()) {
    return -1;
  }
  return std::stol(text);
}

// Prints as usual and, at the end, each Library figure divided by its Floor (per argument; the
// median over the repetitions), and the constructor's largest resident size per filled cache.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<std::unique_ptr<FilledCache>>* filled)
      : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular), filled_(filled) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.run_name.str()].push_back(run.GetAdjustedRealTime());
        cpuTimes_[run.run_name.str()].push_back(run.GetAdjustedCPUTime());
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, times] : times_) {
      const std::size_t at = name.find("_Library");
      if (at == std::string::npos) {
        continue;
      }
      const auto floor = times_.find(name.substr(0, at) + "_Floor" + name.substr(at + 8));
      if (floor != times_.end()) {
        const double ours = Median(times);
        const double peer = Median(floor->second);
        const double oursCpu = Median(cpuTimes_[name]);
        const double peerCpu = Median(cpuTimes_[floor->first]);
        std::printf("%-24s library/floor = %.2f  (CPU time %.2f; %zu rounds)\n",
                    (name.substr(0, at) + name.substr(at + 8)).c_str(),
                    peer > 0 ? ours / peer : 0.0, peerCpu > 0 ? oursCpu / peerCpu : 0.0,
                    std::min(times.size(), floor->second.size()));
      }
    }
    for (const std::unique_ptr<FilledCache>& cache : *filled_) {
      if (cache->Size() == 0 || !cache->IsFilled()) {
        continue;  // no cache of this size was used
      }
      const std::string root = cache->Root();
      std::printf("largest resident size, %ld entries: constructor %.1f MiB, floor walk %.1f MiB\n",
                  cache->Size(),
                  static_cast<double>(ChildMaxResidentKiB("--construct", root)) / 1024,
                  static_cast<double>(ChildMaxResidentKiB("--construct-floor", root)) / 1024);
    }
  }

 private:
  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
  }

  std::vector<std::unique_ptr<FilledCache>>* filled_;
  std::map<std::string, std::vector<double>> times_;     // real times of each run, by name
  std::map<std::string, std::vector<double>> cpuTimes_;  // CPU times of each run, by name
};

// --calls OP SIDE ROOT COUNT [--dry]: see the top of the file.
int CountCalls(const std::string& op, const std::string& side, const std::string& root, long count,
               bool dry) {
  const bool library = side == "library";
  std::unique_ptr<FileCache> cache;
  if (library) {
    cache = std::make_unique<FileCache>(ioPath(root), kNoLimit);
  }
  if (op == "lookup") {
    const std::vector<std::string> keys = Keys(count, "lookup-");
    for (long i = 0; !dry && i < count; ++i) {
      const std::string& key = keys[static_cast<std::size_t>(i)];
      if (library) {
        if (!cache->FindRecord(key).readLock) {
          Fail("lookup missed");
        }
      } else {
        long time = 0;
        const int fd = FloorLookup(root.c_str(), key.c_str(), &time);
        if (fd < 0) {
          Fail("lookup missed");
        }
        FloorRelease(fd);
      }
    }
    return 0;
  }
  // Stores: every source is written first, in both runs (a dry run leaves them in place, the next
  // writes them again).
  const std::string staging = root + "/../calls-in";
  fs::create_directories(staging);
  const std::string prefix = "calls-" + std::to_string(::getpid()) + "-";
  std::vector<std::string> sources;
  for (long i = 0; i < count; ++i) {
    sources.push_back(staging + "/s" + std::to_string(i));
    WriteSmall(sources.back());
  }
  for (long i = 0; !dry && i < count; ++i) {
    const std::string key = Key(prefix, i);
    const std::string& source = sources[static_cast<std::size_t>(i)];
    const bool stored = library ? cache->PutRecord(key, ioPath(source), 1000)
                                : FloorPutNew(root.c_str(), key.c_str(), source.c_str(),
                                              ("s" + std::to_string(i)).c_str(), 1000) != 0;
    if (!stored) {
      Fail("store failed");
    }
  }
  return 0;  // the stored entries stay: the caller removes the whole cache
}

std::vector<long> SizesFromEnvironment() {
  const char* text = std::getenv("QEL_CACHE_SIZES");
  std::istringstream in(text != nullptr ? text : "10000 100000 1000000");
  std::vector<long> sizes;
  for (long size = 0; in >> size;) {
    if (size > 0) {
      sizes.push_back(size);
    }
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--construct") {
    { const FileCache cache(ioPath(args[1]), kNoLimit); }
    std::printf("%ld\n", OwnMaxResidentKiB());
    return 0;
  }
  if (args.size() == 2 && args[0] == "--construct-floor") {
    if (FloorWalk(args[1].c_str()) < 0) {
      return 1;
    }
    std::printf("%ld\n", OwnMaxResidentKiB());
    return 0;
  }
  if (args.size() == 3 && args[0] == "--fill") {
    Fill(args[1], Keys(std::stol(args[2]), "lookup-"), args[1] + "/../fill-in");
    fs::remove_all(args[1] + "/../fill-in");
    return 0;
  }
  if ((args.size() == 5 || (args.size() == 6 && args[5] == "--dry")) && args[0] == "--calls" &&
      (args[1] == "lookup" || args[1] == "store") && (args[2] == "library" || args[2] == "floor")) {
    return CountCalls(args[1], args[2], args[3], std::stol(args[4]), args.size() == 6);
  }

  benchmark::Initialize(&argc, argv);
  std::vector<std::unique_ptr<FilledCache>> filled;
  filled.push_back(std::make_unique<FilledCache>(0));  // the empty cache of PutNew/0
  for (const long size : SizesFromEnvironment()) {
    filled.push_back(std::make_unique<FilledCache>(size));
  }
  for (const std::unique_ptr<FilledCache>& cache : filled) {
    FilledCache* shared = cache.get();
    const std::string size = std::to_string(cache->Size());
    if (cache->Size() > 0) {
      benchmark::RegisterBenchmark(("Lookup_Library/" + size).c_str(), Lookup_Library, shared);
      benchmark::RegisterBenchmark(("Lookup_Floor/" + size).c_str(), Lookup_Floor, shared);
    }
    benchmark::RegisterBenchmark(("PutNew_Library/" + size).c_str(), PutNew_Library, shared);
    benchmark::RegisterBenchmark(("PutNew_Floor/" + size).c_str(), PutNew_Floor, shared);
    if (cache->Size() > 0) {
      const int rounds = cache->Size() >= 1000000 ? 3 : 10;
      benchmark::RegisterBenchmark(("Walk_Library/" + size).c_str(), Walk_Library, shared)
          ->Iterations(rounds)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Walk_Floor/" + size).c_str(), Walk_Floor, shared)
          ->Iterations(rounds)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("Trim_Library", Trim_Library)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Trim_Floor", Trim_Floor)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  RatioReporter reporter(&filled);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
