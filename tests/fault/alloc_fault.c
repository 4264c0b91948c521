/* alloc_fault: an LD_PRELOAD library that makes chosen heap allocations of
 * the server fail while it serves one request.
 *
 * Counting starts when the TARNWICK_FAULT_READ-th read() of standard input
 * that returns data has returned (the request line arrives in one read), and
 * ends when the server next waits for standard input (poll()) or reads it:
 * the request has been answered and everything it held has gone. TARNWICK_FAULT_LINES (default 1) such
 * windows follow one another, each counted afresh, so that one server meets
 * failures on many lines in a row. Within each window allocation number
 * TARNWICK_FAULT_AT (counted from 1) fails, as chosen by TARNWICK_FAULT_MODE:
 *   single  that allocation only;
 *   burst   that one and the 7 after it;
 *   every   that one and every later one until the first write() to
 *           standard output;
 *   count   none: the window is only counted.
 * The library reports on the file descriptor TARNWICK_FAULT_REPORT_FD, for
 * each window: "fail N" at the first allocation it failed, and "done C F"
 * when the window closes, C allocations counted and F failed. It allocates nothing itself.
 *
 * Its constructor removes LD_PRELOAD and its own variables from the
 * environment, and keeps the report descriptor from being inherited, so the
 * commands the server starts run without it.
 *
 * Allocations go to glibc's own allocator through its __libc_* entry
 * points, which needs no dlsym() and so no care for calloc() while dlsym()
 * itself allocates. free() is not wrapped: every block comes from glibc. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

#define EXPORT __attribute__((visibility("default")))

enum mode { MODE_OFF, MODE_COUNT, MODE_SINGLE, MODE_BURST, MODE_EVERY };
enum { BURST_LENGTH = 8 };

static enum mode mode = MODE_OFF;
static unsigned long fail_at;     /* allocation number to fail, from 1 */
static unsigned long start_read;  /* which data-bearing read opens the first window */
static unsigned long lines = 1;   /* how many windows follow it */
static int report_fd = -1;

/* Window state. Plain statics updated with atomics: the server may use
 * threads, and a count that tears would make a run unrepeatable. */
static unsigned long reads_seen;
static int window_open;
static int answered;  /* a write() to standard output inside the window */
static unsigned long counted;
static unsigned long failed;

static ssize_t raw_write(int fd, const void* data, size_t size) { return syscall(SYS_write, fd, data, size); }

static ssize_t (*real_read)(int, void*, size_t);
static int (*real_poll)(struct pollfd*, nfds_t, int);
static ssize_t (*real_write)(int, const void*, size_t);

static char* put_number(char* out, unsigned long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

static void report(const char* word, unsigned long a, unsigned long b, int with_b) {
  if (report_fd < 0) return;
  char line[80];
  char* p = line;
  for (const char* w = word; *w; ++w) *p++ = *w;
  *p++ = ' ';
  p = put_number(p, a);
  if (with_b) {
    *p++ = ' ';
    p = put_number(p, b);
  }
  *p++ = '\n';
  int saved = errno;
  raw_write(report_fd, line, (size_t)(p - line));
  errno = saved;
}

/* True when this allocation is to fail. */
static int should_fail(void) {
  if (!__atomic_load_n(&window_open, __ATOMIC_ACQUIRE)) return 0;
  const unsigned long n = __atomic_add_fetch(&counted, 1, __ATOMIC_ACQ_REL);
  int fail = 0;
  switch (mode) {
    case MODE_SINGLE:
      fail = n == fail_at;
      break;
    case MODE_BURST:
      fail = n >= fail_at && n < fail_at + BURST_LENGTH;
      break;
    case MODE_EVERY:
      fail = n >= fail_at && !__atomic_load_n(&answered, __ATOMIC_ACQUIRE);
      break;
    default:
      break;
  }
  if (!fail) return 0;
  if (__atomic_fetch_add(&failed, 1, __ATOMIC_ACQ_REL) == 0) report("fail", n, 0, 0);
  errno = ENOMEM;
  return 1;
}

static void close_window(void) {
  if (!__atomic_exchange_n(&window_open, 0, __ATOMIC_ACQ_REL)) return;
  report("done", __atomic_load_n(&counted, __ATOMIC_ACQUIRE), __atomic_load_n(&failed, __ATOMIC_ACQUIRE), 1);
}

static void before_stdin_read(int fd) {
  if (fd == STDIN_FILENO && mode != MODE_OFF) close_window();
}

static void after_stdin_read(int fd, ssize_t got) {
  if (fd != STDIN_FILENO || got <= 0 || mode == MODE_OFF) return;
  const unsigned long n = __atomic_add_fetch(&reads_seen, 1, __ATOMIC_ACQ_REL);
  if (n < start_read || n - start_read >= lines) return;
  __atomic_store_n(&counted, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&failed, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&answered, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&window_open, 1, __ATOMIC_RELEASE);
}

EXPORT void* malloc(size_t size) {
  if (should_fail()) return NULL;
  return __libc_malloc(size);
}

EXPORT void* calloc(size_t count, size_t size) {
  if (should_fail()) return NULL;
  return __libc_calloc(count, size);
}

EXPORT void* realloc(void* block, size_t size) {
  /* realloc(block, 0) frees: nothing is allocated. */
  if ((block == NULL || size != 0) && should_fail()) return NULL;
  return __libc_realloc(block, size);
}

EXPORT void* reallocarray(void* block, size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return NULL;
  }
  return realloc(block, total);
}

EXPORT void* memalign(size_t alignment, size_t size) {
  if (should_fail()) return NULL;
  return __libc_memalign(alignment, size);
}

EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return NULL;
  }
  return memalign(alignment, size);
}

EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (should_fail()) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (block == NULL) return ENOMEM;
  *out = block;
  return 0;
}

EXPORT void* valloc(size_t size) {
  if (should_fail()) return NULL;
  return __libc_valloc(size);
}

EXPORT void* pvalloc(size_t size) {
  if (should_fail()) return NULL;
  return __libc_pvalloc(size);
}

EXPORT ssize_t read(int fd, void* into, size_t size) {
  before_stdin_read(fd);
  const ssize_t got = real_read != NULL ? real_read(fd, into, size) : syscall(SYS_read, fd, into, size);
  after_stdin_read(fd, got);
  return got;
}

EXPORT int poll(struct pollfd* fds, nfds_t count, int timeout) {
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].fd == STDIN_FILENO && (fds[i].events & POLLIN) != 0) before_stdin_read(STDIN_FILENO);
  }
  if (real_poll != NULL) return real_poll(fds, count, timeout);
  errno = ENOSYS;
  return -1;
}

/* What read() becomes when the caller is built with _FORTIFY_SOURCE. */
EXPORT ssize_t __read_chk(int fd, void* into, size_t size, size_t room) {
  if (size > room) abort();
  return read(fd, into, size);
}

EXPORT ssize_t write(int fd, const void* data, size_t size) {
  const ssize_t put = real_write != NULL ? real_write(fd, data, size) : raw_write(fd, data, size);
  if (fd == STDOUT_FILENO && put > 0 && __atomic_load_n(&window_open, __ATOMIC_ACQUIRE))
    __atomic_store_n(&answered, 1, __ATOMIC_RELEASE);
  return put;
}

static unsigned long number_of(const char* text, unsigned long otherwise) {
  if (text == NULL || *text == '\0') return otherwise;
  unsigned long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (unsigned long)(*text - '0');
  return value;
}

__attribute__((constructor)) static void start(void) {
  real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  real_poll = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");

  const char* chosen = getenv("TARNWICK_FAULT_MODE");
  enum mode m = MODE_OFF;
  if (chosen != NULL) {
    if (strcmp(chosen, "count") == 0) m = MODE_COUNT;
    if (strcmp(chosen, "single") == 0) m = MODE_SINGLE;
    if (strcmp(chosen, "burst") == 0) m = MODE_BURST;
    if (strcmp(chosen, "every") == 0) m = MODE_EVERY;
  }
  fail_at = number_of(getenv("TARNWICK_FAULT_AT"), 0);
  start_read = number_of(getenv("TARNWICK_FAULT_READ"), 1);
  lines = number_of(getenv("TARNWICK_FAULT_LINES"), 1);
  const char* fd_text = getenv("TARNWICK_FAULT_REPORT_FD");
  report_fd = fd_text != NULL ? (int)number_of(fd_text, 0) : -1;
  if (report_fd >= 0) fcntl(report_fd, F_SETFD, FD_CLOEXEC);

  unsetenv("LD_PRELOAD");
  unsetenv("TARNWICK_FAULT_MODE");
  unsetenv("TARNWICK_FAULT_AT");
  unsetenv("TARNWICK_FAULT_READ");
  unsetenv("TARNWICK_FAULT_LINES");
  unsetenv("TARNWICK_FAULT_REPORT_FD");
  mode = m;
}
