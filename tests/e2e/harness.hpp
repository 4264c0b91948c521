// Include as "e2e/harness.hpp" from tests/, "harness.hpp" from tests/e2e/.
// Drives the real tarnwick_mcp binary for end-to-end tests: starts it on pipes,
// writes request lines, reads response lines with a timeout (failing the test
// instead of hanging) and collects its exit status and standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_kind.hpp"
#include "json/json.hpp"
#include "temp_dir.hpp"

namespace tarnwick::e2e {

using json::Json;
using test_support::TempDir;
using namespace std::chrono_literals;

using test_support::kSanitized;
using test_support::kSlowdown;

// How long the harness waits for the server to get ready, to take input, to
// answer a line or to end. It only tells a hung server from a slow one: far
// longer than any test's work takes on a machine busy with other work, and
// still below the per-test timeout of scripts/test.sh.
inline constexpr std::chrono::milliseconds kPatience = 120s;

// Creates the database file `dir/name` with the application's schema (the
// fixture schema.sql, when it exists; otherwise the file stays an empty
// database) and gives its path.
std::filesystem::path create_database(const std::filesystem::path& dir, std::string_view name = "tarnwick.db");

// A TCP socket of this process listening on 127.0.0.1 at a port the system
// picks; closed with the object. `fd()` is -1 when it could not be opened.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct ServerOptions {
  std::vector<std::string> args;
  // Environment changes over the test's own environment: a value sets the
  // variable, nullopt removes it. TARNWICK_DB is always removed unless set here.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Working directory of the server; empty keeps the test's own.
  std::filesystem::path cwd;
  // Hands the server non-blocking standard input and output, as some hosts do.
  bool nonblocking_pipes = false;
  // Caps the server's address space (RLIMIT_AS, through prlimit), as a
  // host's memory limit does.
  std::optional<std::uint64_t> address_space_limit = std::nullopt;
  // Starts the server through this command line (`args` follow it) instead
  // of running the built binary, as a client entry that names a script does.
  std::vector<std::string> launcher = {};
  // Standard streams (0, 1, 2) the server starts with closed, as a host may
  // start it; the test has no end of those.
  std::vector<int> closed_streams = {};
  // Caps the size of the files the server writes (RLIMIT_FSIZE, through
  // prlimit).
  std::optional<std::uint64_t> file_size_limit = std::nullopt;
  // Starts the server as the leader of a process group of its own, so that
  // a test can signal the group as a terminal does.
  bool own_process_group = false;
  // Starts the server as the leader of a session of its own, which its
  // commands share unless they leave it (setsid), apart from the test's.
  bool own_session = false;
};

// What a tools/call gave back: the tool's JSON value (parsed from the text
// content) and the isError flag.
struct ToolResult {
  Json value;
  bool is_error = false;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Starts the server with the database path as its one argument, in `cwd`
  // when given.
  static Server on_database(const std::filesystem::path& db, std::filesystem::path cwd = {});
  ~Server();
  Server(Server&& other) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server& operator=(Server&&) = delete;

  // Waits until the server has written its ready line to standard error
  // (false, with a test failure, when it does not within the timeout).
  bool wait_until_ready(std::chrono::milliseconds timeout = kPatience);
  // Writes `line` and a "\n" to the server's standard input. False when not
  // all of it could be delivered (the server has closed its input).
  bool send(std::string_view line);
  // Writes bytes exactly as given.
  bool send_raw(std::string_view bytes);
  // The next line the server wrote to standard output, without its "\n";
  // nullopt at end of output or after the timeout (which fails the test).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kPatience);
  // Sends one request with a fresh numeric id and gives the parsed response
  // (null, with a test failure, when none came or it was not JSON).
  Json request(std::string_view method, const Json& params = Json::object());
  // Sends tools/call with a fresh id and gives the tool's value and isError.
  ToolResult call_tool(std::string_view name, const Json& arguments = Json::object());
  // Sends tools/call with a fresh id and leaves its answer unread, for a call
  // that the test stops, or reads later with read_line. False as send().
  bool send_tool_call(std::string_view name, const Json& arguments);

  [[nodiscard]] pid_t pid() const { return pid_; }

  void close_stdin();
  // Closes the test's end of the server's standard output, so that the
  // server's writes fail.
  void close_stdout();
  // Closes standard input, reads the rest of both output streams and waits
  // for the exit: the exit status, or 128 + the signal's number. After a
  // timeout the server is killed and the test fails.
  int wait(std::chrono::milliseconds timeout = kPatience);
  // What the server wrote to standard error so far (all of it after wait()).
  [[nodiscard]] const std::string& stderr_text() const { return stderr_; }
  // The standard output not yet taken by read_line (all of it after wait()).
  [[nodiscard]] const std::string& pending_stdout() const { return stdout_; }

 private:
  // Polls the pipes once for at most `timeout_ms`, moving whatever the server
  // wrote into the buffers and, when `to_write` is given, writing some of it.
  // Gives false when nothing can happen any more.
  bool pump(int timeout_ms, std::string_view* to_write);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::optional<int> status_;
  bool input_refused_ = false;  // a write to stdin failed: the server has closed it
  std::int64_t next_id_ = 1;
};

// One process of the table /proc lists.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;  // the state letter of /proc/PID/stat: 'Z' for a zombie
  unsigned long long start = 0;  // clock ticks after boot: tells a reused PID apart
  long threads = 0;

  // Whether every thread has ended: a process whose main thread has ended
  // shows 'Z' while its other threads run on. The server's own rule is kept
  // apart on purpose, so that a fault in it cannot hide what a stop left.
  [[nodiscard]] bool ended() const { return state == 'X' || (state == 'Z' && threads <= 1); }
};

// Every process /proc lists now.
std::vector<ProcessEntry> process_table();

// The process `pid` as /proc lists it, or nullopt when it is gone.
std::optional<ProcessEntry> process_entry(pid_t pid);

// A size in kB that /proc/PID/status gives of the process, the line that
// starts with `field` and a colon ("VmHWM" for its peak resident set), or
// nullopt when the process or the line is not there.
std::optional<long> status_kb(pid_t pid, std::string_view field);

// Whether the process seen before is still running: listed, with the same
// start, and not a zombie.
bool still_running(const ProcessEntry& seen);

// Those of `processes` still running once killed ones have had a while to
// die, in the order given.
std::vector<pid_t> left_running(const std::vector<ProcessEntry>& processes);

// Every living process below `root`.
std::vector<pid_t> descendants_of(pid_t root);

// The processes whose PIDs a command has written to `file`, whitespace
// between them, once `count` are there; fewer, with a test failure, when
// they do not come.
std::vector<ProcessEntry> listed_processes(const std::filesystem::path& file, std::size_t count);

void kill_if_still_running(const ProcessEntry& seen);

// A process that an earlier command of `server` detached: it runs on after
// the command, and after the server.
std::optional<ProcessEntry> detach_a_process(Server& server);

// What /proc/PID/schedstat gives of a process, a zombie's included: the
// processor time it was given, and how long it was ready to run but waited
// for a processor. Nothing when the process is gone or the kernel does not
// keep these figures.
struct Scheduling {
  std::chrono::nanoseconds ran{};
  std::chrono::nanoseconds waited{};
};
std::optional<Scheduling> scheduling_of(pid_t pid);

// How the server ends by a signal: the time it takes in all, the processor
// time it spends on the way, and how long of it the server was ready to run
// but waited for a processor (zero where the kernel does not keep that
// figure), which is the machine's doing and not the server's.
struct StopFigures {
  std::chrono::duration<double> wall{};
  std::chrono::duration<double> processor{};
  std::chrono::duration<double> waited{};
};

// Sends `sig` to the server and waits until it has ended; its figures are
// read from its zombie before it is reaped. REQUIRES: the server is a child
// of this process.
StopFigures stop_and_measure(Server& server, int sig);

// Parses one line of the server's output (a failure is a test failure and
// gives null). Uses an independent JSON reader so that faults of the server's
// own reader cannot hide in the tests.
Json parse_line(std::string_view line);

}  // namespace tarnwick::e2e
