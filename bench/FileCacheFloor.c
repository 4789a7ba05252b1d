/* The floor of FileCacheBench: see FileCacheFloor.h. Each function mirrors the system calls of
 * the library operation (checked with strace), without the library's C++ around them. */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier): glibc's feature-test macro */
#include "FileCacheFloor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

static int IsRegular(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

static int IsDirectory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

static int IsDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int FloorLookup(const char* root, const char* key, long* time) {
  char dir[PATH_MAX];
  char found[PATH_MAX] = "";
  struct stat info;
  KeyDirectory(dir, root, key);
  *time = 0;
  if (stat(dir, &info) != 0) {
    return -1;
  }
  DIR* listing = opendir(dir);
  if (listing == NULL) {
    return -1;
  }
  struct dirent* entry = readdir(listing);
  while (entry != NULL) {
    if (IsDot(entry->d_name)) {
      entry = readdir(listing);
      continue;
    }
    char candidate[PATH_MAX];
    if (!JoinPath(candidate, sizeof candidate, dir, entry->d_name)) {
      break;
    }
    entry = readdir(listing); /* the library's iterator steps on before it examines the entry */
    if (IsRegular(candidate)) {
      memcpy(found, candidate, sizeof found);
      break;
    }
  }
  closedir(listing);
  if (found[0] == '\0' || stat(found, &info) != 0) {
    return -1;
  }
  const int fd = open(found, O_RDWR | O_CLOEXEC);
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
  if (stat(found, &info) == 0) {
    *time = (long)info.st_mtime;
  }
  return fd;
}

void FloorRelease(int fd) {
  struct flock request = WholeFile(F_UNLCK);
  (void)fcntl(fd, F_OFD_SETLK, &request);
  close(fd);
}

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
  KeyDirectory(dir, root, key);
  (void)snprintf(first, sizeof first, "%s/%.2s", root, key);
  (void)snprintf(second, sizeof second, "%s/%.2s/%.2s", root, key, key + 2);
  if (stat(dir, &info) != 0) {
    /* create_directories: looks up from the bottom, then makes each missing level */
    (void)stat(dir, &info);
    const int secondMissing = stat(second, &info) != 0;
    const int firstMissing = secondMissing && stat(first, &info) != 0;
    if (firstMissing) {
      (void)stat(root, &info);
    }
    if ((firstMissing && mkdir(first, 0777) != 0) || (secondMissing && mkdir(second, 0777) != 0) ||
        mkdir(dir, 0777) != 0) {
      return 0;
    }
  }
  DIR* listing = opendir(dir);
  if (listing == NULL) {
    return 0;
  }
  while (readdir(listing) != NULL) {
  }
  closedir(listing);
  (void)stat(dir, &info);
  if (!JoinPath(target, sizeof target, dir, name) || rename(source, target) != 0) {
    return 0;
  }
  struct utimbuf times = {time, time};
  return utime(target, &times) == 0;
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
    if (IsRegular(path)) {
      struct stat info;
      if (stat(path, &info) == 0) {
        *total += (unsigned long long)info.st_size;
      }
      if (files->count == files->capacity) {
        files->capacity = files->capacity ? files->capacity * 2 : 1024;
        files->paths = realloc(files->paths, (size_t)files->capacity * sizeof(char*));
      }
      files->paths[files->count++] = strdup(path);
    } else if (IsDirectory(path)) {
      struct stat link;
      if (lstat(path, &link) == 0 && S_ISDIR(link.st_mode) && Walk(path, files, total) != 0) {
        closedir(listing);
        return -1;
      }
    }
  }
  closedir(listing);
  return 0;
}

static int RemoveUnlocked(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  struct flock request = WholeFile(F_WRLCK);
  int removed = 0;
  if (fcntl(fd, F_OFD_SETLK, &request) == 0) {
    struct stat held;
    struct stat named;
    struct stat info;
    if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev && stat(path, &info) == 0 && IsRegular(path) &&
        lstat(path, &info) == 0) {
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
  struct stat info;
  (void)stat(root, &info);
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
