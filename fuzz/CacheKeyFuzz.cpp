// Fuzzes both caches with arbitrary keys: FindRecord, PutRecord and RemoveRecord must never
// create, change or remove anything outside the cache root. Around the roots lie a few files,
// a sibling directory whose name shares the root's prefix, and the source of each store.
//
// Input: '\n'-separated keys; each key is looked up, stored, looked up again and removed in
// both caches.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "Filesystem/FileCache.h"
#include "Filesystem/FlatFileCache.h"
#include "FuzzSupport.h"

namespace {

struct Scratch {
  Scratch()
      : root(QelFuzz::MakeScratch()),
        sharded((root / "cache").string(), ~0ULL),
        flat((root / "flat").string()) {
    std::filesystem::create_directories(root / "cache-sibling" / "01" / "23");
    std::ofstream(root / "outside.txt") << "outside";
    std::ofstream(root / "cache-sibling" / "01" / "23" / "kept") << "kept";
    std::filesystem::create_directory(root / "sources");
  }
  // Everything but the two roots and the sources' folder: the scratch directory's own entries
  // and the whole sibling tree. The roots are not walked, so a run does not slow down as the
  // caches fill with shard directories.
  QelFuzz::Snapshot Outside() const {
    QelFuzz::Snapshot outside = QelFuzz::Take(root / "cache-sibling");
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      const std::string name = entry.path().string();
      struct stat st {};
      QelFuzz::Check(::lstat(name.c_str(), &st) == 0);
      outside[name] = std::to_string(st.st_mode) + ':' + std::to_string(st.st_size) + ':' +
                      std::to_string(st.st_ino) + ':' + std::to_string(st.st_mtim.tv_sec);
    }
    // The roots' and the sources' folder's own times change with every store; their names,
    // kinds and inodes must not.
    for (const char* own : {"cache", "flat", "sources"}) {
      const std::string name = (root / own).string();
      struct stat st {};
      QelFuzz::Check(::lstat(name.c_str(), &st) == 0);
      outside[name] = std::to_string(st.st_mode) + ':' + std::to_string(st.st_ino);
    }
    return outside;
  }
  std::filesystem::path root;
  Nolvar::Core::FileCache sharded;
  Nolvar::Core::FlatFileCache flat;
};

void Exercise(const Nolvar::Core::AbstractFileCache& cache, const std::string& key,
              const std::filesystem::path& sources) {
  const std::filesystem::path source = sources / "a.png";
  std::ofstream(source) << key;
  try {
    (void)cache.FindRecord(key);
    (void)cache.PutRecord(key, Nolvar::ioPath(source.string()), 1234567890);
    const Nolvar::Core::AbstractFileCache::CacheRecord record = cache.FindRecord(key);
    if (!record.path.empty()) {
      QelFuzz::Check(record.time == 1234567890);
    }
    (void)cache.RemoveRecord(record);
  } catch (const std::exception&) {
    // Short keys (std::out_of_range), long names (filesystem_error) and lock failures
    // (interprocess_exception) are the caches' documented answers.
  }
  std::error_code ignored;  // the store may have moved the source away
  std::filesystem::remove(source, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;  // one per fuzzing process; the harness's own state
  static const QelFuzz::Snapshot before = scratch.Outside();
  for (const std::string& key :
       QelFuzz::Split(std::string(reinterpret_cast<const char*>(data), size), 4)) {
    Exercise(scratch.sharded, key, scratch.root / "sources");
    Exercise(scratch.flat, key, scratch.root / "sources");
  }
  QelFuzz::Check(scratch.Outside() == before);
  return 0;
}
