/* stop_helper: the processes that the stop tests run as commands, or beside
 * the server, where the shell cannot give the timing or the caps they need.
 * Every process it starts ends by itself within a bounded time, and no mode
 * starts more than its arguments allow.
 *
 *   churn CHILDREN PIDFILE
 *     Ignores SIGCHLD, so that the kernel reaps its children the moment they
 *     die and their PIDs are free at once; starts CHILDREN children that
 *     sleep, then maps a file many times over, so that its own exit, which
 *     tears those mappings down before it hands its children on, lasts some
 *     milliseconds after a SIGKILL. Writes the children's PIDs to PIDFILE,
 *     one a line, once all is set.
 *   take PIDFILE OUTFILE SECONDS
 *     For SECONDS, takes each PID of PIDFILE that is free: sets the
 *     namespace's last PID to the one before, forks, and keeps the child that
 *     got it (a holder), which starts a child of its own at once. Appends
 *     "holder PID" for each holder and "child HOLDER PID" for each holder's
 *     child to OUTFILE. Needs /proc/sys/kernel/ns_last_pid.
 *   pool SUCCESSORS PERIOD_MS CAP SECONDS
 *     A pool whose every member sleeps PERIOD_MS, forks its successors and
 *     exits: one each (SUCCESSORS 1), or two each while fewer than CAP
 *     members are alive and one each from then on (SUCCESSORS 2). The members
 *     count themselves in memory they share, so that the cap holds however
 *     late a member runs. It ends SECONDS after it started.
 *   orphans WORKERS PERIOD_MS LIFETIME_S COUNT
 *     WORKERS processes, each leaving an orphan that sleeps LIFETIME_S every
 *     PERIOD_MS, COUNT orphans in all; then each sleeps as long itself.
 *   zleader SECONDS PIDFILE
 *     Starts a thread and a child that each live SECONDS, writes its own PID
 *     and the child's to PIDFILE, and ends its main thread: /proc then shows
 *     it as a zombie ('Z') while its other thread runs on.
 *   chain LENGTH SECONDS PIDFILE
 *     LENGTH processes, each the child of the one before; the last writes
 *     its PID to PIDFILE and sleeps SECONDS, each other waits for its child.
 *   suid SECONDS PIDFILE
 *     Run setuid root, makes itself root in full (real user too), so that
 *     its user may not signal it; run as a plain program, stays its user.
 *     Starts a child that is its user's, writes its own PID and the child's
 *     to PIDFILE, and each lives SECONDS. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* How long any process of this helper lives at most, unless told less. */
enum { kLongest = 120 };

static long number(const char* text) {
  char* end = NULL;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) {
    fprintf(stderr, "stop_helper: not a number: %s\n", text);
    exit(2);
  }
  return value;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static void write_all(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, text, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text += put;
    size -= (size_t)put;
  }
}

static int churn(long children, const char* pidfile) {
  signal(SIGCHLD, SIG_IGN);
  char* list = malloc((size_t)children * 16 + 1);
  if (list == NULL) return 1;
  size_t used = 0;
  for (long i = 0; i < children; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      sleep(kLongest);
      _exit(0);
    }
    if (pid < 0) return 1;
    used += (size_t)sprintf(list + used, "%d\n", (int)pid);
  }
  /* After the forks, which then copy none of it: 64 MiB of memory mapped 16
   * times over, a quarter of a million page-table entries for the exit to
   * take down before it hands the children on. */
  const size_t size = (size_t)64 << 20;
  const int memory = memfd_create("churn", MFD_CLOEXEC);
  if (memory < 0 || ftruncate(memory, (off_t)size) != 0) return 1;
  for (int i = 0; i < 16; ++i) {
    if (mmap(NULL, size, PROT_READ, MAP_SHARED | MAP_POPULATE, memory, 0) == MAP_FAILED) return 1;
  }
  char partial[4096];
  snprintf(partial, sizeof partial, "%s.partial", pidfile);
  const int out = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  write_all(out, list, used);
  close(out);
  if (rename(partial, pidfile) != 0) return 1;
  sleep(kLongest);
  return 0;
}

static int take(const char* pidfile, const char* outfile, long seconds) {
  FILE* in = fopen(pidfile, "r");
  if (in == NULL) return 1;
  pid_t wanted[4096];
  int taken[4096] = {0};
  size_t count = 0;
  for (int pid; count < sizeof wanted / sizeof wanted[0] && fscanf(in, "%d", &pid) == 1;) wanted[count++] = pid;
  fclose(in);
  const int last_pid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  const int out = open(outfile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (last_pid < 0 || out < 0) return 1;
  const double until = now() + (double)seconds;
  while (now() < until) {
    for (size_t i = 0; i < count; ++i) {
      if (taken[i] || kill(wanted[i], 0) == 0 || errno != ESRCH) continue;
      char before[24];
      const int length = snprintf(before, sizeof before, "%d", (int)wanted[i] - 1);
      if (pwrite(last_pid, before, (size_t)length, 0) != length) continue;
      const pid_t pid = fork();
      if (pid == 0) {
        if (getpid() != wanted[i]) _exit(0);
        const pid_t child = fork();
        if (child == 0) {
          sleep(kLongest);
          _exit(0);
        }
        char line[48];
        const int n = snprintf(line, sizeof line, "child %d %d\n", (int)getpid(), (int)child);
        write_all(out, line, (size_t)n);
        sleep(kLongest);
        _exit(0);
      }
      if (pid == wanted[i]) {
        taken[i] = 1;
        char line[32];
        const int n = snprintf(line, sizeof line, "holder %d\n", (int)pid);
        write_all(out, line, (size_t)n);
      } else if (pid > 0) {
        waitpid(pid, NULL, 0);
      }
    }
  }
  sleep(kLongest);
  return 0;
}

/* Counts one more member in `alive`, unless `cap` are alive already. */
static int take_a_place(long* alive, long cap) {
  long seen = __atomic_load_n(alive, __ATOMIC_RELAXED);
  while (seen < cap) {
    if (__atomic_compare_exchange_n(alive, &seen, seen + 1, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return 1;
  }
  return 0;
}

static int pool(long successors, long period_ms, long cap, long seconds) {
  const double until = now() + (double)seconds;
  /* How many members are alive, shared by them all. */
  long* alive = mmap(NULL, sizeof *alive, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (alive == MAP_FAILED) return 1;
  *alive = 1;
  for (;;) {
    pause_ms(period_ms);
    if (now() > until) break;
    /* The first successor takes this member's place in the count. */
    const pid_t first = fork();
    if (first == 0) continue;
    if (first < 0) break;
    if (successors == 2 && take_a_place(alive, cap)) {
      const pid_t second = fork();
      if (second == 0) continue;
      if (second < 0) __atomic_sub_fetch(alive, 1, __ATOMIC_RELAXED);
    }
    _exit(0);
  }
  __atomic_sub_fetch(alive, 1, __ATOMIC_RELAXED);
  _exit(0);
}

static int orphans(long workers, long period_ms, long lifetime_s, long count) {
  for (long w = 0; w < workers; ++w) {
    if (fork() != 0) continue;
    /* The parents of the orphans are reaped by the kernel, as they exit. */
    signal(SIGCHLD, SIG_IGN);
    for (long made = w; made < count; made += workers) {
      if (fork() == 0) {
        if (fork() == 0) {
          sleep((unsigned)lifetime_s);
          _exit(0);
        }
        _exit(0);
      }
      pause_ms(period_ms);
    }
    sleep((unsigned)lifetime_s);
    _exit(0);
  }
  sleep((unsigned)lifetime_s + (unsigned)(count * period_ms / workers / 1000));
  return 0;
}

/* Writes `text` to `pidfile` whole: a reader sees all of it or nothing. */
static int publish(const char* pidfile, const char* text) {
  char partial[4096];
  snprintf(partial, sizeof partial, "%s.partial", pidfile);
  const int out = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  write_all(out, text, strlen(text));
  close(out);
  return rename(partial, pidfile);
}

static void* sleep_for(void* seconds) {
  sleep((unsigned)(long)seconds);
  return NULL;
}

static int zleader(long seconds, const char* pidfile) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, sleep_for, (void*)seconds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    sleep((unsigned)seconds);
    _exit(0);
  }
  if (child < 0) return 1;
  char pids[48];
  snprintf(pids, sizeof pids, "%d %d\n", (int)getpid(), (int)child);
  if (publish(pidfile, pids) != 0) return 1;
  /* The process ends with its thread, within SECONDS. */
  pthread_exit(NULL);
}

static int chain(long length, long seconds, const char* pidfile) {
  for (long made = 1; made < length; ++made) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
  }
  char pid[24];
  snprintf(pid, sizeof pid, "%d\n", (int)getpid());
  if (publish(pidfile, pid) != 0) return 1;
  sleep((unsigned)seconds);
  return 0;
}

static int suid(long seconds, const char* pidfile) {
  const uid_t user = getuid();
  const gid_t group = getgid();
  /* Without the setuid bit this fails, and the processes are the same. */
  if (setuid(0) != 0 && errno != EPERM) return 1;
  /* The PIDs are written once the child is its user's. */
  int become[2];
  if (pipe(become) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0) _exit(1);
    close(become[1]);
    sleep((unsigned)seconds);
    _exit(0);
  }
  if (child < 0) return 1;
  close(become[1]);
  char done;
  if (read(become[0], &done, 1) != 0) return 1;
  close(become[0]);
  char pids[48];
  snprintf(pids, sizeof pids, "%d %d\n", (int)getpid(), (int)child);
  if (publish(pidfile, pids) != 0) return 1;
  sleep((unsigned)seconds);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "churn") == 0) return churn(number(argv[2]), argv[3]);
  if (argc == 5 && strcmp(argv[1], "take") == 0) return take(argv[2], argv[3], number(argv[4]));
  if (argc == 6 && strcmp(argv[1], "pool") == 0)
    return pool(number(argv[2]), number(argv[3]), number(argv[4]), number(argv[5]));
  if (argc == 6 && strcmp(argv[1], "orphans") == 0)
    return orphans(number(argv[2]), number(argv[3]), number(argv[4]), number(argv[5]));
  if (argc == 4 && strcmp(argv[1], "zleader") == 0) return zleader(number(argv[2]), argv[3]);
  if (argc == 5 && strcmp(argv[1], "chain") == 0) return chain(number(argv[2]), number(argv[3]), argv[4]);
  if (argc == 4 && strcmp(argv[1], "suid") == 0) return suid(number(argv[2]), argv[3]);
  fprintf(stderr, "usage: stop_helper churn|take|pool|orphans|zleader|chain|suid ...\n");
  return 2;
}
