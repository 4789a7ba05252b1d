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

struct FileList {
  char** paths;
  long count;
  long capacity;
};

static int Walk(const char* dir, struct FileList* files, unsigned long long* total) {
  DIR* listing = opendir(dir);
  if (listing == NULL) {
    return -1;
  }
  struct dirent* entry;
  while ((entry = readdir(listing)) != NULL) {
    if (IsDot(entry->d_name)) {
      continue;
    }
    char path[PATH_MAX];
    if (!JoinPath(path, sizeof path, dir, entry->d_name)) {
      continue;
    }
    struct stat info;
    if (entry->d_type == DT_DIR) {
      if (Walk(path, files, total) != 0) {
        closedir(listing);
        return -1;
      }
    } else if (stat(path, &info) == 0 && S_ISREG(info.st_mode)) { /* the size needs a stat */
      *total += (unsigned long long)info.st_size;
      if (files->count == files->capacity) {
        files->capacity = files->capacity ? files->capacity * 2 : 1024;
        files->paths = realloc(files->paths, (size_t)files->capacity * sizeof(char*));
      }
      files->paths[files->count++] = strdup(path);
    }
  }
  closedir(listing);
  return 0;
}

static int RemoveUnlocked(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return 0;
  }
  struct flock request = WholeFile(F_WRLCK);
  int removed = 0;
  if (fcntl(fd, F_OFD_SETLK, &request) == 0) {
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      removed = unlink(path) == 0;
    }
    struct flock release = WholeFile(F_UNLCK);
    (void)fcntl(fd, F_OFD_SETLK, &release);
  }
  close(fd);
  return removed;
}

long FloorTrim(const char* root, unsigned long long limit) {
  struct FileList files = {NULL, 0, 0};
  unsigned long long total = 0;
  if (Walk(root, &files, &total) != 0) {
    return -1;
  }
  long removed = 0;
  for (long i = 0; i < files.count; ++i) {
    if (total > limit) {
      removed += RemoveUnlocked(files.paths[i]);
    }
    free(files.paths[i]);
  }
  free(files.paths);
  return removed;
}
