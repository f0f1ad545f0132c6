// The program's file services: a file that is not a regular one never
// blocks or is read, and a replaced file is never seen half written.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "pc/machine.h"
#include "pc/platform.h"

namespace pc {

namespace {

int kind_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : kNotAFile; }

// The folder part of `path` ("." when it has none) into dir.
void folder_of(const char* path, char* dir, size_t size) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(dir, size, ".");
  } else if (slash == path) {
    std::snprintf(dir, size, "/");
  } else {
    std::snprintf(dir, size, "%.*s", int(slash - path), path);
  }
}

// Follows symbolic links from `name` to the file they end at, which may
// not exist yet. 0 or a failure.
int resolve(const char* name, char* path, size_t size) {
  if (std::snprintf(path, size, "%s", name) >= int(size)) return ENAMETOOLONG;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    if (hops == 40) return ELOOP;
    char target[PATH_MAX];
    ssize_t k = readlink(path, target, sizeof target - 1);
    if (k < 0) return errno;
    target[k] = 0;
    char dir[PATH_MAX];
    folder_of(path, dir, sizeof dir);
    int n = target[0] == '/' ? std::snprintf(path, size, "%s", target)
                             : std::snprintf(path, size, "%s/%s", dir, target);
    if (n >= int(size)) return ENAMETOOLONG;
  }
}

int write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return ENOSPC;
    p += w;
    n -= size_t(w);
  }
  return 0;
}

}  // namespace

FILE* fopen_file(const char* name, int* err) {
  machine().poll();
  // Looked at before it is opened: opening a device can do things.
  struct stat st;
  if (stat(name, &st) != 0) {
    *err = errno;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = kind_error(st.st_mode);
    return nullptr;
  }
  // It may have been swapped since: opened without waiting, and looked at again.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = kind_error(st.st_mode);
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* fp = fdopen(fd, "r");
  if (fp == nullptr) {
    *err = errno;
    close(fd);
  }
  return fp;
}

int replace_file(const char* name, const void* data, size_t n) {
  machine().poll();
  char path[PATH_MAX];
  if (int e = resolve(name, path, sizeof path)) return e;

  // What the owner of an existing file allowed still holds: the rename
  // would otherwise replace a file the caller could neither read nor write.
  struct stat st;
  bool exists = stat(path, &st) == 0;
  if (!exists && errno != ENOENT) return errno;
  if (exists && !S_ISREG(st.st_mode)) return kind_error(st.st_mode);
  if (exists && faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) != 0) return errno;

  char dir[PATH_MAX], tmp[PATH_MAX];
  folder_of(path, dir, sizeof dir);
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0; ++attempt) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (std::snprintf(tmp, sizeof tmp, "%s/.%s.%d-%lx", dir, base, int(getpid()),
                      (unsigned long)(ts.tv_nsec) ^ attempt) >= int(sizeof tmp))
      return ENAMETOOLONG;
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return errno;
  }
  if (exists) {
    fchmod(fd, st.st_mode & 07777);
    if (st.st_uid != geteuid() || st.st_gid != getegid()) (void)!fchown(fd, st.st_uid, st.st_gid);
  }
  int e = write_all(fd, static_cast<const unsigned char*>(data), n);
  if (e == 0 && fsync(fd) != 0) e = errno;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && rename(tmp, path) != 0) e = errno;
  if (e != 0) {
    unlink(tmp);
    return e;
  }
  // The rename itself on disk.
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

bool find_nocase(const char* name, char* out, size_t size) {
  machine().poll();
  struct stat st;
  if (lstat(name, &st) == 0 || errno != ENOENT) return false;
  DIR* d = opendir(".");
  if (d == nullptr) return false;
  int found = 0;
  char first[NAME_MAX + 1];
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name) != 0) continue;
    if (++found == 1) std::snprintf(first, sizeof first, "%s", e->d_name);
  }
  closedir(d);
  if (found != 1 || std::strlen(first) >= size) return false;
  std::memcpy(out, first, std::strlen(first) + 1);
  return true;
}

const char* file_error(int err) {
  switch (err) {
    case kNotAFile: return "not a regular file";
    case EISDIR: return "a folder in its place";
    case EACCES:
    case EPERM: return "no permission";
    case EROFS: return "read-only disk";
    case ENOSPC:
    case EDQUOT: return "disk full";
    case EFBIG: return "file too large";
    case ELOOP: return "symbolic link loop";
    case ENAMETOOLONG: return "name too long";
    case ENOTDIR: return "bad folder in its path";
    case EIO: return "disk error";
    case EMFILE:
    case ENFILE: return "too many files open";
    case ENOENT: return "file missing";
    default: return std::strerror(err);
  }
}

}  // namespace pc
