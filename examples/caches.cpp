// qelcaches: the two file caches on a scratch directory of their own. Stores a file, finds it,
// holds it while the cache is trimmed (a held file survives, in this process or any other), and
// shows the flat layout beside the sharded one.
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

#include <Filesystem/FileCache.h>
#include <Filesystem/FileUtils.h>
#include <Filesystem/FlatFileCache.h>
#include <Filesystem/ioTypes.h>

using Nolvar::ioPath;
using namespace Nolvar::Core;

namespace {

// Writes `bytes` bytes at `path` and returns the path.
ioPath MakeFile(const ioPath& path, std::size_t bytes) {
  std::ofstream(path.utf8string(), std::ios::binary) << std::string(bytes, 'x');
  return path;
}

}  // namespace

int main() {
  const ioPath scratch = GenerateTempDir();
  const ioPath root = scratch / "thumbs";
  const long now = static_cast<long>(std::time(nullptr));

  // Store: the file is moved into root/K[0,2)/K[2,4)/K[4,end)/ under its own name.
  const std::string key = AbstractFileCache::MakeCacheKey("https://example.invalid/a.png");
  {
    const FileCache cache(root, /*sizeLimit=*/1 << 20);
    cache.PutRecord(key, MakeFile(scratch / "a.png", 4096), now);
    cache.PutRecord(AbstractFileCache::MakeCacheKey("b"), MakeFile(scratch / "b.png", 4096), now);
  }

  // Find and hold: while `held` lives, no process removes its file.
  const FileCache cache(root, 1 << 20);
  const AbstractFileCache::CacheRecord held = cache.FindRecord(key);
  std::cout << "find:  " << key << " -> " << held.path << " (locked: " << std::boolalpha
            << (held.readLock != nullptr) << ")\n";

  // Trim: opening the cache with a limit below its content removes every file nobody holds; the
  // held one stays, and glog records a WARNING "Failed to remove: " with its path.
  const FileCache trimmed(root, /*sizeLimit=*/1024);
  std::cout << "trim:  held file kept: " << held.path.exists() << ", other file kept: "
            << !cache.FindRecord(AbstractFileCache::MakeCacheKey("b")).path.empty() << "\n";

  // The flat cache keeps one file per key directly under its root: root/K.
  const FlatFileCache flat(scratch / "flat");
  flat.PutRecord(key, MakeFile(scratch / "c.bin", 10), now);
  std::cout << "flat:  " << flat.FindRecord(key).path << "\n";

  RemoveDir(scratch);
  return 0;
}
