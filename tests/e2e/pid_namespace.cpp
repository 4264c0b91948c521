#include "pid_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

// The namespaces are made with unshare(2) in a forked child, not by running
// unshare(1): the body is the test's own code, the harness and its
// expectations, which the tool could only reach by starting the test binary
// anew; and each step that fails names itself in the skip.

namespace tarnwick::e2e {
namespace {

// What the namespace tells the test, through a pipe, one record at a time:
// a header, then the file name and the text.
enum class Kind : std::int32_t {
  kFailure,      // an expectation of the body failed
  kSkip,         // the body skipped the test
  kUnavailable,  // no namespace could be had; the text says why
  kDone,         // the body returned, and everything it reported came before
};

struct Header {
  Kind kind;
  std::int32_t line;
  std::uint32_t file_size;
  std::uint32_t text_size;
};

void write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    at += put;
    size -= static_cast<std::size_t>(put);
  }
}

void send(int fd, Kind kind, std::string_view text, std::string_view file = {}, int line = 0) {
  const Header header{kind, line, static_cast<std::uint32_t>(file.size()), static_cast<std::uint32_t>(text.size())};
  write_all(fd, &header, sizeof header);
  write_all(fd, file.data(), file.size());
  write_all(fd, text.data(), text.size());
}

bool read_all(int fd, void* into, std::size_t size) {
  char* at = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

[[noreturn]] void unavailable(int fd, std::string_view what) {
  send(fd, Kind::kUnavailable, std::string(what) + ": " + std::strerror(errno));
  ::_exit(0);
}

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return written;
}

// Ends this process when its parent does, so that a test that is killed
// takes the namespace with it. `parent` is the parent's PID as this process
// sees it: 0 for a parent outside its PID namespace.
void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
}

// Whether this process may set the PID the namespace gives next: writing
// the value it holds changes nothing.
bool can_steer_pids() {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  char last[32];
  const ssize_t got = ::read(fd, last, sizeof last);
  const bool written = got > 0 && ::pwrite(fd, last, static_cast<std::size_t>(got), 0) == got;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return written;
}

// The body, as PID 2: what it reports goes to `fd`.
[[noreturn]] void run_body(int fd, const std::function<void()>& body) {
  {
    testing::TestPartResultArray results;
    {
      const testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      body();
    }
    for (int i = 0; i < results.size(); ++i) {
      const testing::TestPartResult& result = results.GetTestPartResult(i);
      if (result.type() == testing::TestPartResult::kSuccess) continue;
      send(fd, result.skipped() ? Kind::kSkip : Kind::kFailure, result.message(),
           result.file_name() != nullptr ? result.file_name() : "", result.line_number());
    }
    send(fd, Kind::kDone, "");
  }
  // Nothing of the test binary's own end (its exit handlers, the sanitizers'
  // leak check of a copy of the test's heap) runs here.
  ::_exit(0);
}

// The namespace's init: mounts its /proc, starts the body and reaps
// everything that comes to it until the body has ended. Its own end then
// ends every process left in the namespace.
[[noreturn]] void run_init(int fd, const std::function<void()>& body) {
  die_with_parent(0);
  // One session for the namespace: where the scheduler groups processes by
  // session, what the scenario starts shares the processors with the rest of
  // the test run as one.
  ::setsid();
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    unavailable(fd, "cannot mount a /proc of the namespace's own");
  if (!can_steer_pids()) unavailable(fd, "cannot write /proc/sys/kernel/ns_last_pid");
  const pid_t self = ::getpid();
  const pid_t body_pid = ::fork();
  if (body_pid < 0) unavailable(fd, "cannot start the body");
  if (body_pid == 0) {
    die_with_parent(self);
    run_body(fd, body);
  }
  ::close(fd);
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, 0);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0 || reaped == body_pid) ::_exit(0);
  }
}

// Between the test and the namespace: makes the namespaces and starts the
// namespace's init, which its unshare(CLONE_NEWPID) makes PID 1.
[[noreturn]] void run_outer(int fd, pid_t parent, const std::function<void()>& body, NamespaceUser user) {
  die_with_parent(parent);
  if (user == NamespaceUser::kHost) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) unavailable(fd, "unshare(CLONE_NEWNS | CLONE_NEWPID)");
  } else {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) unavailable(fd, "unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID)");
    if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      unavailable(fd, "cannot map the user into its namespace");
  }
  // The /proc mounted below must not reach the host's mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    unavailable(fd, "cannot make the mounts private");
  const pid_t init = ::fork();
  if (init < 0) unavailable(fd, "cannot start the namespace's init");
  if (init == 0) run_init(fd, body);
  ::close(fd);
  int status = 0;
  while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

void in_pid_namespace(WithoutNamespace without, const std::function<void()>& body, NamespaceUser user) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0) << std::strerror(errno);
  const pid_t parent = ::getpid();
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(report[0]);
    run_outer(report[1], parent, body, user);
  }
  ::close(report[1]);
  if (outer < 0) {
    ::close(report[0]);
    FAIL() << "cannot fork: " << std::strerror(errno);
  }

  std::string unavailable;
  std::string skipped;
  bool done = false;
  for (Header header{}; !done && read_all(report[0], &header, sizeof header);) {
    std::string file(header.file_size, '\0');
    std::string text(header.text_size, '\0');
    if (!read_all(report[0], file.data(), file.size()) || !read_all(report[0], text.data(), text.size())) break;
    switch (header.kind) {
      case Kind::kFailure:
        ADD_FAILURE_AT(file.c_str(), header.line) << text;
        break;
      case Kind::kSkip:
        skipped = text;
        break;
      case Kind::kUnavailable:
        unavailable = text;
        break;
      case Kind::kDone:
        done = true;
        break;
    }
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  if (!unavailable.empty()) {
    if (without == WithoutNamespace::kRunHere) return body();
    GTEST_SKIP() << "no PID namespace for the scenario: " << unavailable;
  }
  if (!done) ADD_FAILURE() << "the body in the PID namespace ended before it returned";
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

std::vector<ProcessEntry> namespace_processes() {
  std::vector<ProcessEntry> processes = process_table();
  std::erase_if(processes, [](const ProcessEntry& p) { return p.pid == 1 || p.pid == ::getpid() || p.ended(); });
  return processes;
}

bool end_namespace_processes() {
  for (auto deadline = std::chrono::steady_clock::now() + kPatience / 4;;) {
    const std::vector<ProcessEntry> left = namespace_processes();
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << left.size() << " processes of the namespace outlived being killed";
      return false;
    }
    // The killed of the body's own children stay its zombies until it waits
    // for them; init reaps the others.
    for (const ProcessEntry& p : left) ::kill(p.pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace tarnwick::e2e
