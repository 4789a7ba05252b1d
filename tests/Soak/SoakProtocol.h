// tests/Soak/SoakProtocol.h: what the soak's driver (SoakDriver.cpp) and its workers
// (SoakWorker.cpp) share: the self-checking content of every stored file, the state page through
// which a worker reports its counts, its phase and its heartbeat even when it is killed, and the
// exit codes by which a worker names the invariant it saw broken.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "Hash/MD5.h"

namespace Soak {

// A stored file: one header line, then the payload.
//   "qelsoak <layout> <key> <slot> <sequence> <payload bytes> <md5 of the payload>\n"
// `layout` is 's' (FileCache) or 'f' (FlatFileCache). A reader knows the key and the layout it
// looked up, so a file of another key or of the other layout found there is foreign; a file whose
// length or digest does not match its header is torn.
inline std::string Content(char layout, const std::string& key, int slot, std::uint64_t sequence,
                           const std::string& payload) {
  char header[160];
  (void)std::snprintf(header, sizeof header, "qelsoak %c %s %d %llu %zu %s\n", layout, key.c_str(),
                      slot, static_cast<unsigned long long>(sequence), payload.size(),
                      Nolvar::Core::MD5(payload).hexdigest().c_str());
  return header + payload;
}

enum class Verdict { kWhole, kTorn, kForeign };

// Checks `content` as the entry of `key` in `layout`; `why` says what was wrong.
inline Verdict Check(const std::string& content, char layout, const std::string& key,
                     std::string* why) {
  const std::size_t newline = content.find('\n');
  std::string magic, layoutSeen, keySeen, digest;
  long slot = 0;
  unsigned long long sequence = 0;
  std::size_t bytes = 0;
  std::istringstream header(content.substr(0, std::min<std::size_t>(newline, 160)));
  header >> magic >> layoutSeen >> keySeen >> slot >> sequence >> bytes >> digest;
  if (newline > 150 || !header || magic != "qelsoak" || layoutSeen.size() != 1) {
    *why = "no whole header (" + std::to_string(content.size()) + " bytes)";
    return Verdict::kTorn;
  }
  const std::string payload = content.substr(newline + 1);
  if (payload.size() != bytes || Nolvar::Core::MD5(payload).hexdigest() != digest) {
    *why = "payload of " + std::to_string(payload.size()) + " bytes does not match its header " +
           content.substr(0, newline);
    return Verdict::kTorn;
  }
  if (layoutSeen[0] != layout || key != keySeen) {
    *why = std::string("found under ") + layout + " " + key + ": " + content.substr(0, newline);
    return Verdict::kForeign;
  }
  return Verdict::kWhole;
}

// The copy engine's staging names: ".qelcopy-" and 16 lower-case hexadecimal digits, or 6
// letters and digits (mkstemp).
inline bool IsStagingName(const std::string& name) {
  const std::string prefix = ".qelcopy-";
  if (name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  const std::string rest = name.substr(prefix.size());
  if (rest.size() != 16 && rest.size() != 6) {
    return false;
  }
  for (const char c : rest) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (rest.size() == 16 ? !(digit || (c >= 'a' && c <= 'f')) : !(digit || lower || upper)) {
      return false;
    }
  }
  return true;
}

// The keys: every slot uses the shared ones; the own ones of a slot only that slot stores.
constexpr int kSharedKeys = 48;
constexpr int kOwnKeys = 4;
inline std::string SharedKeyText(int index) { return "shared-" + std::to_string(index); }
inline std::string OwnKeyText(int slot, int index) {
  return "own-" + std::to_string(slot) + "-" + std::to_string(index);
}

// What a worker counts. The driver adds up the pages of every incarnation of every slot.
enum Count : int {
  kStarts,         // incarnations started (the caches opened, the sharded one trimmed)
  kLookups,        // FindRecord calls
  kHits,           // ... that returned a held record (checked whole at once)
  kReleases,       // held records checked again at release and dropped
  kStores,         // PutRecord calls, all kinds
  kStored,         // ... that answered true
  kOtherFsStores,  // PutRecord calls of a source on the other file system
  kOtherFsStored,  // ... that answered true
  kVerified,       // stores of a slot's own key that answered true, then found there
  kRemovals,       // RemoveRecord calls
  kRemoved,        // ... that removed the file
  kTrims,          // FileCache constructions and CleanupFiles calls over a small limit
  kOpens,          // new opens of either cache (a FileCache under no limit)
  kNoSpace,        // sources that could not be written, and results raised as ENOSPC
  kDeclared,       // declared exceptions met (filesystem_error, interprocess_exception)
  kCountKinds
};

inline const char* CountName(int count) {
  static const char* const kNames[kCountKinds] = {
      "starts",  "lookups",        "hits",           "releases", "stores",
      "stored",  "otherfs-stores", "otherfs-stored", "verified", "removals",
      "removed", "trims",          "opens",          "nospace",  "declared-exceptions"};
  return kNames[count];
}

// What a worker is doing, for the driver's aimed kills and its hang reports.
enum Phase : std::uint32_t { kIdle, kLookup, kHold, kStore, kRemove, kTrim, kOpen, kPhaseKinds };

inline const char* PhaseName(std::uint32_t phase) {
  static const char* const kNames[kPhaseKinds] = {"idle",   "lookup", "hold", "store",
                                                  "remove", "trim",   "open"};
  return phase < kPhaseKinds ? kNames[phase] : "?";
}

// The page a worker shares with the driver (a file of the driver's work directory, mapped
// shared by both): it survives the worker's SIGKILL.
struct SlotPage {
  std::atomic<std::uint64_t> beats;  // advanced at every step; a watchdog watches it
  std::atomic<std::uint32_t> phase;
  std::atomic<std::uint32_t> stop;  // set by the driver: finish the step, release, exit 0
  // Set by the driver for the last part of the run: no more trimming, so that what killed
  // stores leave there must be cleared by the final open and stores alone.
  std::atomic<std::uint32_t> quiet;
  std::atomic<std::uint64_t> counts[kCountKinds];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the page is shared by processes");

// A worker's exit code for each invariant it checks itself; any other end of a worker that the
// driver did not kill is a crash.
enum WorkerExit : int {
  kExitDone = 0,
  kExitTorn = 20,        // a found file did not match its own header
  kExitForeign = 21,     // a found file belonged to another key or layout
  kExitHeldLost = 22,    // a held file was removed, replaced or changed before its release
  kExitFakeStore = 23,   // PutRecord answered true, but the key did not hold the file
  kExitSourceLost = 24,  // PutRecord answered false, but the source was gone and not stored
  kExitUndeclared = 25,  // an exception that the headers do not declare
  kExitWrongName = 26,   // a lookup right after a store returned another name than it stored
  kExitUsage = 2,
};

}  // namespace Soak
