/* The floor of FileCacheBench: see FileCacheFloor.h. Each function makes the fewest system calls
 * that the library's protocol needs for the operation, without the library's C++ around them. */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier): glibc's feature-test macro */
#include "FileCacheFloor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

static struct flock WholeFile(short type) {
  struct flock request;
  memset(&request, 0, sizeof request);
  request.l_type = type;
  request.l_whence = SEEK_SET;
  return request;
}

/* dir/name into out; 0 when it does not fit. */
static int JoinPath(char* out, size_t size, const char* dir, const char* name) {
  const int written = snprintf(out, size, "%s/%s", dir, name);
  return written >= 0 && (size_t)written < size;
}

static void KeyDirectory(char* out, const char* root, const char* key) {
  (void)snprintf(out, PATH_MAX, "%s/%.2s/%.2s/%s", root, key, key + 2, key + 4);
}

static int IsDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/* The entry's type from the listing; a stat (links followed) only where the listing has none
 * or names a link. */
static int EntryIsRegular(const struct dirent* entry, const char* path) {
  if (entry->d_type == DT_REG) {
    return 1;
  }
  if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
    return 0;
  }
  struct stat info;
  return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

int FloorLookup(const char* root, const char* key, long* time) {
  char dir[PATH_MAX];
  char found[PATH_MAX] = "";
  KeyDirectory(dir, root, key);
  *time = 0;
  DIR* listing = opendir(dir);
  if (listing == NULL) {
    return -1;
  }
  struct dirent* entry;
  while ((entry = readdir(listing)) != NULL) {
    if (IsDot(entry->d_name) || !JoinPath(found, sizeof found, dir, entry->d_name)) {
      found[0] = '\0';
      continue;
    }
    if (EntryIsRegular(entry, found)) {
      break;
    }
    found[0] = '\0';
  }
  closedir(listing);
  if (found[0] == '\0') {
    return -1;
  }
  const int fd = open(found, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return -1;
  }
  struct flock request = WholeFile(F_RDLCK);
  struct stat held;
  struct stat named;
  if (fcntl(fd, F_OFD_SETLKW, &request) != 0 || fstat(fd, &held) != 0 || stat(found, &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    close(fd);
    return -1;
  }
  *time = (long)held.st_mtime;
  return fd;
}

void FloorRelease(int fd) { close(fd); }

int FloorPutNew(const char* root, const char* key, const char* source, const char* name,
                long time) {
  char dir[PATH_MAX];
  char first[PATH_MAX];
  char second[PATH_MAX];
  char target[PATH_MAX];
  struct stat info;
  if (time == 0 || stat(source, &info) != 0) {
    return 0;
  }
  const int grantWrite = info.st_uid == geteuid() && (info.st_mode & S_IWUSR) == 0;
  KeyDirectory(dir, root, key);
  (void)snprintf(first, sizeof first, "%s/%.2s", root, key);
  (void)snprintf(second, sizeof second, "%s/%.2s/%.2s", root, key, key + 2);
  if (mkdir(dir, 0777) != 0) {
    if (errno != ENOENT && errno != EEXIST) {
      return 0;
    }
    if (errno == ENOENT) {
      /* make the missing levels from the top */
      if ((mkdir(first, 0777) != 0 && errno != EEXIST) ||
          (mkdir(second, 0777) != 0 && errno != EEXIST) || mkdir(dir, 0777) != 0) {
        return 0;
      }
    }
  }
  const int lock = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) {
      close(lock);
    }
    return 0;
  }
  DIR* listing = opendir(dir);
  int stored = 0;
  if (listing != NULL) {
    while (readdir(listing) != NULL) {
    }
    closedir(listing);
    if (JoinPath(target, sizeof target, dir, name) &&
        renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0 &&
        (!grantWrite || chmod(target, (info.st_mode & 07777) | S_IWUSR) == 0)) {
      struct utimbuf times = {time, time};
      stored = utime(target, &times) == 0;
    }
  }
  close(lock);
  return stored;
}

/* A directory listing read with getdents64 straight into a buffer of the caller's. */
struct Listing {
  int fd;
  char buffer[32768];
  long size;
  long next;
};

/* The next entry of `listing` but "." and ".."; NULL at the end or on a failed read. */
static const struct dirent64* NextEntry(struct Listing* listing) {
  for (;;) {
    if (listing->next >= listing->size) {
      const ssize_t got = getdents64(listing->fd, listing->buffer, sizeof listing->buffer);
      if (got <= 0) {
        return NULL;
      }
      listing->size = got;
      listing->next = 0;
    }
    const struct dirent64* entry = (const struct dirent64*)(listing->buffer + listing->next);
    listing->next += entry->d_reclen;
    if (!IsDot(entry->d_name)) {
      return entry;
    }
  }
}

/* Adds the sizes of the regular files below the open directory `dir` (fstatat relative to it,
 * directories entered with openat O_NOFOLLOW) to `*total`, stopping as soon as it is above
 * `limit`. Returns 0, or -1 on failure. Closes `dir`. */
static int SumBelow(int dir, unsigned long long limit, unsigned long long* total) {
  struct Listing* listing = malloc(sizeof *listing);
  if (listing == NULL) {
    close(dir);
    return -1;
  }
  listing->fd = dir;
  listing->size = 0;
  listing->next = 0;
  int result = 0;
  const struct dirent64* entry;
  while (*total <= limit && (entry = NextEntry(listing)) != NULL) {
    if (entry->d_type == DT_DIR) {
      const int child = openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || SumBelow(child, limit, total) != 0) {
        result = -1;
        break;
      }
    } else if (entry->d_type == DT_REG) {
      struct stat info;
      if (fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
        *total += (unsigned long long)info.st_size;
      }
    }
  }
  free(listing);
  close(dir);
  return result;
}

/* Removes entry `name` of `dir` under an exclusive lock tried without waiting, after checking
 * that the name still leads to the locked file; 1 when removed. */
static int RemoveUnlockedAt(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    return 0;
  }
  struct flock request = WholeFile(F_WRLCK);
  int removed = 0;
  if (fcntl(fd, F_OFD_SETLK, &request) == 0) {
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      removed = unlinkat(dir, name, 0) == 0;
    }
    struct flock release = WholeFile(F_UNLCK);
    (void)fcntl(fd, F_OFD_SETLK, &release);
  }
  close(fd);
  return removed;
}

/* Removes every regular file below the open directory `dir` as it meets it; the count, or -1 on
 * failure. Closes `dir`. */
static long RemoveBelow(int dir) {
  struct Listing* listing = malloc(sizeof *listing);
  if (listing == NULL) {
    close(dir);
    return -1;
  }
  listing->fd = dir;
  listing->size = 0;
  listing->next = 0;
  long removed = 0;
  const struct dirent64* entry;
  while ((entry = NextEntry(listing)) != NULL) {
    if (entry->d_type == DT_DIR) {
      const int child = openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const long below = child < 0 ? -1 : RemoveBelow(child);
      if (below < 0) {
        removed = -1;
        break;
      }
      removed += below;
    } else if (entry->d_type == DT_REG) {
      removed += RemoveUnlockedAt(dir, entry->d_name);
    }
  }
  free(listing);
  close(dir);
  return removed;
}

long FloorTrim(const char* root, unsigned long long limit) {
  unsigned long long total = 0;
  const int sumDir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sumDir < 0 || SumBelow(sumDir, limit, &total) != 0) {
    return -1;
  }
  if (total <= limit) {
    return 0;
  }
  const int removeDir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return removeDir < 0 ? -1 : RemoveBelow(removeDir);
}

long long FloorWalk(const char* root) {
  unsigned long long total = 0;
  const int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || SumBelow(dir, ~0ull, &total) != 0) {
    return -1;
  }
  return (long long)total;
}
