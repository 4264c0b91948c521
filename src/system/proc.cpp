#include "system/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tarnwick {

namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) noexcept : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Calls `on_pid` for each number of a list such as "12 345 " read from `fd`.
// A read gives at most a page of a children list, and each read after the
// first walks the list from its head to where the last one stopped: so a
// page at a time, or a list of thousands costs a walk of thousands for each
// few dozen read.
bool read_pids(int fd, detail::OnPid on_pid, void* context) {
  char buffer[4096];
  pid_t pid = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
        in_number = true;
      } else if (in_number) {
        if (!on_pid(context, pid)) return true;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) on_pid(context, pid);
  return true;
}

// Calls `on_pid` for each entry of the directory `dir` that names a PID,
// reading the entries into the stack rather than through opendir's buffer.
bool read_pid_entries(int dir, detail::OnPid on_pid, void* context) {
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // The kernel's records are laid out as the C library's dirent64.
    for (long at = 0; at < got;) {
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + offsetof(dirent64, d_reclen), sizeof length);
      const std::optional<pid_t> pid = detail::pid_named(buffer + at + offsetof(dirent64, d_name));
      if (pid && !on_pid(context, *pid)) return true;
      at += length;
    }
  }
}

// "PID (COMM) STATE PPID ...": COMM may hold anything, ")" included. The
// user and system times are the 14th and 15th fields, the threads the 20th,
// the start time the 22nd: the 20th after COMM.
std::optional<ProcessStat> read_stat(int dir, const char* path) {
  const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char stat[1024];
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view text(stat, static_cast<std::size_t>(got));
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view fields = text.substr(close + 1);
  ProcessStat found;
  for (int field = 3; field <= 22; ++field) {
    const std::size_t begin = fields.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    fields.remove_prefix(begin);
    const std::size_t end = std::min(fields.find(' '), fields.size());
    const char* first = fields.data();
    if (field == 3) found.state = first[0];
    if (field == 4) std::from_chars(first, first + end, found.parent);
    if (field == 14) std::from_chars(first, first + end, found.utime);
    if (field == 15) std::from_chars(first, first + end, found.stime);
    if (field == 20) std::from_chars(first, first + end, found.threads);
    if (field == 22) std::from_chars(first, first + end, found.start);
    fields.remove_prefix(end);
  }
  return found;
}

// Reads the children list of one thread: false when it cannot be read; a
// thread that has ended has none.
bool read_children_of_thread(int dir, const char* prefix, pid_t thread, detail::OnPid on_child, void* context) {
  char path[64];
  std::snprintf(path, sizeof path, "%stask/%d/children", prefix, static_cast<int>(thread));
  const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH;
  const FdCloser closer(fd);
  return read_pids(fd, on_child, context);
}

// The children of the process whose directory is `prefix` (below `dir`):
// each thread lists the children it started, so all of them are read.
bool read_children(int dir, const char* prefix, pid_t parent, detail::OnPid on_child, void* context, long threads) {
  if (threads == 1) return read_children_of_thread(dir, prefix, parent, on_child, context);
  char path[64];
  std::snprintf(path, sizeof path, "%stask", prefix);
  const int tasks = ::openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return errno == ENOENT || errno == ESRCH;
  const FdCloser closer(tasks);
  struct Context {
    int dir;
    const char* prefix;
    detail::OnPid on_child;
    void* context;
    bool read;
    bool go_on;
  } each{dir, prefix, on_child, context, true, true};
  // What the children of each thread are given to, noting a stop.
  static constexpr detail::OnPid kOnChildOfThread = [](void* c, pid_t child) {
    auto& e = *static_cast<Context*>(c);
    return e.go_on = e.on_child(e.context, child);
  };
  const bool listed = read_pid_entries(
      tasks,
      [](void* c, pid_t task) {
        auto& e = *static_cast<Context*>(c);
        e.read = read_children_of_thread(e.dir, e.prefix, task, kOnChildOfThread, &e) && e.read;
        return e.go_on;
      },
      &each);
  return listed && each.read;
}

}  // namespace

std::optional<pid_t> detail::pid_named(std::string_view name) noexcept {
  pid_t pid = 0;
  if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

std::optional<ProcessStat> stat_of(pid_t pid) noexcept {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return read_stat(AT_FDCWD, path);
}

ChildrenSource best_children_source() noexcept {
  // The lists come with a kernel option; the server's own main thread has
  // one wherever they exist.
  static const ChildrenSource source = [] {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(::getpid()),
                  static_cast<int>(::getpid()));
    return ::access(path, R_OK) == 0 ? ChildrenSource::kChildrenFiles : ChildrenSource::kProcessTable;
  }();
  return source;
}

bool detail::for_each_process(OnPid on_process, void* context) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  const FdCloser closer(proc);
  return read_pid_entries(proc, on_process, context);
}

bool detail::for_each_child(pid_t parent, ChildrenSource source, OnPid on_child, void* context, long threads) {
  if (source == ChildrenSource::kProcessTable) {
    struct Context {
      pid_t parent;
      OnPid on_child;
      void* context;
    } each{parent, on_child, context};
    return for_each_process(
        [](void* c, pid_t pid) {
          const auto& e = *static_cast<Context*>(c);
          const auto stat = stat_of(pid);
          return !stat || stat->parent != e.parent || e.on_child(e.context, pid);
        },
        &each);
  }
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "/proc/%d/", static_cast<int>(parent));
  return read_children(AT_FDCWD, prefix, parent, on_child, context, threads);
}

bool detail::for_each_pinned_child(int dir, pid_t parent, OnPid on_child, void* context, long threads) {
  return dir >= 0 && read_children(dir, "", parent, on_child, context, threads);
}

PinnedProcess::PinnedProcess(pid_t pid) noexcept : pid_(pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  dir_ = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

PinnedProcess::~PinnedProcess() {
  if (dir_ >= 0) ::close(dir_);
}

PinnedProcess& PinnedProcess::operator=(PinnedProcess&& other) noexcept {
  if (this != &other) {
    if (dir_ >= 0) ::close(dir_);
    pid_ = other.pid_;
    dir_ = other.dir_;
    other.dir_ = -1;
  }
  return *this;
}

std::optional<ProcessStat> PinnedProcess::stat() const noexcept {
  if (dir_ < 0) return std::nullopt;
  return read_stat(dir_, "stat");
}

bool PinnedProcess::signal(int sig) const noexcept {
  if (dir_ < 0) {
    errno = EBADF;
    return false;
  }
  if (::syscall(SYS_pidfd_send_signal, dir_, sig, nullptr, 0) == 0) return true;
  return errno == ENOSYS && ::kill(pid_, sig) == 0;
}

bool PinnedProcess::unreaped() const noexcept {
  // The kernel finds the process before it checks the right to signal it:
  // EPERM comes from a process that is there.
  return signal(0) || errno == EPERM;
}

}  // namespace tarnwick
