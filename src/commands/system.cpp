#include "commands/system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <utility>

#include "commands/reaper.hpp"
#include "commands/running_command.hpp"
#include "system/proc.hpp"
#include "text/unicode.hpp"

extern char** environ;

namespace tarnwick {

namespace {

// Closes its descriptor on every path out of run_child.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return 0;
}

// File actions with their destroy call tied to scope.
class FileActions {
 public:
  FileActions() = default;
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { reset(); }

  // A child with standard input from /dev/null, output and errors to
  // `out_fd` and `err_fd`, no other descriptor of the server's, in `cwd`
  // when given; an errno value when they cannot be made.
  int make(const std::optional<std::string>& cwd, int out_fd, int err_fd) {
    reset();
    if (int e = posix_spawn_file_actions_init(&actions_)) return e;
    made_ = true;
    // chdir first so that a relative directory is taken from the server's.
    if (cwd) {
      if (int e = posix_spawn_file_actions_addchdir_np(&actions_, cwd->c_str())) return fail(e);
    }
    if (int e = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return fail(e);
    if (int e = posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO)) return fail(e);
    if (int e = posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO)) return fail(e);
    // Nothing of the server's (the database, the protocol pipes' duplicates)
    // leaks into the child, close-on-exec or not.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) return fail(e);
    out_fd_ = out_fd;
    err_fd_ = err_fd;
    return 0;
  }
  [[nodiscard]] bool made_for(int out_fd, int err_fd) const { return made_ && out_fd_ == out_fd && err_fd_ == err_fd; }
  [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  int fail(int error) {
    reset();
    return error;
  }
  void reset() {
    if (made_) posix_spawn_file_actions_destroy(&actions_);
    made_ = false;
  }

  posix_spawn_file_actions_t actions_;
  bool made_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// The attributes every child starts with. The server ignores SIGPIPE; a
// pipeline in the command must see the defaults a terminal would give it.
struct ChildAttributes {
  ChildAttributes() {
    if ((error = posix_spawnattr_init(&attr)) != 0) return;
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    if ((error = posix_spawnattr_setsigdefault(&attr, &all)) != 0) return;
    if ((error = posix_spawnattr_setsigmask(&attr, &none)) != 0) return;
    error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ChildAttributes(const ChildAttributes&) = delete;
  ChildAttributes& operator=(const ChildAttributes&) = delete;

  posix_spawnattr_t attr;
  int error;
};

// The file actions of a child in the server's own directory, kept from one
// spawn to the next while its pipes get the same descriptors, as they do
// once the server's own have settled: the C library asks the descriptor
// limit with a system call for every descriptor an action names.
FileActions& shared_file_actions() {
  static FileActions actions;
  return actions;
}

// Reads both pipes until both reach end of file, whichever the child fills,
// and reaps the server's other children as they exit meanwhile. ENOMEM when
// the output outgrows the memory the server may take; EINTR when a signal is
// ending the server.
int drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[4] = {{out_fd, POLLIN, 0},
                   {err_fd, POLLIN, 0},
                   {RunningCommand::stop_fd(), POLLIN, 0},
                   {child_exit_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (RunningCommand::stopping()) return EINTR;
    if (::poll(fds, 4, reaping_owed() ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The output first: reaping gives way to it, a batch at a time.
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        try {
          sinks[k]->append(buffer, static_cast<std::size_t>(got));
        } catch (const std::bad_alloc&) {
          return ENOMEM;
        }
      } else if (got == 0) {
        fds[k].fd = -1;
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
    if (fds[3].revents != 0 || reaping_owed()) reap_children();
  }
  return 0;
}

// ASCII digits with one optional leading '+', within T's range.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  T value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Columns at runs of Unicode white space. REQUIRES: valid UTF-8.
std::vector<std::string_view> split_columns(std::string_view line) {
  std::vector<std::string_view> columns;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t here = pos;
    const char32_t c = text::next_code_point(line, pos);
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) columns.push_back(line.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) columns.push_back(line.substr(start));
  return columns;
}

std::optional<ActivePort> parse_lsof_line(std::string_view line) {
  const std::vector<std::string_view> columns = split_columns(line);
  if (columns.size() < 9) return std::nullopt;
  const auto pid = parse_unsigned<std::uint32_t>(columns[1]);
  if (!pid) return std::nullopt;
  const std::string_view name = columns[8];
  const std::size_t colon = name.rfind(':');
  const auto port = parse_unsigned<std::uint16_t>(colon == std::string_view::npos ? name : name.substr(colon + 1));
  if (!port) return std::nullopt;
  return ActivePort{*port, std::string(columns[4]), std::string(name), "LISTENING", *pid, std::string(columns[0])};
}

// Whether the process directory lists this PID: the table a kill may act on.
std::expected<bool, std::string> process_table_lists(std::uint32_t pid) {
  // Thread ids answer a direct lookup under /proc but are not listed.
  bool found = false;
  if (!for_each_process([&](pid_t listed) { found = found || static_cast<std::uint32_t>(listed) == pid; }))
    return std::unexpected("Failed to read the process table: " + os_error_text(errno));
  return found;
}

}  // namespace

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The only place the server starts a process. That is what makes the
// reaping of adopted processes sound: it waits for any child (waitpid(-1))
// and hands only the running command's shell's status on, so a child
// started anywhere else would lose its status to it.
std::expected<ChildResult, std::string> run_child(const std::vector<std::string>& argv,
                                                  const std::optional<std::string>& cwd, bool search_path) {
  // Until it goes, an ending signal waits for the command to be ended.
  RunningCommand command;
  Pipe out, err;
  if (int e = make_pipe(out)) return std::unexpected(os_error_text(e));
  if (int e = make_pipe(err)) return std::unexpected(os_error_text(e));
  command.note_earlier_children();

  {
    static const ChildAttributes attributes;
    if (attributes.error != 0) return std::unexpected(os_error_text(attributes.error));
    FileActions own;
    FileActions& actions = cwd ? own : shared_file_actions();
    if (!actions.made_for(out.write.get(), err.write.get()) || cwd) {
      if (int e = actions.make(cwd, out.write.get(), err.write.get())) return std::unexpected(os_error_text(e));
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int e = command.start([&](pid_t& pid) {
      return search_path ? posix_spawnp(&pid, args[0], actions.get(), &attributes.attr, args.data(), environ)
                         : posix_spawn(&pid, args[0], actions.get(), &attributes.attr, args.data(), environ);
    });
    if (e != 0) return std::unexpected(os_error_text(e));
  }
  // Only the child may hold the write ends, or the reads never end.
  out.write.reset();
  err.write.reset();

  ChildResult result;
  const int read_error = drain(out.read.get(), err.read.get(), result.stdout_bytes, result.stderr_bytes);
  out.read.reset();
  err.read.reset();
  if (RunningCommand::stopping()) command.end_with_the_server();
  if (read_error != 0) {
    // Its output cannot be delivered, so the command must not run on unseen;
    // the child is still reaped, so that no zombie is left behind. The
    // output is dropped first: the error's text is built after, and a read
    // that failed for want of memory left that memory in the output.
    result = {};
    command.end();
  }
  const int wait_error = command.wait();
  if (read_error != 0) return std::unexpected(os_error_text(read_error));
  if (wait_error != 0) return std::unexpected(os_error_text(wait_error));
  const int status = command.shell_status();
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<ActivePort> parse_lsof_output(std::string_view text) {
  std::vector<ActivePort> ports;
  const std::vector<std::string_view> lines = text::split_lines(text);
  // The first line is the column header. A "\r" that ends the last line is
  // white space, which the columns are split at anyway.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto port = parse_lsof_line(lines[i])) ports.push_back(std::move(*port));
  }
  // Ordered by port, listeners of one port in printed order. A sort on the
  // key (port, printed position) gives what a stable sort by port would,
  // without std::stable_sort's deprecated temporary buffer.
  std::vector<std::pair<std::uint16_t, std::size_t>> order;
  order.reserve(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) order.emplace_back(ports[i].port, i);
  std::sort(order.begin(), order.end());
  std::vector<ActivePort> sorted;
  sorted.reserve(ports.size());
  for (const auto& [port, at] : order) sorted.push_back(std::move(ports[at]));
  ports = std::move(sorted);
  ports.erase(std::unique(ports.begin(), ports.end(),
                          [](const ActivePort& a, const ActivePort& b) { return a.port == b.port && a.pid == b.pid; }),
              ports.end());
  return ports;
}

std::expected<std::vector<ActivePort>, std::string> get_active_ports() {
  auto run = run_child({"lsof", "-i", "-P", "-n", "-sTCP:LISTEN"}, std::nullopt, true);
  if (!run) return std::unexpected(std::move(run.error()));
  return parse_lsof_output(text::decode_lossy(run->stdout_bytes));
}

std::expected<void, std::string> kill_process(std::uint32_t pid) {
  const std::string not_found = "No process found with PID " + std::to_string(pid);
  // 0 and values above the pid_t range address process groups or every
  // process; the table never lists them.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    return std::unexpected(not_found);
  if (static_cast<pid_t>(pid) == ::getpid())
    return std::unexpected("Refusing to kill the MCP server's own process (pid " + std::to_string(pid) + ")");
  // Held before the table is read, so that the signal goes to the process
  // the table listed and never to one that took its PID since.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  const int open_error = errno;
  const Fd held(process);
  auto listed = process_table_lists(pid);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) return std::unexpected(not_found);
  const bool sent = process >= 0 ? ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0) == 0
                                 : open_error == ENOSYS && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
  if (!sent) {
    const int err = process >= 0 || open_error == ENOSYS ? errno : open_error;
    return std::unexpected("Failed to kill process " + std::to_string(pid) + ": " + os_error_text(err));
  }
  return {};
}

}  // namespace tarnwick
