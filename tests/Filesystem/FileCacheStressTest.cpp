// Several processes share one sharded cache and do random lookups, stores, removals and trims for
// a bounded time. A reader re-reads the file it holds after a pause: nothing held may be deleted
// or changed. Every stored file carries a checksum of its own content. Two of the processes
// store every key under one and the same file name, so their stores meet on one name; the
// others give each store a name of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

#include <boost/interprocess/exceptions.hpp>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "Filesystem/CacheTestSupport.h"
#include "Filesystem/FileCache.h"
#include "Support/ForkedChild.h"
#include "Support/LogCapture.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FileCache;

constexpr int kProcesses = 8;
constexpr int kSameNameStorers = 2;  // workers 0 and 1 store under kSharedName
constexpr int kKeys = 50;
constexpr int kHotKeys = 2;  // keys[0, kHotKeys): where the same-name storers store
constexpr auto kDuration = std::chrono::seconds(20);
constexpr long kMaxRounds = 2'000'000;  // a bound besides the deadline

// Exit codes of a worker.
enum Failure {
  kOk = 0,
  kHeldFileChanged = 10,   // the held file's content differed on the second read
  kHeldFileVanished = 11,  // the held file was gone or replaced on the second read
  kBadChecksum = 12,       // a found file did not match its own checksum
  kSourceLeft = 13,        // a successful store left its source behind
  kSourceLost = 14,        // a refused store consumed its source and stored nothing
  kUnexpectedError = 15,   // an exception other than a vanished file
  kTrimRaised = 16,        // trimming raised
  kBadRecord = 17,         // a record with a lock but no path, or the reverse
};

std::uint64_t Fnv1a(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char byte : bytes) {
    hash = (hash ^ byte) * 1099511628211ull;
  }
  return hash;
}

std::string Checksummed(const std::string& payload) {
  char header[32];
  (void)std::snprintf(header, sizeof header, "fnv:%016llx\n",
                      static_cast<unsigned long long>(Fnv1a(payload)));
  return header + payload;
}

bool ChecksumMatches(const std::string& content) {
  const std::size_t newline = content.find('\n');
  return newline == 20 && content.compare(0, 4, "fnv:") == 0 &&
         Checksummed(content.substr(newline + 1)) == content;
}

// Reads the whole file; false when it cannot be opened.
bool ReadAll(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  content = text.str();
  return true;
}

ino_t Inode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

struct Counts {
  long lookups = 0, hits = 0, stores = 0, stored = 0, removals = 0, removed = 0, trims = 0;
  long vanished = 0;   // a record whose file another process removed before this removal
  long unstamped = 0;  // a stored file removed by another process before its times were set
};

bool VanishedFile(const boost::interprocess::interprocess_exception& error) {
  return error.get_native_error() == ENOENT;
}

const char* const kSharedName = "shared.dat";

int Worker(int index, const std::string& root, const std::string& staging,
           std::chrono::steady_clock::time_point deadline) {
  FLAGS_minloglevel = google::GLOG_ERROR;  // held files make trimming warn; expected here
  std::mt19937_64 random(0x5eed0000u + static_cast<unsigned>(index));
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (int k = 0; k < kKeys; ++k) {
    keys.push_back(AbstractFileCache::MakeCacheKey("key-" + std::to_string(k)));
  }
  const FileCache cache(ioPath(root), ~0ull);
  Counts counts;
  for (long round = 0; round < kMaxRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    // The same-name storers work on a few hot keys, and every worker turns to those keys a
    // quarter of the time, so that their stores meet each other and readers holding the files.
    const bool sameNameStorer = index < kSameNameStorers;
    const bool hot = sameNameStorer || random() % 4 == 0;
    const std::string& key = keys[random() % (hot ? kHotKeys : kKeys)];
    const unsigned op = sameNameStorer ? (random() % 2 == 0 ? 50 : random() % 45) : random() % 100;
    bool removing = false;  // only a removal may find its file already gone
    try {
      if (op < 45) {
        ++counts.lookups;
        const AbstractFileCache::CacheRecord record = cache.FindRecord(key);
        if (record.path.empty() != !record.readLock) {
          return kBadRecord;
        }
        if (!record.readLock) {
          continue;
        }
        ++counts.hits;
        const std::string path = record.path.utf8string();
        const ino_t inode = Inode(path);
        std::string first;
        if (!CacheTest::ReadAsHolder(path, first) || inode == 0) {
          return kHeldFileVanished;
        }
        if (!ChecksumMatches(first)) {
          return kBadChecksum;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        std::string second;
        if (!CacheTest::ReadAsHolder(path, second) || Inode(path) != inode) {
          return kHeldFileVanished;
        }
        if (second != first) {
          return kHeldFileChanged;
        }
      } else if (op < 75) {
        ++counts.stores;
        // Workers below kSameNameStorers all use one name, so their stores meet on it; the
        // others use a name of their own per store.
        const bool sharedName = index < kSameNameStorers;
        const std::string name =
            sharedName ? std::string(kSharedName)
                       : "w" + std::to_string(index) + "-" + std::to_string(round) + ".dat";
        std::string source = staging;
        source.append("/").append(name);
        std::string payload = key;
        payload.append(" ").append(name).append(" ");
        payload.append(random() % 4096, static_cast<char>('a' + random() % 26));
        {
          std::ofstream out(source, std::ios::binary);
          out << Checksummed(payload);
        }
        // An old file that another process removes while this store lists it is no error.
        const bool stored = cache.PutRecord(key, ioPath(source), 1000 + round);
        if (stored) {
          ++counts.stored;
          if (fs::exists(source)) {
            return kSourceLeft;
          }
        } else if (fs::exists(source)) {
          fs::remove(source);
        } else {
          // Moved in, but removed by another process before its times were set: PutRecord
          // reports the failed stamp. Any other way of losing the source is a fault. (Under the
          // shared name the other same-name storer may have stored its own file since.)
          if (!sharedName &&
              fs::exists(cache.GetCachedPath(key, false).utf8string() + "/" + name)) {
            return kSourceLost;
          }
          ++counts.unstamped;
        }
      } else if (op < 92) {
        ++counts.removals;
        AbstractFileCache::CacheRecord record = cache.FindRecord(key);
        if (!record.readLock) {
          continue;
        }
        record.readLock.reset();
        removing = true;
        if (!cache.RemoveRecord(record)) {
          ++counts.removed;
        }
      } else {
        ++counts.trims;
        try {
          FileCache trimming(ioPath(root), random() % 65536);
        } catch (const std::exception& error) {
          std::cerr << "worker " << index << ": trimming raised: " << error.what() << '\n';
          return kTrimRaised;
        }
      }
    } catch (const boost::interprocess::interprocess_exception& error) {
      // Lookups and stores take a file that vanishes under them in their stride; removing a
      // record whose file another process removed first raises, as documented.
      if (!removing || !VanishedFile(error)) {
        std::cerr << "worker " << index << ": " << error.what() << '\n';
        return kUnexpectedError;
      }
      ++counts.vanished;
    } catch (const std::exception& error) {
      std::cerr << "worker " << index << ": " << error.what() << '\n';
      return kUnexpectedError;
    }
  }
  std::ofstream(staging + "/../counts-" + std::to_string(index) + ".txt")
      << "lookups " << counts.lookups << " hits " << counts.hits << " stores " << counts.stores
      << " stored " << counts.stored << " removals " << counts.removals << " removed "
      << counts.removed << " trims " << counts.trims << " vanished " << counts.vanished
      << " unstamped " << counts.unstamped << '\n';
  return kOk;
}

struct FileCacheStressTest : QelTest::TempDirTest {};

TEST_F(FileCacheStressTest, ProcessesShareOneCacheWithoutLosingHeldFiles) {
  const std::string root = At("cache");
  fs::create_directories(root);
  const auto deadline = std::chrono::steady_clock::now() + kDuration;
  std::vector<std::unique_ptr<QelTest::BackgroundChild>> workers;
  for (int index = 0; index < kProcesses; ++index) {
    const std::string staging = At("incoming/" + std::to_string(index));
    fs::create_directories(staging);
    workers.push_back(std::make_unique<QelTest::BackgroundChild>(
        [=] { return Worker(index, root, staging, deadline); }));
  }
  for (int index = 0; index < kProcesses; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(workers[index]->Join(), kOk);
    std::string counts;
    if (ReadAll(At("incoming/counts-" + std::to_string(index) + ".txt"), counts)) {
      std::cout << "worker " << index << ": " << counts;
    }
  }

  // No source left behind by any store.
  for (int index = 0; index < kProcesses; ++index) {
    EXPECT_TRUE(fs::is_empty(At("incoming/" + std::to_string(index)))) << index;
  }
  // Every file in the cache is a whole stored file, in a key directory.
  long files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    ++files;
    const std::string relative = fs::relative(entry.path(), root).string();
    EXPECT_EQ(relative.size(), 2 + 1 + 2 + 1 + 28 + 1 + entry.path().filename().string().size())
        << relative;
    EXPECT_EQ(entry.path().extension(), ".dat") << relative;
    std::string content;
    EXPECT_TRUE(ReadAll(entry.path().string(), content) && ChecksumMatches(content)) << relative;
  }
  std::cout << files << " files left in the cache\n";
  // Stores of one key follow one another, so no key directory holds two files.
  std::map<std::string, int> perKeyDirectory;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(++perKeyDirectory[entry.path().parent_path().string()], 1) << entry.path();
    }
  }
  // With every process gone nothing is held: trimming removes everything, quietly.
  QelTest::LogCapture log;
  const FileCache trimming(ioPath(root), 0);
  EXPECT_TRUE(log.Records().empty());
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

}  // namespace
