/*
 * Tests the system helpers: parse_lsof_output turns a port listing into ActivePort rows,
 * get_active_ports starts a listing program found through PATH, kill_process signals a PID only
 * after checks, and a source scan confirms that only commands/system.cpp starts processes. rows
 * checks each port's state and reduces it to a tuple, so a case compares whole rows at once.
 * start_sleeper spawns a shell that execs a 30-second sleep, giving the kill tests a child of
 * their own to signal and reap.
 */
#include "commands/system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <cctype>
#include <iterator>
#include <string_view>
#include <new>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "temp_dir.hpp"

// Passed to posix_spawn so the sleeper inherits this process's environment.
extern char** environ;

namespace tarnwick {
namespace {

// The parser drops the first line whatever it holds, so every case body is placed after this one.
const std::string HEADER = "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";

// port, pid, protocol, listen_address, process
using Row = std::tuple<std::uint16_t, std::uint32_t, std::string, std::string, std::string>;

// Every parsed row must be LISTENING; the state is then left out of the tuple.
std::vector<Row> rows(const std::vector<ActivePort>& ports) {
  std::vector<Row> out;
  for (const ActivePort& p : ports) {
    EXPECT_EQ(p.state, "LISTENING");
    out.emplace_back(p.port, p.pid, p.protocol, p.listen_address, p.process);
  }
  return out;
}

TEST(LsofParser, ColumnsAndNumbers) {
  // The cases show a row needs nine columns; the port is read after the last colon of the ninth,
  // or from the whole field without one, and must not exceed 65535; the PID must be digits with at
  // most one leading plus and fit 32 bits.
  const struct {
    std::string body;  // lines after the header
    std::vector<Row> expected;
  } cases[] = {
      {"", {}},
      {"sshd 812 root 3u IPv4 21345 0t0 TCP *:22 (LISTEN)\n", {{22, 812, "IPv4", "*:22", "sshd"}}},
      {"sshd 812 root 3u IPv4 21345 0t0 TCP *:22", {{22, 812, "IPv4", "*:22", "sshd"}}},
      {"sshd 812 root 3u IPv4 21345 0t0 *:22\n", {}},  // 8 columns
      {"cupsd 90 root 7u IPv6 1 0t0 TCP [::1]:631 (LISTEN)\n", {{631, 90, "IPv6", "[::1]:631", "cupsd"}}},
      {"web 5 u 3u IPv4 1 0t0 TCP 127.0.0.1:http (LISTEN)\n", {}},
      {"odd 5 u 3u IPv4 1 0t0 TCP 8080\n", {{8080, 5, "IPv4", "8080", "odd"}}},
      {"big 5 u 3u IPv4 1 0t0 TCP *:65535\nbad 5 u 3u IPv4 1 0t0 TCP *:65536\n", {{65535, 5, "IPv4", "*:65535", "big"}}},
      {"a -1 u 3u IPv4 1 0t0 TCP *:1\n"
       "b abc u 3u IPv4 1 0t0 TCP *:2\n"
       "c 4294967296 u 3u IPv4 1 0t0 TCP *:3\n"
       "d +123 u 3u IPv4 1 0t0 TCP *:4\n"
       "e 4294967295 u 3u IPv4 1 0t0 TCP *:5\n"
       "f ++1 u 3u IPv4 1 0t0 TCP *:6\n"
       "g + u 3u IPv4 1 0t0 TCP *:7\n",
       {{4, 123, "IPv4", "*:4", "d"}, {5, 4294967295u, "IPv4", "*:5", "e"}}},
      // CR LF endings, runs of any Unicode white space, leading blanks.
      {"  x\t\t7  u\u3000 3u IPv4 1 0t0 TCP *:9\r\n", {{9, 7, "IPv4", "*:9", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(parse_lsof_output(HEADER + c.body)), c.expected) << c.body;
  // The first line is dropped whatever it holds; no line at all is no error.
  EXPECT_TRUE(parse_lsof_output("sshd 812 root 3u IPv4 21345 0t0 TCP *:22\n").empty());
  EXPECT_TRUE(parse_lsof_output("").empty());
}

TEST(LsofParser, SortedByPortAndNeighboursDeduplicated) {
  const std::string text = HEADER +
                           "pg 7 u 3u IPv4 1 0t0 TCP *:5432 (LISTEN)\n"
                           "node 10 u 3u IPv4 1 0t0 TCP *:3000 (LISTEN)\n"
                           "pg 7 u 4u IPv6 1 0t0 TCP *:5432 (LISTEN)\n"
                           "node 20 u 3u IPv4 1 0t0 TCP *:3000 (LISTEN)\n"
                           "node 10 u 4u IPv6 1 0t0 TCP *:3000 (LISTEN)\n"
                           "ssh 1 u 3u IPv4 1 0t0 TCP *:22 (LISTEN)\n"
                           "web 30 u 3u IPv4 1 0t0 TCP *:8080 (LISTEN)\n"
                           "web 30 u 4u IPv6 1 0t0 TCP *:8080 (LISTEN)\n"
                           "web 31 u 3u IPv4 1 0t0 TCP *:8080 (LISTEN)\n";
  // Rows are sorted by port with a stable sort, then a row is dropped when it has the same port
  // and PID as the row before it, whatever its protocol.
  const std::vector<Row> expected = {
      {22, 1, "IPv4", "*:22", "ssh"},
      // 10, 20, 10: no neighbours alike, all three stay in printed order.
      {3000, 10, "IPv4", "*:3000", "node"},
      {3000, 20, "IPv4", "*:3000", "node"},
      {3000, 10, "IPv6", "*:3000", "node"},
      // The same process over IPv4 and IPv6: the first printed stays.
      {5432, 7, "IPv4", "*:5432", "pg"},
      // 30, 30, 31: two.
      {8080, 30, "IPv4", "*:8080", "web"},
      {8080, 31, "IPv4", "*:8080", "web"},
  };
  EXPECT_EQ(rows(parse_lsof_output(text)), expected);
}

// Past the few elements that a sort orders by insertion, an unstable sort
// mixes up the listeners of one port.
TEST(LsofParser, ManyListenersOfOnePortKeepPrintedOrder) {
  std::string text = HEADER;
  std::vector<Row> low, high;
  // PIDs 1 to 60: multiples of 3 listen on 80, the other 40 on 443, so the expected list is all
  // port 80 rows then all port 443 rows, each in PID order.
  for (std::uint32_t pid = 1; pid <= 60; ++pid) {
    const std::uint16_t port = pid % 3 == 0 ? 80 : 443;
    const std::string name = "*:" + std::to_string(port);
    text += "srv " + std::to_string(pid) + " u 3u IPv4 1 0t0 TCP " + name + " (LISTEN)\n";
    (port == 80 ? low : high).emplace_back(port, pid, "IPv4", name, "srv");
  }
  low.insert(low.end(), high.begin(), high.end());
  EXPECT_EQ(rows(parse_lsof_output(text)), low);
}

TEST(ActivePorts, ListsAListenerOfThisProcess) {
  e2e::LoopbackListener listener;
  ASSERT_GE(listener.fd(), 0);
  const std::uint16_t port = listener.port();

  // The listener's port together with this process's PID must appear in the live listing.
  const auto ports = get_active_ports();
  ASSERT_TRUE(ports.has_value()) << ports.error();
  const ActivePort* mine = nullptr;
  for (const ActivePort& p : *ports)
    if (p.port == port && p.pid == static_cast<std::uint32_t>(::getpid())) mine = &p;
  ASSERT_NE(mine, nullptr) << "port " << port;
  EXPECT_EQ(mine->protocol, "IPv4");
  EXPECT_EQ(mine->listen_address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(mine->state, "LISTENING");
  // Any prefix of the test binary's name is accepted as the process name.
  EXPECT_TRUE(std::string("tarnwick_tests").starts_with(mine->process)) << mine->process;
}

TEST(ActivePorts, LsofThatCannotBeStartedGivesTheSystemError) {
  test_support::TempDir empty;
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  const auto ports = get_active_ports();
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error(), "No such file or directory (os error 2)");
}

pid_t start_sleeper() {
  pid_t pid = -1;
  // posix_spawn takes non-const char pointers, hence the writable arrays; exec makes the shell's
  // PID the sleep's.
  char sh[] = "/bin/sh", c[] = "-c", cmd[] = "exec sleep 30";
  char* argv[] = {sh, c, cmd, nullptr};
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(KillProcess, KillsAProcessThisTestStarted) {
  const pid_t pid = start_sleeper();
  ASSERT_GT(pid, 0);
  const auto r = kill_process(static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(r.has_value()) << r.error();
  int status = 0;
  // Reaping here leaves no zombie and shows the child died of SIGKILL.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(KillProcess, RefusesWhatTheTableDoesNotListAndTheServerItself) {
  // A PID that was just reaped is not running.
  const pid_t gone = start_sleeper();
  ASSERT_GT(gone, 0);
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);

  // A thread's id: /proc answers for it but does not list it, and a SIGKILL
  // to it would end the whole process.
  std::promise<pid_t> tid;
  std::promise<void> done;
  // The thread publishes its id and then waits on done, so that id stays alive while every case
  // runs.
  std::thread thread([&] {
    tid.set_value(::gettid());
    done.get_future().wait();
  });
  const pid_t thread_id = tid.get_future().get();

  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const struct {
    std::uint32_t pid;
    std::string error;
  } cases[] = {
      // 0 and values of 2^31 and more address groups: never signalled.
      {0, "No process found with PID 0"},
      {2147483648u, "No process found with PID 2147483648"},
      {4294967295u, "No process found with PID 4294967295"},
      {static_cast<std::uint32_t>(gone), "No process found with PID " + std::to_string(gone)},
      {static_cast<std::uint32_t>(thread_id), "No process found with PID " + std::to_string(thread_id)},
      {self, "Refusing to kill the MCP server's own process (pid " + std::to_string(self) + ")"},
  };
  for (const auto& c : cases) {
    const auto r = kill_process(c.pid);
    ASSERT_FALSE(r.has_value()) << c.pid;
    EXPECT_EQ(r.error(), c.error);
  }
  // The thread is released only after all cases, then joined.
  done.set_value();
  thread.join();
}

// Reaping waits for any child and hands on only the running command's
// shell's status, which is sound only while run_child starts every process
// the server has: one started anywhere else would lose its status to it.
TEST(ProcessStarts, OnlyRunChildStartsProcesses) {
  // A call of any of these, or the system call by its number.
  const std::string_view calls[] = {"posix_spawn", "posix_spawnp", "fork", "vfork", "clone", "clone3",
                                    "execl", "execle", "execlp", "execv", "execve", "execvp", "execvpe",
                                    "fexecve", "popen", "system"};
  const std::string_view numbers[] = {"SYS_clone", "SYS_clone3", "SYS_fork", "SYS_vfork", "SYS_execve"};
  const auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // Splits the text into identifier words; a word from calls counts only when its next non-blank
  // character is '(', while a word from numbers counts anywhere.
  const auto starts_a_process = [&](std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      if (!is_name(text[at])) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < text.size() && is_name(text[end])) ++end;
      const std::string_view word = text.substr(at, end - at);
      std::size_t next = text.find_first_not_of(" \t\n", end);
      const bool called = next != std::string_view::npos && text[next] == '(';
      if ((called && std::find(std::begin(calls), std::end(calls), word) != std::end(calls)) ||
          std::find(std::begin(numbers), std::end(numbers), word) != std::end(numbers))
        return true;
      at = end;
    }
    return false;
  };
  std::vector<std::string> starters;
  // Every regular file under the source tree is read whole, and the relative path of each one the
  // scan flags is collected.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TARNWICK_SOURCE_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (starts_a_process(text)) starters.push_back(std::filesystem::relative(entry.path(), TARNWICK_SOURCE_DIR));
  }
  EXPECT_EQ(starters, std::vector<std::string>{"commands/system.cpp"});
  // The scan sees a start where there is one.
  EXPECT_TRUE(starts_a_process("pid = ::fork ();"));
  EXPECT_TRUE(starts_a_process("syscall(SYS_clone3, &args)"));
  // Words such as "forks" or "a_fork" are whole words of their own, so none equals a listed name.
  EXPECT_FALSE(starts_a_process("forks(); a_fork(); execution(); system_settings()"));
}

}  // namespace
}  // namespace tarnwick
