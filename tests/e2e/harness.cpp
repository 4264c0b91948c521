/*
 * Starts the server binary as a child on pipes and drives it from tests. Every method of Server
 * that waits goes through pump, a single poll step that fills the stdout_ and stderr_ buffers and
 * writes pending input, looping until a deadline passes. read_line cuts the buffered output at
 * newlines, and request and call_tool build JSON-RPC messages with rising ids, checking the
 * answers with parse_line. wait and the destructor close standard input, drain both outputs and
 * reap the child. The free functions read /proc to find processes, their descendants and their
 * scheduling figures, so tests can see what a stop left behind.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "system/proc.hpp"

namespace tarnwick::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so that a deadline already past makes poll return at once; a negative timeout would
// make poll wait without end.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Setting fd to -1 makes a second call do nothing, for example the destructor after close_stdin;
// pump and the waiting loops treat -1 as a stream that has ended.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A test that writes to a server which has already exited must see EPIPE,
// not die of SIGPIPE.
void ignore_sigpipe_once() {
  // A function-local static, so the lambda runs once per process, when the first Server is built;
  // the signal disposition then holds for the whole test process.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

// The zeroed address has port 0, so the kernel picks a free port and getsockname reads it back. On
// any failure fd_ stays -1 and port_ stays 0.
LoopbackListener::LoopbackListener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path create_database(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::path db = dir / name;
  sqlite3* conn = nullptr;
  // sqlite3 can hand back a connection even when opening fails, so it is closed here too;
  // sqlite3_close accepts null.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot create " << db << ": " << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return db;
  }
  std::ifstream schema(TARNWICK_SCHEMA_SQL);
  if (schema) {
    std::stringstream text;
    text << schema.rdbuf();
    char* error = nullptr;
    // sqlite3_exec runs every statement of the file in turn and stops at the first error.
    if (sqlite3_exec(conn, text.str().c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << "schema of " << db << ": " << (error ? error : "unknown error");
    }
    // sqlite3_free does nothing with null, so it is called whether or not an error was set.
    sqlite3_free(error);
  } else {
    // Make the file exist even without a schema.
    sqlite3_exec(conn, "PRAGMA user_version = 0;", nullptr, nullptr, nullptr);
  }
  sqlite3_close(conn);
  return db;
}

Server::Server(ServerOptions options) {
  ignore_sigpipe_once();
  using test_support::ChildFd;
  // Standard input, output and error on pipes of their own, or closed.
  auto stream = [&](int fd, ChildFd::Kind kind, bool nonblocking) {
    const bool closed =
        std::find(options.closed_streams.begin(), options.closed_streams.end(), fd) != options.closed_streams.end();
    return ChildFd{.number = fd, .kind = closed ? ChildFd::Kind::kClosed : kind, .nonblocking = nonblocking};
  };
  std::vector<ChildFd> fds = {stream(0, ChildFd::Kind::kInput, options.nonblocking_pipes),
                              stream(1, ChildFd::Kind::kOutput, options.nonblocking_pipes),
                              stream(2, ChildFd::Kind::kOutput, false)};

  // prlimit sets the limits and then becomes the server: the pid stays.
  std::vector<std::string> argv = options.launcher;
  // A launcher replaces both prlimit and the built binary, so the limits only apply without one.
  // For example, address_space_limit 1073741824 gives "/usr/bin/prlimit --as=1073741824 --
  // <binary>", followed by args.
  if (argv.empty()) {
    std::vector<std::string> limits;
    if (options.address_space_limit) limits.push_back("--as=" + std::to_string(*options.address_space_limit));
    if (options.file_size_limit) limits.push_back("--fsize=" + std::to_string(*options.file_size_limit));
    if (!limits.empty()) {
      argv = {"/usr/bin/prlimit"};
      argv.insert(argv.end(), limits.begin(), limits.end());
      argv.push_back("--");
    }
    argv.push_back(TARNWICK_MCP_BIN);
  }
  // Taken before args are added, only for the failure message. argv cannot be empty here: either
  // the launcher or the binary is in it.
  const std::string program = argv.front();
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  test_support::Environment env;
  // Removed first so the test's own environment cannot choose a database; options.env, applied
  // next, can still set it.
  env.unset("TARNWICK_DB");
  for (const auto& [name, value] : options.env) {
    if (value) {
      env.set(name, *value);
    } else {
      env.unset(name);
    }
  }

  const test_support::Child child = test_support::spawn_child({
      .argv = std::move(argv),
      .env = env.entries(),
      .fds = std::move(fds),
      .cwd = options.cwd,
      // The stop signals too: a test run from a background job may have
      // been started with SIGINT ignored, which the server would keep.
      .default_signals = {SIGPIPE, SIGINT, SIGTERM, SIGHUP},
      .own_process_group = options.own_process_group,
      .own_session = options.own_session,
  });
  if (child.pid < 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error;
    return;
  }
  pid_ = child.pid;
  stdin_fd_ = child.end(0);
  stdout_fd_ = child.end(1);
  stderr_fd_ = child.end(2);
  // The test's end of stdin is non-blocking so a write in pump takes only what the pipe has room
  // for and cannot block past a deadline. F_SETFL replaces the other status flags.
  if (stdin_fd_ >= 0) ::fcntl(stdin_fd_, F_SETFL, O_NONBLOCK);
}

Server Server::on_database(const std::filesystem::path& db, std::filesystem::path cwd) {
  return Server(ServerOptions{.args = {db.string()}, .env = {}, .cwd = std::move(cwd)});
}

// The moved-from object gets pid -1 and fds -1, so its destructor neither waits, kills nor closes
// anything.
Server::Server(Server&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(other.status_),
      input_refused_(other.input_refused_),
      next_id_(other.next_id_) {}

Server::~Server() {
  // A set status_ means wait() has already reaped the child. Closing stdin is the end of input;
  // pump keeps draining, so a server blocked on a full output pipe can still exit.
  if (pid_ > 0 && !status_) {
    close_fd(stdin_fd_);
    // A well-behaved server ends at end of input; give it a moment, then stop it.
    auto deadline = Clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      pump(10, nullptr);
    }
  }
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

// Poll slots are filled only for open streams, so each index records where its stream landed. With
// stdout closed and a write pending, stderr takes slot 0 and stdin slot 1, so n is 2.
bool Server::pump(int timeout_ms, std::string_view* to_write) {
  std::array<pollfd, 3> fds{};
  nfds_t n = 0;
  int out_index = -1, err_index = -1, in_index = -1;
  if (stdout_fd_ >= 0) {
    out_index = static_cast<int>(n);
    fds[n++] = {stdout_fd_, POLLIN, 0};
  }
  if (stderr_fd_ >= 0) {
    err_index = static_cast<int>(n);
    fds[n++] = {stderr_fd_, POLLIN, 0};
  }
  if (to_write != nullptr && !to_write->empty() && stdin_fd_ >= 0) {
    in_index = static_cast<int>(n);
    fds[n++] = {stdin_fd_, POLLOUT, 0};
  }
  // No open stream left to wait on: send_raw stops on this false.
  if (n == 0) return false;
  int ready = ::poll(fds.data(), n, timeout_ms);
  // EINTR counts as progress so callers loop and check their deadline again; any other poll error
  // gives false.
  if (ready < 0) return errno == EINTR;
  auto drain = [&](int index, int& fd, std::string& buffer) {
    // Any revents, POLLHUP and POLLERR included, leads to a read; end of file or a hard error
    // closes the fd, which is how the loops learn that a stream ended.
    if (index < 0 || fds[index].revents == 0) return;
    char chunk[65536];
    // Only one read of up to 64 KiB per call; more data waits for the next pump.
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(fd);
    }
  };
  drain(out_index, stdout_fd_, stdout_);
  drain(err_index, stderr_fd_, stderr_);
  // remove_prefix moves the caller's view forward so send_raw sees the rest. With SIGPIPE ignored,
  // writing to an exited server fails with EPIPE and ends in the else branch.
  if (in_index >= 0 && fds[in_index].revents != 0) {
    ssize_t put = ::write(stdin_fd_, to_write->data(), to_write->size());
    if (put > 0) {
      to_write->remove_prefix(static_cast<std::size_t>(put));
    } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
      // The server closed its input (it has exited): the rest cannot go.
      *to_write = {};
      input_refused_ = true;
    }
  }
  return true;
}

bool Server::wait_until_ready(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Also gives up once both outputs have closed, since a server that exited will never write the
  // ready line.
  while (stderr_.find(" ready (db: ") == std::string::npos) {
    if (Clock::now() > deadline || (stderr_fd_ < 0 && stdout_fd_ < 0)) {
      ADD_FAILURE() << "the server did not get ready; its standard error: " << stderr_;
      return false;
    }
    pump(remaining_ms(deadline), nullptr);
  }
  return true;
}

bool Server::send_raw(std::string_view bytes) {
  if (stdin_fd_ < 0) {
    ADD_FAILURE() << "the server's standard input is closed";
    return false;
  }
  auto deadline = Clock::now() + kPatience;
  while (!bytes.empty()) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "timed out writing to the server";
      return false;
    }
    // input_refused_ is never cleared, so after one refused write every later send on this Server
    // returns false.
    if (!pump(remaining_ms(deadline), &bytes)) return false;
    if (input_refused_) return false;
  }
  return true;
}

bool Server::send(std::string_view line) {
  std::string text(line);
  text += '\n';
  return send_raw(text);
}

std::optional<std::string> Server::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines are returned even after stdout has closed, because this check comes before
    // the fd check; only one line is taken per call.
    if (auto nl = stdout_.find('\n'); nl != std::string::npos) {
      std::string line = stdout_.substr(0, nl);
      stdout_.erase(0, nl + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "no response line from the server within " << timeout.count() << " ms";
      return std::nullopt;
    }
    pump(remaining_ms(deadline), nullptr);
  }
}

Json Server::request(std::string_view method, const Json& params) {
  // The id counter is shared with send_tool_call. The response taken is simply the next line, so
  // any answer still unread from send_tool_call must be read first, or it is taken here and fails
  // the id check.
  std::int64_t id = next_id_++;
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = params;
  send(message.dump());
  auto line = read_line();
  if (!line) return nullptr;
  Json response = parse_line(*line);
  // Compared as Json, so id 3 must come back as the number 3, not the string "3".
  if (!response.is_object() || !response.contains("id") || response["id"] != Json(id)) {
    ADD_FAILURE() << "response does not answer id " << id << ": " << *line;
  }
  return response;
}

bool Server::send_tool_call(std::string_view name, const Json& arguments) {
  return send(Json{{"jsonrpc", "2.0"},
                   {"id", next_id_++},
                   {"method", "tools/call"},
                   {"params", {{"name", name}, {"arguments", arguments}}}}
                  .dump());
}

ToolResult Server::call_tool(std::string_view name, const Json& arguments) {
  Json response = request("tools/call", Json{{"name", name}, {"arguments", arguments}});
  const Json* result = response.is_object() && response.contains("result") ? &response["result"] : nullptr;
  // Requires exactly one content item with a string text and a boolean isError; anything else
  // gives {null, true} with a test failure.
  if (result == nullptr || !result->is_object() || !result->contains("content") ||
      !(*result)["content"].is_array() || (*result)["content"].size() != 1 ||
      !(*result)["content"][0].contains("text") || !(*result)["content"][0]["text"].is_string() ||
      !result->contains("isError") || !(*result)["isError"].is_boolean()) {
    ADD_FAILURE() << "not a tools/call result: " << response.dump();
    return {nullptr, true};
  }
  // The text is parsed again as JSON, so a tool's text must itself be a JSON document.
  return {parse_line((*result)["content"][0]["text"].get<std::string>()), (*result)["isError"].get<bool>()};
}

void Server::close_stdin() { close_fd(stdin_fd_); }

void Server::close_stdout() { close_fd(stdout_fd_); }

int Server::wait(std::chrono::milliseconds timeout) {
  // The status is cached, so repeated calls return it. pid_ <= 0 means the start failed.
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  close_fd(stdin_fd_);
  auto deadline = Clock::now() + timeout;
  // Both outputs are read to end of file before reaping so that all output is collected; after a
  // SIGKILL the blocking waitpid below reaps.
  while (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the server did not end within " << timeout.count() << " ms";
      ::kill(pid_, SIGKILL);
      break;
    }
    pump(remaining_ms(deadline), nullptr);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // exit(3) gives 3; death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *status_;
}

std::optional<ProcessEntry> process_entry(pid_t pid) {
  const std::optional<ProcessStat> stat = stat_of(pid);
  if (!stat) return std::nullopt;
  return ProcessEntry{
      .pid = pid, .parent = stat->parent, .state = stat->state, .start = stat->start, .threads = stat->threads};
}

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  for_each_process([&](pid_t pid) {
    if (auto found = process_entry(pid)) table.push_back(*found);
  });
  return table;
}

// The colon check keeps "VmHWM" from matching a longer name. std::stol skips the spaces and stops
// at " kB": "VmHWM:   1234 kB" gives 1234. An unreadable file gives nullopt.
std::optional<long> status_kb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

bool still_running(const ProcessEntry& seen) {
  const std::optional<ProcessEntry> now = process_entry(seen.pid);
  // Comparing start tells a reused PID apart from the process seen before.
  return now && now->start == seen.start && !now->ended();
}

std::vector<pid_t> left_running(const std::vector<ProcessEntry>& processes) {
  std::vector<pid_t> left;
  // Checks every 10 ms for up to kPatience / 4 (30 s) and returns whatever is still running at the
  // deadline.
  for (auto deadline = Clock::now() + kPatience / 4;;) {
    left.clear();
    for (const ProcessEntry& p : processes)
      if (still_running(p)) left.push_back(p.pid);
    if (left.empty() || Clock::now() > deadline) return left;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<ProcessEntry> table = process_table();
  // Ended processes are dropped first, so they are neither listed nor count as parents.
  std::erase_if(table, [](const ProcessEntry& e) { return e.ended(); });
  std::vector<pid_t> tree{root};
  // Passes repeat until none adds a process, which covers a child listed before its parent. With
  // 101 a child of root 100 and 102 a child of 101, both end up in tree. The root itself is
  // removed at the end.
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcessEntry& e : table) {
      if (std::find(tree.begin(), tree.end(), e.parent) != tree.end() &&
          std::find(tree.begin(), tree.end(), e.pid) == tree.end()) {
        tree.push_back(e.pid);
        grew = true;
      }
    }
  }
  tree.erase(tree.begin());
  return tree;
}

std::vector<ProcessEntry> listed_processes(const std::filesystem::path& file, std::size_t count) {
  std::vector<ProcessEntry> found;
  // The file is read from scratch every 10 ms; a PID whose process is gone does not count toward
  // count.
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       found.size() < count && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    found.clear();
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A line still being written is not read.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream pids(text);
    for (pid_t pid = 0; pids >> pid;) {
      if (const std::optional<ProcessEntry> entry = process_entry(pid)) found.push_back(*entry);
    }
  }
  EXPECT_EQ(found.size(), count) << "processes listed in " << file;
  return found;
}

void kill_if_still_running(const ProcessEntry& seen) {
  if (still_running(seen)) ::kill(seen.pid, SIGKILL);
}

std::optional<ProcessEntry> detach_a_process(Server& server) {
  // Once it runs sleep, nohup has made it ignore SIGHUP.
  const ToolResult r = server.call_tool(
      "run_command", {{"command", "nohup sleep 303 >/dev/null 2>&1 & "
                                  "while [ \"$(cat /proc/$!/comm)\" != sleep ]; do sleep 0.01; done; echo $!"}});
  if (!r.value.contains("stdout") || !r.value["stdout"].is_string()) {
    ADD_FAILURE() << r.value.dump();
    return std::nullopt;
  }
  // std::stoi skips the trailing newline of echo but throws when the output is not a number.
  const std::optional<ProcessEntry> detached = process_entry(std::stoi(r.value["stdout"].get<std::string>()));
  EXPECT_TRUE(detached) << r.value.dump();
  return detached;
}

std::optional<Scheduling> scheduling_of(pid_t pid) {
  long long ran = 0, waited = 0;
  // The first two fields of schedstat are nanoseconds.
  if (!(std::ifstream("/proc/" + std::to_string(pid) + "/schedstat") >> ran >> waited)) return std::nullopt;
  return Scheduling{.ran = std::chrono::nanoseconds(ran), .waited = std::chrono::nanoseconds(waited)};
}

StopFigures stop_and_measure(Server& server, int sig) {
  const auto processor_time = [&] {
    const std::optional<ProcessStat> stat = stat_of(server.pid());
    EXPECT_TRUE(stat);
    // Clock ticks become seconds: 250 ticks at 100 ticks per second give 2.5 s.
    return std::chrono::duration<double>(stat ? double(stat->utime + stat->stime) / ::sysconf(_SC_CLK_TCK) : 0);
  };
  const auto waited = [&] {
    const std::optional<Scheduling> scheduling = scheduling_of(server.pid());
    return std::chrono::duration<double>(scheduling ? scheduling->waited : std::chrono::nanoseconds{});
  };
  const auto before = processor_time();
  const auto waited_before = waited();
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(::kill(server.pid(), sig), 0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the zombie, so the stat and schedstat reads after it
  // still find the process; wait() or the destructor reaps it later.
  while (::waitid(P_PID, static_cast<id_t>(server.pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return {std::chrono::steady_clock::now() - sent, processor_time() - before, waited() - waited_before};
}

Json parse_line(std::string_view line) {
  // With exceptions off, a line that is not JSON comes back as a discarded value instead of
  // throwing.
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << line;
    return nullptr;
  }
  return value;
}

}  // namespace tarnwick::e2e
