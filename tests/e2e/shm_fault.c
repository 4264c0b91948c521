/* shm_fault: an LD_PRELOAD library that makes the set-up of a WAL database's
 * shared-memory file fail as an I/O error does: the first ftruncate() of a
 * "-shm" file fails with EIO, and so does the next attempt to open a "-shm"
 * file for writing. Everything after that passes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int truncate_failed = 0;
static int open_failed = 0;

static int is_shm_path(const char* path) {
  const size_t n = strlen(path);
  return n >= 4 && strcmp(path + n - 4, "-shm") == 0;
}

static int is_shm_fd(int fd) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = readlink(link, path, sizeof path - 1);
  if (got <= 0) return 0;
  path[got] = '\0';
  return is_shm_path(path);
}

__attribute__((constructor)) static void leave_commands_alone(void) { unsetenv("LD_PRELOAD"); }

static int fail_truncate(int fd) {
  if (truncate_failed || !is_shm_fd(fd)) return 0;
  truncate_failed = 1;
  errno = EIO;
  return 1;
}

static int fail_open(const char* path, int flags) {
  if (!truncate_failed || open_failed || (flags & O_ACCMODE) == O_RDONLY || !is_shm_path(path)) return 0;
  open_failed = 1;
  errno = EIO;
  return 1;
}

typedef int (*truncate_fn)(int, off_t);
typedef int (*open_fn)(const char*, int, ...);

static int truncate_via(truncate_fn* next, const char* symbol, int fd, off_t length) {
  if (!*next) *next = (truncate_fn)dlsym(RTLD_NEXT, symbol);
  return fail_truncate(fd) ? -1 : (*next)(fd, length);
}

static int open_via(open_fn* next, const char* symbol, const char* path, int flags, mode_t mode) {
  if (!*next) *next = (open_fn)dlsym(RTLD_NEXT, symbol);
  return fail_open(path, flags) ? -1 : (*next)(path, flags, mode);
}

__attribute__((visibility("default"))) int ftruncate(int fd, off_t length) {
  static truncate_fn next;
  return truncate_via(&next, "ftruncate", fd, length);
}

__attribute__((visibility("default"))) int ftruncate64(int fd, off_t length) {
  static truncate_fn next;
  return truncate_via(&next, "ftruncate64", fd, length);
}

/* The mode argument is there only when the flags ask for it. */
#define MODE_OF(flags) \
  ({ \
    mode_t mode_ = 0; \
    if ((flags) & (O_CREAT | O_TMPFILE)) { \
      va_list args_; \
      va_start(args_, flags); \
      mode_ = (mode_t)va_arg(args_, int); \
      va_end(args_); \
    } \
    mode_; \
  })

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  static open_fn next;
  return open_via(&next, "open", path, flags, MODE_OF(flags));
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  static open_fn next;
  return open_via(&next, "open64", path, flags, MODE_OF(flags));
}
