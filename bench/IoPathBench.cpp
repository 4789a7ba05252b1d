// bench/IoPathBench.cpp: the path value type against a bare boost::filesystem::path in the same
// run. Four cases over 100,000 paths: decomposition, joining, comparison and sorting. Each case
// runs once per type; the program ends with the ratio ioPath / Boost per case (median CPU time
// over the repetitions; goal: at most 1.1) and reports the allocations per path of each type,
// which must be equal: the value type adds no allocation of its own.
//
//   build/path-bench/bench/IoPathBench --benchmark_repetitions=5
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <map>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem/path.hpp>

#include "Filesystem/ioTypes.h"

namespace {

// The allocation count of the whole process. Replacing the global operator new is the only way
// to see the allocations made inside Boost and the library, so this one counter is process-wide
// state of the benchmark program (never of the library).
std::atomic<std::size_t> gAllocations{0};

// Out of line, so that the compiler pairs malloc and free only inside these two.
[[gnu::noinline]] void* CountedAllocate(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void Release(void* memory) noexcept { std::free(memory); }

}  // namespace

void* operator new(std::size_t size) {
  if (void* memory = CountedAllocate(size)) {
    return memory;
  }
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { Release(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { Release(memory); }

namespace {

constexpr std::size_t kPaths = 100000;
constexpr const char* kExtensions[] = {".mp4", ".mov", ".jpg",    ".tar.gz",
                                       "",     ".",    ".hidden", ".txt"};

std::size_t Allocations() { return gAllocations.load(std::memory_order_relaxed); }

std::size_t Size(const boost::filesystem::path& path) { return path.native().size(); }
std::size_t Size(const Nolvar::ioPath& path) { return path.boost_path().native().size(); }

// Reproducible texts of the kinds the application handles: absolute and relative paths of one
// to seven elements, short and long names (some beyond the small-string buffer), extensions, a
// few trailing separators, doubled separators and root names.
std::vector<std::string> MakeTexts(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    const int kind = pick(0, 19);
    if (kind < 14) {
      text = "/";
    } else if (kind == 14) {
      text = "//server/";
    }
    const int depth = pick(1, 7);
    for (int level = 0; level < depth; ++level) {
      const int length = pick(2, 14);
      for (int c = 0; c < length; ++c) {
        text.push_back(static_cast<char>('a' + pick(0, 25)));
      }
      if (level + 1 < depth) {
        text += pick(0, 30) == 0 ? "//" : "/";
      }
    }
    text += kExtensions[pick(0, 7)];
    if (pick(0, 15) == 0) {
      text.push_back('/');
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

std::vector<std::string> MakeNames(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned n = random();
    names.push_back((n % 3 == 0 ? "clip_" : "a_longer_file_name_") + std::to_string(n % 100000) +
                    (n % 2 == 0 ? ".mp4" : ".jpg"));
  }
  return names;
}

template <class Path>
std::vector<Path> MakePaths(const std::vector<std::string>& texts) {
  return std::vector<Path>(texts.begin(), texts.end());
}

void SetCounters(benchmark::State& state, std::size_t allocations) {
  const double items = static_cast<double>(state.iterations()) * static_cast<double>(kPaths);
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  state.counters["allocs/path"] = static_cast<double>(allocations) / items;
}

template <class Path>
void BM_Decompose(benchmark::State& state) {
  const std::vector<Path> paths = MakePaths<Path>(MakeTexts(kPaths, 1));
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = Allocations();
    std::size_t total = 0;
    for (const Path& p : paths) {
      total += Size(p.root_path()) + Size(p.relative_path()) + Size(p.parent_path()) +
               Size(p.filename()) + Size(p.stem()) + Size(p.extension());
    }
    benchmark::DoNotOptimize(total);
    allocations += Allocations() - before;
  }
  SetCounters(state, allocations);
}

template <class Path>
void BM_Join(benchmark::State& state) {
  const std::vector<Path> directories = MakePaths<Path>(MakeTexts(kPaths, 2));
  const std::vector<Path> names = MakePaths<Path>(MakeNames(kPaths, 3));
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = Allocations();
    std::size_t total = 0;
    for (std::size_t i = 0; i < kPaths; ++i) {
      const Path joined = directories[i] / names[i];
      total += Size(joined);
    }
    benchmark::DoNotOptimize(total);
    allocations += Allocations() - before;
  }
  SetCounters(state, allocations);
}

// Half of the pairs are equal texts (the comparison walks every element), half are neighbours in
// the generated order (they mostly differ early).
template <class Path>
void BM_Compare(benchmark::State& state) {
  const std::vector<std::string> texts = MakeTexts(kPaths, 4);
  std::vector<std::string> others(texts);
  for (std::size_t i = 1; i < kPaths; i += 2) {
    others[i] = texts[i - 1];
  }
  const std::vector<Path> left = MakePaths<Path>(texts);
  const std::vector<Path> right = MakePaths<Path>(others);
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = Allocations();
    std::size_t count = 0;
    for (std::size_t i = 0; i < kPaths; ++i) {
      count += (left[i] < right[i]) ? 1 : 0;
      count += (left[i] == right[i]) ? 2 : 0;
    }
    benchmark::DoNotOptimize(count);
    allocations += Allocations() - before;
  }
  SetCounters(state, allocations);
}

template <class Path>
void BM_Sort(benchmark::State& state) {
  const std::vector<Path> paths = MakePaths<Path>(MakeTexts(kPaths, 5));
  std::vector<Path> work;
  std::size_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    work = paths;
    const std::size_t before = Allocations();
    state.ResumeTiming();
    std::sort(work.begin(), work.end());
    benchmark::DoNotOptimize(work.data());
    state.PauseTiming();
    allocations += Allocations() - before;
    state.ResumeTiming();
  }
  SetCounters(state, allocations);
}

BENCHMARK_TEMPLATE(BM_Decompose, boost::filesystem::path)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Decompose, Nolvar::ioPath)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Join, boost::filesystem::path)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Join, Nolvar::ioPath)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Compare, boost::filesystem::path)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Compare, Nolvar::ioPath)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Sort, boost::filesystem::path)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Sort, Nolvar::ioPath)->Unit(benchmark::kMillisecond);

// The console output, followed by one line per case: the ratio of the median CPU times and the
// allocations per path of both types.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // plain text: the output goes to files

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        Result& result = results_[run.run_name.function_name];
        result.times.push_back(run.GetAdjustedCPUTime());
        const auto allocations = run.counters.find("allocs/path");
        if (allocations != run.counters.end()) {
          result.allocationsPerPath = allocations->second.value;
        }
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    const std::string boostTag = "<boost::filesystem::path>";
    const std::string ioPathTag = "<Nolvar::ioPath>";
    out << "\nioPath / boost::filesystem::path (median CPU time; goal <= 1.10)\n";
    for (auto& [name, boostResult] : results_) {
      const std::size_t tag = name.find(boostTag);
      if (tag == std::string::npos) {
        continue;
      }
      const std::string base = name.substr(0, tag);
      const auto ioPathResult = results_.find(base + ioPathTag);
      if (ioPathResult == results_.end()) {
        continue;
      }
      const double ratio = Median(ioPathResult->second.times) / Median(boostResult.times);
      out << "  " << base << ": " << std::fixed << std::setprecision(3) << ratio
          << (ratio <= 1.1 ? "  ok" : "  OVER GOAL") << "   allocs/path boost "
          << boostResult.allocationsPerPath << ", ioPath "
          << ioPathResult->second.allocationsPerPath << "\n";
    }
  }

 private:
  struct Result {
    std::vector<double> times;
    double allocationsPerPath = 0;
  };

  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }

  std::map<std::string, Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
