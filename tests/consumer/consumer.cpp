// A program outside the library's build that uses the installed headers and package: one call
// or two of each family and of each support library (Qel::Hash, Qel::Pointer, Qel::RAII),
// checked. Built through find_package, through add_subdirectory and through pkg-config.
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_set>

#include <Filesystem/CopyFiles.h>
#include <Filesystem/FileCache.h>
#include <Filesystem/FileUtils.h>
#include <Filesystem/ICopyFileObserver.h>
#include <Filesystem/Version.h>
#include <Filesystem/ioTypes.h>
#include <Hash/MD5.h>
#include <Pointer/IRefCountable.h>
#include <Progress/ProgressControllerStub.h>
#include <RAII/ScopeExit.h>

namespace {

// Shared by every check in the run: Expect raises it, and main turns any nonzero count into exit
// status 1.
int failures = 0;

// A failed check is named and counted but does not end the program, so the later checks and the
// clean-up still run.
void Expect(bool condition, const char* what) {
  if (!condition) {
    std::cerr << "consumer: failed: " << what << '\n';
    ++failures;
  }
}

// Gathers both kinds of report from CopyFiles: bytes add up in done, finished files in copied. A
// failed file is not recorded here; it shows as copied falling short of 1.
struct Progress : Nolvar::Core::ProgressControllerStub, Nolvar::Core::ICopyFileObserver {
  std::atomic<long long> done{0};
  std::atomic<int> copied{0};
  void IncProgress(long long bytes) override { done += bytes; }
  void FileCopied(std::size_t /*index*/) override { ++copied; }
  void FileFailed(std::size_t /*index*/, std::error_code /*error*/) override {}
};

}  // namespace

int main() {
  using Nolvar::ioPath;
  using namespace Nolvar::Core;

  const ioPath clip = ioPath("/data") / "media" / "clip.mp4";
  Expect(clip.utf8string() == "/data/media/clip.mp4", "join");
  Expect(clip.extension().utf8string() == ".mp4", "extension");
  // The set merges the two spellings only if they compare equal and also hash alike.
  Expect(std::unordered_set<ioPath>{"a//b", "a/b"}.size() == 1, "hash consistent with ==");
  Expect(ioPath(std::filesystem::path("a/b")) >= ioPath("a/b"), "standard path, order");
  Expect(std::string(LibraryVersion()) == QEL_FILESYSTEM_VERSION, "version");
  Expect(MD5("").hexdigest() == "d41d8cd98f00b204e9800998ecf8427e", "MD5");
  int guarded = 0;
  {
    const auto release = [&guarded] { ++guarded; };
    // Runs release when the block closes, so guarded goes from 0 to 1 before the check below.
    const Nolvar::ScopeExitFunctionWrapper<decltype(release)> guard(release);
  }
  Expect(guarded == 1, "scope-exit guard");
  std::ostringstream quoted;
  quoted << ioPath("/tmp/a&b");
  // Streaming a path puts it in double quotes and doubles an '&' inside it.
  Expect(quoted.str() == "\"/tmp/a&&b\"", "stream output");

  const ioPath scratch = GenerateTempDir();
  Expect(scratch.is_directory(), "temp dir");
  // The temporary stream closes at the end of this statement, so the three bytes are written out
  // before the file is used below.
  std::ofstream((scratch / "a.png").utf8string()) << "png";

  ioPath free = scratch / "a";
  // The path is passed without its extension and rewritten in place: a.png exists, so "a" becomes
  // "a (1).png".
  UpdateFilePathIfExist(nullptr, false, "png", &free);
  Expect(free == scratch / "a (1).png", "free path");

  const FileCache cache(scratch / "cache", 1 << 20);
  const std::string key = AbstractFileCache::MakeCacheKey("a.png");
  Expect(cache.PutRecord(key, scratch / "a.png", 1234567890), "store");
  {
    const AbstractFileCache::CacheRecord record = cache.FindRecord(key);
    Expect(record.readLock != nullptr && record.time == 1234567890, "lookup");
    // Removal is expected to return true while the record is held, yet the entry must survive: the
    // lookup after this block supplies the source of the copy.
    Expect(cache.RemoveRecord(record), "a held record stays");
  }

  const ioPath stored = cache.FindRecord(key).path;
  boost::intrusive_ptr<Progress> progress(new Progress);
  Expect(CopyFiles({{stored, scratch / "copy.png"}}, progress, true), "copy");
  // The 3 is the length of "png", written to a.png and stored in the cache from there.
  Expect(progress->done == 3, "progress");
  Expect(progress->copied == 1, "per-file outcome");

  Expect(RemoveDir(scratch), "remove temp dir");
  if (failures == 0) {
    std::cout << "consumer: paths, file utilities, cache and copier ok\n";
  }
  return failures == 0 ? 0 : 1;
}
