// The sharded cache's hot operations against a floor of the fewest system calls its protocol needs,
// written by hand in C (FileCacheFloor.c), side by side in one run:
//   Lookup: a warm FindRecord hit and the release of its record, cycling over the keys of a cache
//           of state.range(0) entries (10,000, 100,000 and 1,000,000);
//   PutNew: PutRecord of a key never stored before into a cache of state.range(0) entries (none,
//           and 100,000: then most shards exist already; the source file is made outside the
//           timing);
//   Trim:   trimming a cache of 100,000 small files (the files are made outside the timing);
//   Walk:   the constructor's walk over a cache of 100,000 files under its limit.
// At the end each library figure is printed as a ratio of its floor.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FileCacheFloor.h"
#include "Filesystem/FileCache.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FileCache;

constexpr int kTrimFiles = 100000;

// A private directory for one benchmark run, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string dir = (fs::temp_directory_path() / "qelfs-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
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

std::vector<std::string> Keys(int count, const std::string& prefix) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (int i = 0; i < count; ++i) {
    keys.push_back(AbstractFileCache::MakeCacheKey(prefix + std::to_string(i)));
  }
  return keys;
}

void WriteSmall(const std::string& path) { std::ofstream(path, std::ios::binary) << "0123456789"; }

// A cache holding one small file for each key.
void Fill(const std::string& root, const std::vector<std::string>& keys,
          const std::string& staging) {
  const FileCache cache(ioPath(root), ~0ull);
  for (const std::string& key : keys) {
    const std::string source = staging + "/f.bin";
    WriteSmall(source);
    if (!cache.PutRecord(key, ioPath(source), 1000)) {
      (void)std::fprintf(stderr, "filling the cache failed\n");
      std::abort();
    }
  }
}

void Lookup_Library(benchmark::State& state) {
  ScratchDir dir;
  fs::create_directories(dir / "in");
  const std::vector<std::string> keys = Keys(static_cast<int>(state.range(0)), "lookup-");
  Fill(dir / "cache", keys, dir / "in");
  const FileCache cache(ioPath(dir / "cache"), ~0ull);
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

void Lookup_Floor(benchmark::State& state) {
  ScratchDir dir;
  fs::create_directories(dir / "in");
  const std::vector<std::string> keys = Keys(static_cast<int>(state.range(0)), "lookup-");
  Fill(dir / "cache", keys, dir / "in");
  const std::string root = dir / "cache";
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

void PutNew_Library(benchmark::State& state) {
  ScratchDir dir;
  fs::create_directories(dir / "in");
  Fill(dir / "cache", Keys(static_cast<int>(state.range(0)), "filled-"), dir / "in");
  const FileCache cache(ioPath(dir / "cache"), ~0ull);
  const std::string source = dir / "in/a.png";
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string key = AbstractFileCache::MakeCacheKey("put-" + std::to_string(n++));
    WriteSmall(source);
    state.ResumeTiming();
    if (!cache.PutRecord(key, ioPath(source), 1000)) {
      state.SkipWithError("store failed");
      break;
    }
  }
}

void PutNew_Floor(benchmark::State& state) {
  ScratchDir dir;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "cache");
  Fill(dir / "cache", Keys(static_cast<int>(state.range(0)), "filled-"), dir / "in");
  const std::string root = dir / "cache";
  const std::string source = dir / "in/a.png";
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string key = AbstractFileCache::MakeCacheKey("put-" + std::to_string(n++));
    WriteSmall(source);
    state.ResumeTiming();
    if (!FloorPutNew(root.c_str(), key.c_str(), source.c_str(), "a.png", 1000)) {
      state.SkipWithError("store failed");
      break;
    }
  }
}

// Trimming: the tree of key directories is made once; before each round its 100,000 files are
// written again (outside the timing), then trimmed with limit 0.
template <bool kLibrary>
void Trim(benchmark::State& state) {
  ScratchDir dir;
  fs::create_directories(dir / "in");
  const std::vector<std::string> keys = Keys(kTrimFiles, "trim-");
  const std::string root = dir / "cache";
  Fill(root, keys, dir / "in");
  std::vector<std::string> files;
  files.reserve(keys.size());
  for (const std::string& key : keys) {
    files.push_back(root + "/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key.substr(4) +
                    "/f.bin");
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

// The constructor's walk over a cache under its limit (nothing is removed): the library's
// FileCache construction against a C walk that only sums, both over the same tree of
// state.range(0) files, warm.
template <bool kLibrary>
void Walk(benchmark::State& state) {
  ScratchDir dir;
  fs::create_directories(dir / "in");
  const std::string root = dir / "cache";
  Fill(root, Keys(static_cast<int>(state.range(0)), "walk-"), dir / "in");
  for (auto _ : state) {
    if constexpr (kLibrary) {
      FileCache walking(ioPath(root), ~0ull);
    } else {
      benchmark::DoNotOptimize(FloorWalk(root.c_str()));
    }
  }
}
void Walk_Library(benchmark::State& state) { Walk<true>(state); }
void Walk_Floor(benchmark::State& state) { Walk<false>(state); }

BENCHMARK(Lookup_Library)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(Lookup_Floor)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(PutNew_Library)->Arg(0)->Arg(100000);
BENCHMARK(PutNew_Floor)->Arg(0)->Arg(100000);
BENCHMARK(Trim_Library)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Trim_Floor)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Walk_Library)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Walk_Floor)->Arg(100000)->Unit(benchmark::kMillisecond);

// Prints as usual and, at the end, each Library figure divided by its Floor (per argument), and
// the largest resident size the run reached.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, time] : times_) {
      const std::size_t at = name.find("_Library");
      if (at == std::string::npos) {
        continue;
      }
      const auto floor = times_.find(name.substr(0, at) + "_Floor" + name.substr(at + 8));
      if (floor != times_.end() && floor->second > 0) {
        std::printf("%-24s library/floor = %.2f\n",
                    (name.substr(0, at) + name.substr(at + 8)).c_str(), time / floor->second);
      }
    }
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
      std::printf("largest resident size: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
