// What a process that uses the library maps: libcrypto (the cache keys' digests) and GIO (the
// Trash) are loaded by the first call that needs them, never by a copy, a cache lookup or the
// start of the process. The libraries in the process are read from the dynamic linker's own list
// (dl_iterate_phdr), so a library loaded by any means counts.
#include <link.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Filesystem/AbstractFileCache.h"
#include "Filesystem/FileCache.h"
#include "Filesystem/FileUtils.h"
#include "Filesystem/MoveToTrash.h"
#include "Support/ForkedChild.h"
#include "Support/PlatformFeatures.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;

// True when a library whose file name begins with `prefix` ("libcrypto.so.") is loaded.
bool Loaded(const char* prefix) {
  struct Search {
    const char* prefix;
    bool found;
  } search{prefix, false};
  (void)::dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t /*size*/, void* data) {
        auto* s = static_cast<Search*>(data);
        const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const char* slash = std::strrchr(name, '/');
        const char* file = slash != nullptr ? slash + 1 : name;
        if (std::strncmp(file, s->prefix, std::strlen(s->prefix)) == 0) {
          s->found = true;
        }
        return 0;
      },
      &search);
  return search.found;
}

constexpr const char* kCrypto = "libcrypto.so.";
constexpr const char* kGio = "libgio-2.0.so.";

using LoadedLibrariesTest = QelTest::TempDirTest;

// Each step in a child of its own, so that what an earlier test of this program loaded (or the
// step before) does not count: the child reports through its exit code.
TEST_F(LoadedLibrariesTest, CopiesAndCacheLookupsLoadNeitherTheDigestNorTheTrash) {
  fs::create_directories(root_ / "tree" / "sub");
  QelTest::WriteFile(root_ / "tree" / "sub" / "a.txt", "payload");
  const std::string tree = At("tree");
  const std::string copy = At("copy");
  const std::string cache = At("cache");
  const int code = QelTest::RunInChild([&]() {
    if (Loaded(kCrypto) || Loaded(kGio)) {
      return 10;  // loaded when the process started
    }
    if (!Nolvar::Core::CopyDir(ioPath(tree), ioPath(copy))) {
      return 11;
    }
    const Nolvar::Core::FileCache files(ioPath(cache), ~0ull);
    // A key as MakeCacheKey gives it, written out: the lookup takes the key, not the text.
    (void)files.FindRecord("0cc175b9c0f1b6a831c399e269772661");
    if (Loaded(kCrypto) || Loaded(kGio)) {
      return 12;  // loaded by the copy or the cache
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << "10: loaded at start; 11: the copy failed; 12: loaded by the copy or "
                        "the cache lookup";
  EXPECT_EQ(QelTest::ReadFile(root_ / "copy" / "sub" / "a.txt"), "payload");
}

TEST_F(LoadedLibrariesTest, TheFirstCacheKeyLoadsTheDigest) {
  const int code = QelTest::RunInChild([]() {
    if (Loaded(kCrypto)) {
      return 10;
    }
    if (Nolvar::Core::AbstractFileCache::MakeCacheKey("a") != "0cc175b9c0f1b6a831c399e269772661") {
      return 11;
    }
    if (!Loaded(kCrypto)) {
      return 12;  // the digest did not come from libcrypto
    }
    // A second key finds the library loaded and gives the same digests.
    return Nolvar::Core::AbstractFileCache::MakeCacheKey("") == "d41d8cd98f00b204e9800998ecf8427e"
               ? 0
               : 13;
  });
  EXPECT_EQ(code, 0) << "10: loaded at start; 11, 13: a wrong key; 12: libcrypto not loaded";
}

TEST_F(LoadedLibrariesTest, TheFirstMoveToTheTrashLoadsGioOnTheLinuxLayer) {
  QEL_REQUIRE_LINUX_PLATFORM("the posix layer has no trash and loads nothing for it");
  fs::create_directories(root_ / "home");
  QelTest::WriteFile(root_ / "item.txt", "payload");
  const std::string home = At("home");
  const std::string data = At("data");
  const std::string item = At("item.txt");
  const int code = QelTest::RunInChild([&]() {
    if (!QelTest::SetEnvironmentInChild("HOME", home) ||
        !QelTest::SetEnvironmentInChild("XDG_DATA_HOME", data)) {
      return 124;
    }
    if (Loaded(kGio)) {
      return 10;
    }
    if (!Nolvar::Core::MoveToTrash(ioPath(item))) {
      return 11;
    }
    return Loaded(kGio) ? 0 : 12;
  });
  EXPECT_EQ(code, 0) << "10: loaded at start; 11: not moved; 12: moved without GIO loaded";
  EXPECT_FALSE(fs::exists(root_ / "item.txt"));
  EXPECT_EQ(QelTest::ReadFile(root_ / "data" / "Trash" / "files" / "item.txt"), "payload");
}

}  // namespace
