/* bench/FileCacheFloor.h: the sharded cache's three hot operations written by hand in C with the
 * fewest system calls that the cache's protocol allows: the floor that FileCacheBench measures
 * the library against. Not part of the library. */
#ifndef QEL_BENCH_FILE_CACHE_FLOOR_H
#define QEL_BENCH_FILE_CACHE_FLOOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* A lookup: lists the key directory root/K[0,2)/K[2,4)/K[4,end) (a missing one is a miss; no
 * separate existence query), takes its first regular file by the entry's own type (a stat only
 * for links and unknown types), opens it read-only, waits for a shared open-file-description
 * lock, and checks with fstat and stat that the name still leads to the locked file; the
 * modification time comes from that fstat. Returns the held descriptor, or -1 when nothing was
 * found. */
int FloorLookup(const char* root, const char* key, long* time);

/* Drops a lookup's lock: closing the descriptor is the release. */
void FloorRelease(int fd);

/* Stores `source` under a key never stored before: checks the source (one stat, which also
 * gives its mode), makes the missing key directory levels, locks the key directory for the
 * store (flock), lists it, moves the source in without replacing (renameat2 RENAME_NOREPLACE),
 * sets both times and drops the directory lock. Returns 1 on success. */
int FloorPutNew(const char* root, const char* key, const char* source, const char* name, long time);

/* Trims the tree below `root` from directory descriptors (getdents64; openat O_NOFOLLOW for
 * each directory): walks it by the entries' own types summing the sizes of regular files (one
 * fstatat each) until the total is above `limit`; then walks it again and removes each regular
 * file as it meets it, under an exclusive lock tried without waiting, after checking with
 * fstatat that its name still leads to the locked file (unlinkat). No list is kept. Returns the
 * number of files removed, or -1 on failure. */
long FloorTrim(const char* root, unsigned long long limit);

/* The walk of a cache under its limit: sums the sizes of the regular files below `root` with
 * getdents64 and fstatat relative to directory descriptors, single-threaded. Returns the total,
 * or -1 on failure. */
long long FloorWalk(const char* root);

#ifdef __cplusplus
}
#endif

#endif
