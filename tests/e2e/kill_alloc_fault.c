/* kill_alloc_fault: an LD_PRELOAD library that makes every heap allocation
 * of the server fail from the first SIGKILL it sends on, whether through
 * kill(), glibc's pidfd_send_signal() or syscall(SYS_pidfd_send_signal, ...):
 * memory runs out just as a stop starts to kill. Before that everything
 * passes through unchanged.
 *
 * Its constructor removes LD_PRELOAD from the environment, so the commands
 * the server starts run without it.
 *
 * Allocations go to glibc's own allocator through its __libc_* entry points;
 * free() is not wrapped: every block comes from glibc. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

#define EXPORT __attribute__((visibility("default")))

static int failing;

static int (*real_kill)(pid_t, int);
static long (*real_syscall)(long, ...);
static int (*real_pidfd_send_signal)(int, int, siginfo_t*, unsigned int);

static void on_signal(int sig) {
  if (sig == SIGKILL) __atomic_store_n(&failing, 1, __ATOMIC_RELEASE);
}

static int fails(void) {
  if (!__atomic_load_n(&failing, __ATOMIC_ACQUIRE)) return 0;
  errno = ENOMEM;
  return 1;
}

EXPORT void* malloc(size_t size) { return fails() ? NULL : __libc_malloc(size); }

EXPORT void* calloc(size_t count, size_t size) { return fails() ? NULL : __libc_calloc(count, size); }

EXPORT void* realloc(void* block, size_t size) {
  /* realloc(block, 0) frees: nothing is allocated. */
  if ((block == NULL || size != 0) && fails()) return NULL;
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

EXPORT void* memalign(size_t alignment, size_t size) { return fails() ? NULL : __libc_memalign(alignment, size); }

EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return NULL;
  }
  return memalign(alignment, size);
}

EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (fails()) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (block == NULL) return ENOMEM;
  *out = block;
  return 0;
}

EXPORT void* valloc(size_t size) { return fails() ? NULL : __libc_valloc(size); }

EXPORT void* pvalloc(size_t size) { return fails() ? NULL : __libc_pvalloc(size); }

EXPORT int kill(pid_t pid, int sig) {
  on_signal(sig);
  return real_kill(pid, sig);
}

EXPORT int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned int flags) {
  on_signal(sig);
  if (real_pidfd_send_signal != NULL) return real_pidfd_send_signal(pidfd, sig, info, flags);
  return (int)real_syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags);
}

/* A system call takes at most six arguments, passed in registers: reading
 * six whatever the call passed is what the C library's own syscall() does. */
EXPORT long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long args[6];
  for (int i = 0; i < 6; ++i) args[i] = va_arg(list, long);
  va_end(list);
  if (number == SYS_pidfd_send_signal) on_signal((int)args[1]);
  return real_syscall(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

__attribute__((constructor)) static void start(void) {
  real_kill = (int (*)(pid_t, int))dlsym(RTLD_NEXT, "kill");
  real_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  real_pidfd_send_signal = (int (*)(int, int, siginfo_t*, unsigned int))dlsym(RTLD_NEXT, "pidfd_send_signal");
  unsetenv("LD_PRELOAD");
}
