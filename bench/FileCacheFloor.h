/* bench/FileCacheFloor.h: the sharded cache's three hot operations written by hand in C with the
 * same system calls, in the same order, as the library makes them: the floor that
 * FileCacheBench measures the library against. Not part of the library. */
#ifndef QEL_BENCH_FILE_CACHE_FLOOR_H
#define QEL_BENCH_FILE_CACHE_FLOOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* A lookup: the key directory root/K[0,2)/K[2,4)/K[4,end) is listed, its first regular file
 * opened and read-locked (open-file-description lock, waiting), checked to be still linked, and
 * its modification time read. Returns the held descriptor, or -1 when nothing was found. */
int FloorLookup(const char* root, const char* key, long* time);

/* Drops a lookup's lock and closes its descriptor. */
void FloorRelease(int fd);

/* Stores `source` under a key never stored before (so no old file is removed): makes the key
 * directory, lists it, renames the source in and sets both times. Returns 1 on success. */
int FloorPutNew(const char* root, const char* key, const char* source, const char* name, long time);

/* Trims the tree below `root`: walks it, sums the sizes of regular files and, when the total
 * is above `limit`, removes each one under an exclusive lock tried without waiting. Returns the
 * number of files removed, or -1 on failure. */
long FloorTrim(const char* root, unsigned long long limit);

#ifdef __cplusplus
}
#endif

#endif
