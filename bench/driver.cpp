// The benchmark driver. It starts a server binary as an MCP client does (a
// child process on two pipes, one JSON-RPC message per line), times what a
// client waits for, and runs the same protocol measurements against the
// reference server (fixed replies, no work) so that every protocol figure can
// be given as a ratio to that floor: ratios hold on a noisy machine where the
// absolute numbers do not. Both servers are measured in alternation, and each
// figure is the median over the rounds.
//
// Usage: tarnwick_bench --server PATH --stores DIR [--reference PATH]
//                       [--rounds N] [--sizes 1000,10000,100000]
//                       [--search-only] [--processes-only] [--protocol-only]
//                       [--instructions]
// DIR holds empty.db and recipes-N.db for each size, made by make_store.
// --search-only measures the search figures alone, --processes-only those
// of running and stopping commands, --protocol-only the protocol sessions
// (ping and pipelined pings, tools/list, peak): there --server may be given
// more than once, to compare builds, and each round runs the floor and then
// every server in turn. --instructions also
// counts the instructions of one search and of its floor under valgrind
// (cachegrind without its cache simulation), which a busy machine does not
// change; see count_search_instructions.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "db/recipe_reads.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "tarnwick_bench: %s\n", message.c_str());
  std::exit(1);
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// A server process on pipes, as an MCP client holds it. Standard error goes
// to /dev/null: the ready line is all a server writes there.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("write to server: " + std::string(std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next response line, without its "\n"; valid until the next read.
  std::string_view read_line() {
    if (start_ > 0 && start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    std::size_t scanned = start_;
    for (;;) {
      std::size_t end = buffer_.find('\n', scanned);
      if (end != std::string::npos) {
        std::string_view line(buffer_.data() + start_, end - start_);
        start_ = end + 1;
        return line;
      }
      scanned = buffer_.size();
      if (start_ > 0) {
        buffer_.erase(0, start_);
        scanned -= start_;
        start_ = 0;
      }
      fill(60'000);
    }
  }

  // Writes all of `bytes` while reading what comes back, until `lines`
  // response lines have arrived (the responses themselves are dropped).
  void pipeline(std::string_view bytes, std::size_t lines) {
    if (start_ != buffer_.size()) fail("unread output before a pipelined run");
    buffer_.clear();
    start_ = 0;
    const int flags = ::fcntl(in_, F_GETFL);
    ::fcntl(in_, F_SETFL, flags | O_NONBLOCK);
    std::size_t seen = 0;
    char chunk[65536];
    while (seen < lines) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {in_, POLLOUT, 0}};
      const int count = bytes.empty() ? 1 : 2;
      int ready = ::poll(fds, count, 60'000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) fail("no answer from the server within 60 s");
      if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR)) != 0) {
        ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) fail("write to server: " + std::string(std::strerror(errno)));
        if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n == 0) fail("the server closed its output");
        if (n > 0) seen += static_cast<std::size_t>(std::count(chunk, chunk + n, '\n'));
      }
    }
    ::fcntl(in_, F_SETFL, flags);
    if (seen != lines) fail("more responses than requests in a pipelined run");
  }

  pid_t pid() const { return pid_; }

  // Whether the process has ended; it is left unreaped for finish().
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // Peak resident set size so far, in kB (VmHWM of /proc/PID/status).
  long peak_rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    fail("no VmHWM in /proc/" + std::to_string(pid_) + "/status");
  }

  // Processor time used so far, user and system, in ms (/proc/PID/stat).
  double cpu_ms() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) fail("no /proc/" + std::to_string(pid_) + "/stat");
    // After the command name: state, fields 4 to 13, then utime and stime.
    std::istringstream fields(text.substr(paren + 2));
    std::string skip;
    for (int i = 3; i <= 13; ++i) fields >> skip;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Closes standard input, drains the output and reaps the process.
  int finish() {
    ::close(in_);
    in_ = -1;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  void fill(int timeout_ms) {
    pollfd fd{out_, POLLIN, 0};
    int ready = ::poll(&fd, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) return;
    if (ready <= 0) fail("no answer from the server within 60 s");
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) fail("the server closed its output");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::size_t start_ = 0;
};

std::string request(long id, std::string_view method, std::string_view params = {}) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\"";
  if (!params.empty()) line += ",\"params\":" + std::string(params);
  line += "}\n";
  return line;
}

const std::string kInitialize = request(
    0, "initialize", R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}})");

std::string tool_call(long id, std::string_view name, std::string_view arguments) {
  return request(id, "tools/call", "{\"name\":\"" + std::string(name) + "\",\"arguments\":" + std::string(arguments) + "}");
}

void expect(bool ok, std::string_view what, std::string_view line) {
  if (!ok) fail(std::string(what) + "; the server answered: " + std::string(line.substr(0, 300)));
}

// Starts a session and waits for the initialize response.
void initialize(Child& child) {
  child.send(kInitialize);
  std::string_view line = child.read_line();
  expect(line.find("\"protocolVersion\"") != std::string_view::npos, "no initialize result", line);
}

struct ServerUnderTest {
  std::string name;
  std::vector<std::string> argv;
  bool checked;  // our server: its answers are checked, the floor's are not
};

double startup_micros(const ServerUnderTest& server) {
  const Clock::time_point start = Clock::now();
  Child child(server.argv);
  initialize(child);
  const double elapsed = micros_since(start);
  child.finish();
  return elapsed;
}

struct SessionFigures {
  double ping_p50_us = 0;
  double ping_p99_us = 0;
  double tools_list_p50_us = 0;
  double pipelined_per_s = 0;
  double peak_rss_mb = 0;
};

constexpr int kWarmUpPings = 500;
constexpr int kPings = 5000;
constexpr int kToolsLists = 300;
constexpr std::size_t kPipelined = 10'000;
constexpr int kBursts = 5;

// The driver and a server on the one processor the driver runs on, both
// under SCHED_BATCH, while it lives. On two processors a round trip costs
// the wake-up of the other processor, and a pipelined burst is a race of
// wake-ups, whose outcome moves with where the scheduler (and, in a virtual
// machine, the host) puts the two processes: the floor's ping moved between
// 4 and 18 µs from session to session, and its pipelined figure between 0.8
// and 2.9 million pings a second from burst to burst. On one processor, a
// reply that wakes the driver may still preempt the server, or not, and the
// pipelined figure moved between 1.3 and 2.0 million. Batch processes are
// not preempted on a wake-up: each runs until the pipe it writes is full or
// the one it reads is empty, and a request costs what the two processes do
// and the switches between them.
class OneProcessor {
 public:
  explicit OneProcessor(pid_t server) : server_(server) {
    ::sched_getaffinity(0, sizeof driver_was_, &driver_was_);
    ::sched_getaffinity(server_, sizeof server_was_, &server_was_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
    ::sched_setaffinity(server_, sizeof one, &one);
    const sched_param none{};
    ::sched_setscheduler(0, SCHED_BATCH, &none);
    ::sched_setscheduler(server_, SCHED_BATCH, &none);
  }
  ~OneProcessor() {
    const sched_param none{};
    ::sched_setscheduler(server_, SCHED_OTHER, &none);
    ::sched_setscheduler(0, SCHED_OTHER, &none);
    ::sched_setaffinity(server_, sizeof server_was_, &server_was_);
    ::sched_setaffinity(0, sizeof driver_was_, &driver_was_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  pid_t server_;
  cpu_set_t driver_was_;
  cpu_set_t server_was_;
};

SessionFigures protocol_session(const ServerUnderTest& server) {
  Child child(server.argv);
  initialize(child);
  const OneProcessor pinned(child.pid());
  long id = 1;
  for (int i = 0; i < kWarmUpPings; ++i) {
    child.send(request(id, "ping"));
    std::string_view line = child.read_line();
    if (server.checked && i == 0) {
      expect(line == "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":{}}", "unexpected ping result",
             line);
    }
    ++id;
  }

  std::vector<double> pings;
  pings.reserve(kPings);
  for (int i = 0; i < kPings; ++i) {
    const std::string line = request(id++, "ping");
    const Clock::time_point start = Clock::now();
    child.send(line);
    child.read_line();
    pings.push_back(micros_since(start));
  }

  std::vector<double> lists;
  for (int i = 0; i < kToolsLists; ++i) {
    const std::string line = request(id++, "tools/list");
    const Clock::time_point start = Clock::now();
    child.send(line);
    std::string_view answer = child.read_line();
    lists.push_back(micros_since(start));
    if (server.checked && i == 0) expect(answer.find("\"tools\":[{") != std::string_view::npos, "no tool list", answer);
  }

  std::vector<double> bursts_per_s;
  for (int b = 0; b < kBursts; ++b) {
    std::string burst;
    for (std::size_t i = 0; i < kPipelined; ++i) burst += request(id++, "ping");
    const Clock::time_point start = Clock::now();
    child.pipeline(burst, kPipelined);
    bursts_per_s.push_back(static_cast<double>(kPipelined) / (micros_since(start) / 1e6));
  }

  SessionFigures figures;
  figures.ping_p50_us = percentile(pings, 0.5);
  figures.ping_p99_us = percentile(pings, 0.99);
  figures.tools_list_p50_us = median(lists);
  figures.pipelined_per_s = median(bursts_per_s);
  figures.peak_rss_mb = static_cast<double>(child.peak_rss_kb()) / 1024.0;
  child.finish();
  return figures;
}

// The answer our server gives to tools/list, which the floor then writes
// byte for byte: the floor pays for the same output, not for building it.
std::string capture_tools_list(const ServerUnderTest& server) {
  Child child(server.argv);
  initialize(child);
  child.send(request(1, "tools/list"));
  std::string line(child.read_line());
  expect(line.find("\"tools\":[{") != std::string::npos, "no tool list", line);
  child.finish();
  return line + "\n";
}

struct SearchFigure {
  long size = 0;
  double p50_ms = 0;
  double statements_p50_ms = 0;
  double peak_rss_mb = 0;
};

// The floor of a search: the server's three read statements run directly on
// the store (the same texts, the id lists in the same chunks), every column
// of every row read and nothing else done. What the search costs above this
// is the server's own work.
class StatementFloor {
 public:
  explicit StatementFloor(const fs::path& db) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      fail("cannot open " + db.string());
    }
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db_, 5000);
  }
  StatementFloor(const StatementFloor&) = delete;
  StatementFloor& operator=(const StatementFloor&) = delete;
  ~StatementFloor() { sqlite3_close(db_); }

  double run_micros() {
    const Clock::time_point start = Clock::now();
    std::vector<std::string> command_ids;
    std::vector<std::string> variable_ids;
    {
      sqlite3_stmt* stmt = prepare(tarnwick::db::kSelectRecipes);
      while (step(stmt)) {
        const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (sqlite3_column_type(stmt, 13) == SQLITE_NULL) command_ids.push_back(id);
        if (sqlite3_column_type(stmt, 14) == SQLITE_NULL) variable_ids.push_back(id);
        touch_columns(stmt);
      }
      sqlite3_finalize(stmt);
    }
    read_in_chunks(tarnwick::db::kSelectCommandsHead, tarnwick::db::kSelectCommandsTail, command_ids);
    read_in_chunks(tarnwick::db::kSelectVariablesHead, tarnwick::db::kSelectVariablesTail, variable_ids);
    return micros_since(start);
  }

  std::size_t bytes_seen() const { return bytes_; }

 private:
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      fail("statement floor: " + std::string(sqlite3_errmsg(db_)));
    }
    return stmt;
  }

  bool step(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail("statement floor: " + std::string(sqlite3_errmsg(db_)));
    return false;
  }

  void touch_columns(sqlite3_stmt* stmt) {
    for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
        sqlite3_column_text(stmt, c);
        bytes_ += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      } else {
        bytes_ += static_cast<std::size_t>(sqlite3_column_int64(stmt, c) & 1);
      }
    }
  }

  void read_in_chunks(const char* head, const char* tail, const std::vector<std::string>& ids) {
    using tarnwick::db::kIdsPerStatement;
    for (std::size_t first = 0; first < ids.size(); first += kIdsPerStatement) {
      const std::size_t count = std::min(kIdsPerStatement, ids.size() - first);
      sqlite3_stmt* stmt = prepare(std::string(head) + tarnwick::db::parameter_list(count) + tail);
      for (std::size_t i = 0; i < count; ++i) {
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), ids[first + i].c_str(), -1, SQLITE_STATIC);
      }
      while (step(stmt)) touch_columns(stmt);
      sqlite3_finalize(stmt);
    }
  }

  sqlite3* db_ = nullptr;
  std::size_t bytes_ = 0;
};

SearchFigure search(const std::string& server_bin, const fs::path& db, long size) {
  Child child({server_bin, db.string()});
  initialize(child);
  // The store is read: an empty query gives the first 25 recipes.
  child.send(tool_call(1, "search_recipes", R"({"query":""})"));
  std::string_view line = child.read_line();
  const std::string want = size >= 25 ? "\\\"count\\\":25," : "\\\"count\\\":" + std::to_string(size) + ",";
  expect(line.find(want) != std::string_view::npos && line.find("\"isError\":false") != std::string_view::npos,
         "unexpected search result on " + db.string(), line);

  // A query that matches nothing: every recipe is read, joined, lower-cased
  // and searched.
  const std::string query = tool_call(2, "search_recipes", R"({"query":"ZZ no such recipe"})");
  child.send(query);
  line = child.read_line();
  expect(line.find("\\\"count\\\":0,") != std::string_view::npos, "the no-match query matched", line);
  const int reps = size >= 100'000 ? 5 : size >= 10'000 ? 15 : 40;
  // The server and the floor take turns, so both see the same machine.
  StatementFloor floor(db);
  floor.run_micros();
  std::vector<double> times;
  std::vector<double> floor_times;
  for (int i = 0; i < reps; ++i) {
    const Clock::time_point start = Clock::now();
    child.send(query);
    child.read_line();
    times.push_back(micros_since(start) / 1000.0);
    floor_times.push_back(floor.run_micros() / 1000.0);
  }
  if (floor.bytes_seen() == 0 && size > 0) fail("the statement floor read nothing from " + db.string());
  SearchFigure figure{size, median(times), median(floor_times), static_cast<double>(child.peak_rss_kb()) / 1024.0};
  child.finish();
  return figure;
}

// Instruction counts of one search and of its floor. Wall times on a shared
// machine swing by a third from run to run; instruction counts do not. Each
// count is the difference of two runs under cachegrind, so that start-up,
// the first statement's compilation and the cold page cache drop out: a
// server given initialize and two no-match searches minus one given
// initialize and one; the floor's statements run twice minus once.
struct InstructionFigure {
  long size = 0;
  double search = 0;
  double floor = 0;
};

// The instructions a run of `argv` executed, as cachegrind counts them;
// `talk` feeds the process and reads its answers.
double instructions_of(const std::vector<std::string>& argv, const fs::path& scratch,
                       const std::function<void(Child&)>& talk) {
  const fs::path out = scratch / "cachegrind.out";
  fs::remove(out);
  // env finds valgrind on the PATH; posix_spawn itself does not search it.
  std::vector<std::string> command = {"/usr/bin/env", "valgrind", "--tool=cachegrind", "--cache-sim=no",
                                      "--cachegrind-out-file=" + out.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  {
    Child child(command);
    talk(child);
    if (child.finish() != 0) fail("a run under valgrind failed: " + argv.front());
  }
  std::ifstream counts(out);
  std::string line;
  while (std::getline(counts, line)) {
    if (line.starts_with("summary:")) return std::strtod(line.c_str() + 8, nullptr);
  }
  fail("no summary in " + out.string() + " (is valgrind installed?)");
}

InstructionFigure count_search_instructions(const std::string& server_bin, const fs::path& db, long size,
                                            const fs::path& scratch) {
  const std::string query = tool_call(2, "search_recipes", R"({"query":"ZZ no such recipe"})");
  auto server_with = [&](int searches) {
    return instructions_of({server_bin, db.string()}, scratch, [&](Child& child) {
      initialize(child);
      for (int i = 0; i < searches; ++i) {
        child.send(query);
        std::string_view line = child.read_line();
        expect(line.find("\\\"count\\\":0,") != std::string_view::npos, "the no-match query matched", line);
      }
    });
  };
  auto floor_with = [&](int runs) {
    return instructions_of({fs::read_symlink("/proc/self/exe").string(), "--count-floor", db.string(),
                            std::to_string(runs)},
                           scratch, [](Child&) {});
  };
  InstructionFigure figure;
  figure.size = size;
  figure.search = server_with(2) - server_with(1);
  figure.floor = floor_with(2) - floor_with(1);
  return figure;
}

// Runs /bin/sh -c true the way a command runner must: output and error on
// pipes read to their end, standard input from /dev/null, then reaped.
double bare_spawn_micros() {
  const Clock::time_point start = Clock::now();
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char command[] = "true";
  char* argv[] = {sh, dash_c, command, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, sh, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) fail("cannot start /bin/sh: " + std::string(std::strerror(rc)));
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char chunk[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (pollfd& fd : fds) {
      if (fd.fd >= 0 && fd.revents != 0) {
        if (::read(fd.fd, chunk, sizeof chunk) <= 0) {
          ::close(fd.fd);
          fd.fd = -1;
          --open;
        }
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return micros_since(start);
}

struct SpawnFigures {
  double run_command_p50_us = 0;
  double bare_p50_us = 0;
};

// The processes /proc lists now.
std::size_t processes_on_the_machine() {
  std::size_t count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    count += !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return count;
}

// Idle processes of the driver that bring the machine up to `total`
// processes, as a busy desktop has; killed with the object.
class IdleProcesses {
 public:
  explicit IdleProcesses(std::size_t total) {
    for (std::size_t have = processes_on_the_machine(); have < total; ++have) {
      char sleep[] = "sleep";
      char hour[] = "3600";
      char* argv[] = {sleep, hour, nullptr};
      pid_t pid = -1;
      if (const int rc = posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ); rc != 0)
        fail("cannot start sleep: " + std::string(std::strerror(rc)));
      pids_.push_back(pid);
    }
  }
  ~IdleProcesses() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The children of a single-threaded process.
std::vector<pid_t> children_of(pid_t parent) {
  std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  std::vector<pid_t> children;
  for (pid_t pid = 0; list >> pid;) children.push_back(pid);
  return children;
}

// Every process below a single-threaded `root` whose processes are all
// single-threaded.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> found = children_of(root);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::vector<pid_t> below = children_of(found[i]);
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

// `adopted` is how many processes an earlier command leaves to the server
// before the calls are timed, as detached jobs and daemons do.
SpawnFigures run_command_vs_spawn(const std::string& server_bin, const fs::path& db, int adopted = 0) {
  Child child({server_bin, db.string()});
  initialize(child);
  if (adopted > 0) {
    child.send(tool_call(1, "run_command",
                         R"({"command":"for i in $(seq )" + std::to_string(adopted) +
                             R"(); do (sleep 3600 </dev/null >/dev/null 2>&1 &); done"})"));
    child.read_line();
    expect(children_of(child.pid()).size() == static_cast<std::size_t>(adopted),
           "the server did not adopt the detached processes", "");
  }
  const std::string call = tool_call(1, "run_command", R"({"command":"true"})");
  for (int i = 0; i < 10; ++i) {
    child.send(call);
    std::string_view line = child.read_line();
    if (i == 0) {
      expect(line.find("\"isError\":false") != std::string_view::npos &&
                 line.find("\\\"exit_code\\\":0") != std::string_view::npos,
             "run_command true did not succeed", line);
    }
    bare_spawn_micros();
  }
  std::vector<double> ours;
  std::vector<double> bare;
  for (int i = 0; i < 300; ++i) {
    const Clock::time_point start = Clock::now();
    child.send(call);
    child.read_line();
    ours.push_back(micros_since(start));
    bare.push_back(bare_spawn_micros());
  }
  for (const pid_t pid : children_of(child.pid())) ::kill(pid, SIGKILL);
  child.finish();
  return {median(ours), median(bare)};
}

// The time from SIGTERM to the end of a server that runs a command of
// `processes` sleeping processes, in ms. With `orphaning`, an earlier
// command has detached a job that leaves a short-lived orphan every 3 ms,
// and the command runs that long before the stop.
double stop_ms(const std::string& server_bin, const fs::path& db, std::size_t processes,
               std::chrono::seconds orphaning = {}) {
  Child child({server_bin, db.string()});
  initialize(child);
  pid_t job = -1;
  if (orphaning.count() > 0) {
    child.send(tool_call(1, "run_command",
                         R"({"command":"(while :; do (sleep 0.001 &); sleep 0.003; done) >/dev/null 2>&1 & echo $!"})"));
    const std::string_view line = child.read_line();
    const std::size_t at = line.find("\\\"stdout\\\":\\\"");
    if (at == std::string_view::npos) fail("the orphaning job did not start: " + std::string(line));
    job = static_cast<pid_t>(std::strtol(line.data() + at + 13, nullptr, 10));
  }
  child.send(tool_call(2, "run_command",
                       R"({"command":"for i in $(seq )" + std::to_string(processes) +
                           R"(); do sleep 3600 & done; wait"})"));
  // The shell is the server's child with all those children.
  const auto started = [&] {
    for (const pid_t pid : children_of(child.pid())) {
      if (children_of(pid).size() >= processes) return true;
    }
    return false;
  };
  for (const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60); !started();) {
    if (Clock::now() > deadline) fail("the command's processes did not start");
    ::usleep(10'000);
  }
  if (orphaning.count() > 0) ::sleep(static_cast<unsigned>(orphaning.count()));
  const Clock::time_point sent = Clock::now();
  ::kill(child.pid(), SIGTERM);
  // A stop that takes longer than this is killed and shown as infinite; the
  // processes it leaves are then the driver's to end.
  const Clock::time_point give_up = sent + std::chrono::seconds(60);
  while (!child.ended() && Clock::now() < give_up) ::usleep(1'000);
  double ms = micros_since(sent) / 1000.0;
  if (!child.ended()) {
    ms = INFINITY;
    const std::vector<pid_t> left = descendants(child.pid());
    ::kill(child.pid(), SIGKILL);
    for (const pid_t pid : left) {
      ::kill(pid, SIGKILL);
      ::kill(pid, SIGCONT);
    }
  }
  child.finish();
  if (job > 0) ::kill(job, SIGKILL);
  return ms;
}

// A check_command_safety call on a command of some 40 MB, each in a fresh
// server so that its peak RSS is that call's own. The command of ordinary
// letters is the yardstick: reading, parsing and converting a line of that
// length costs what it costs, and a long run of white space or flag letters
// should cost the gate no more than that.
struct LongCommandCase {
  std::string name;
  std::string head;
  char fill;
  std::string tail;
  std::string warning;  // empty: the command is safe
};

constexpr std::size_t kLongRun = 40'000'000;

std::vector<LongCommandCase> long_command_cases() {
  return {
      {"40 MB of letters", "echo ", 'x', " done", ""},
      {"rm + 40 000 000 spaces + -rf /", "rm", ' ', "-rf /", "Dangerous directory removal: 'rm' with recursive flags"},
      {"dd + 40 000 000 spaces + if=x", "dd", ' ', "if=x", "Raw disk overwrite: 'dd'"},
      {"rm - + 40 000 000 flag letters + r /", "rm -", 'f', "r /",
       "Dangerous directory removal: 'rm' with recursive flags"},
  };
}

struct LongCommandFigure {
  std::string name;
  double ms = 0;
  double cpu_ms = 0;  // the server's, which a busy machine does not inflate
  double peak_rss_mb = 0;
};

LongCommandFigure long_command(const std::string& server_bin, const fs::path& db, const LongCommandCase& c,
                               int rounds) {
  const std::string call =
      tool_call(1, "check_command_safety", "{\"command\":\"" + c.head + std::string(kLongRun, c.fill) + c.tail + "\"}");
  const std::string want = c.warning.empty() ? "\\\"is_safe\\\":true" : c.warning;
  std::vector<double> times;
  std::vector<double> cpu_times;
  std::vector<double> peaks;
  for (int i = 0; i < rounds; ++i) {
    Child child({server_bin, db.string()});
    initialize(child);
    const double cpu_before = child.cpu_ms();
    const Clock::time_point start = Clock::now();
    child.send(call);
    std::string_view line = child.read_line();
    times.push_back(micros_since(start) / 1000.0);
    cpu_times.push_back(child.cpu_ms() - cpu_before);
    expect(line.find(want) != std::string_view::npos && line.find("\"isError\":false") != std::string_view::npos,
           "unexpected verdict on " + c.name, line);
    peaks.push_back(static_cast<double>(child.peak_rss_kb()) / 1024.0);
    child.finish();
  }
  return {c.name, median(times), median(cpu_times), median(peaks)};
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

struct Row {
  std::string figure;
  std::string ours;
  std::string floor;
  std::string ratio;
  std::string target;
  std::string verdict;
};

// Display width of a cell: code points, as "µ" and "≤" take more than a byte.
std::size_t shown_width(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

void print_table(const std::vector<Row>& rows) {
  const Row header{"figure", "tarnwick_mcp", "floor", "ratio", "target", "met"};
  auto cells = [](const Row& r) { return std::array<const std::string*, 6>{&r.figure, &r.ours, &r.floor, &r.ratio, &r.target, &r.verdict}; };
  std::array<std::size_t, 6> width{};
  for (const Row* r : {&header}) {
    for (int i = 0; i < 6; ++i) width[i] = std::max(width[i], shown_width(*cells(*r)[i]));
  }
  for (const Row& r : rows) {
    for (int i = 0; i < 6; ++i) width[i] = std::max(width[i], shown_width(*cells(r)[i]));
  }
  auto print = [&](const Row& r) {
    std::string line = "|";
    for (int i = 0; i < 6; ++i) {
      const std::string& cell = *cells(r)[i];
      line += " " + cell + std::string(width[i] - shown_width(cell), ' ') + " |";
    }
    std::printf("%s\n", line.c_str());
  };
  print(header);
  std::string rule = "|";
  for (std::size_t w : width) rule += std::string(w + 2, '-') + "|";
  std::printf("%s\n", rule.c_str());
  for (const Row& r : rows) print(r);
}

std::string yes_no(bool ok) { return ok ? "yes" : "NO"; }

struct SearchFigures {
  std::vector<SearchFigure> times;
  std::vector<InstructionFigure> instructions;  // empty unless asked for
};

SearchFigures measure_searches(const std::string& server_bin, const fs::path& stores, const std::vector<long>& sizes,
                               bool count_instructions) {
  std::fprintf(stderr, "search...\n");
  SearchFigures figures;
  for (long size : sizes) {
    const fs::path db = stores / ("recipes-" + std::to_string(size) + ".db");
    if (!fs::exists(db)) fail(db.string() + " is missing (make it with make_store)");
    figures.times.push_back(search(server_bin, db, size));
  }
  if (count_instructions) {
    for (long size : sizes) {
      std::fprintf(stderr, "instructions of a search of %ld recipes (valgrind)...\n", size);
      const fs::path db = stores / ("recipes-" + std::to_string(size) + ".db");
      figures.instructions.push_back(count_search_instructions(server_bin, db, size, stores));
    }
  }
  return figures;
}

// The search rows carry no target: they are read against the statement
// floor (the ratio) only. Most of a search is the store's own read
// statements, whose texts stay as they are, so a time limit would judge the
// engine rather than the server.
void add_search_rows(std::vector<Row>& rows, const SearchFigures& searches) {
  for (const SearchFigure& s : searches.times) {
    const double per_thousand = s.p50_ms / (static_cast<double>(s.size) / 1000.0);
    rows.push_back({"search_recipes, " + std::to_string(s.size) + " recipes, no match (p50)",
                    fixed(s.p50_ms, 2) + " ms", fixed(s.statements_p50_ms, 2) + " ms",
                    fixed(s.p50_ms / s.statements_p50_ms, 2) + "x, " + fixed(per_thousand, 3) + " ms/1000", "", ""});
  }
  for (const InstructionFigure& s : searches.instructions) {
    rows.push_back({"search_recipes, " + std::to_string(s.size) + " recipes, no match (instructions)",
                    fixed(s.search / 1e6, 1) + " M", fixed(s.floor / 1e6, 1) + " M", fixed(s.search / s.floor, 2) + "x",
                    "", ""});
  }
  for (const SearchFigure& s : searches.times) {
    rows.push_back({"peak RSS after searching " + std::to_string(s.size) + " recipes", fixed(s.peak_rss_mb, 1) + " MB",
                    "", "", "", ""});
  }
}

}  // namespace

// What running and stopping commands costs: run_command `true` against a
// bare spawn, on the machine as it is, with 300 processes on it, and with
// those and 50 the server adopted (none of which may make a command cost
// more), and the time a stop takes, for a command of 300 processes and for
// one amid a job that keeps orphaning processes.
void add_process_rows(std::vector<Row>& rows, const std::string& server_bin, const fs::path& empty_db) {
  std::fprintf(stderr, "run_command...\n");
  const SpawnFigures spawn = run_command_vs_spawn(server_bin, empty_db);
  constexpr std::size_t kBusyMachine = 300;
  constexpr int kAdopted = 50;
  SpawnFigures busy_spawn;
  SpawnFigures adopted_spawn;
  {
    const IdleProcesses others(kBusyMachine);
    busy_spawn = run_command_vs_spawn(server_bin, empty_db);
    adopted_spawn = run_command_vs_spawn(server_bin, empty_db, kAdopted);
  }
  std::fprintf(stderr, "stops...\n");
  constexpr std::size_t kCommandProcesses = 300;
  constexpr std::chrono::seconds kOrphaning{15};
  const double big_stop = stop_ms(server_bin, empty_db, kCommandProcesses);
  const double orphaning_stop = stop_ms(server_bin, empty_db, 1, kOrphaning);

  const auto stop_text = [](double ms) { return std::isinf(ms) ? std::string("> 60 s, killed") : fixed(ms, 1) + " ms"; };
  const auto spawn_row = [&](const std::string& setting, const SpawnFigures& f) {
    const double ratio = f.run_command_p50_us / f.bare_p50_us;
    rows.push_back({"run_command `true`, " + setting + " (p50)", fixed(f.run_command_p50_us / 1000.0, 3) + " ms",
                    fixed(f.bare_p50_us / 1000.0, 3) + " ms", fixed(ratio, 2) + "x", "≤ 1.10x bare spawn",
                    yes_no(ratio <= 1.1)});
  };
  spawn_row("the machine as it is", spawn);
  spawn_row(std::to_string(kBusyMachine) + " processes on the machine", busy_spawn);
  spawn_row(std::to_string(kBusyMachine) + " processes and " + std::to_string(kAdopted) + " adopted by the server",
            adopted_spawn);
  rows.push_back({"stop (SIGTERM to exit) of a command of " + std::to_string(kCommandProcesses) + " processes",
                  stop_text(big_stop), "", "", "< 100 ms", yes_no(big_stop < 100)});
  rows.push_back({"stop of a command after " + std::to_string(kOrphaning.count()) +
                      " s amid a job orphaning a process every 3 ms",
                  stop_text(orphaning_stop), "", "", "< 500 ms", yes_no(orphaning_stop < 500)});
}

// The median of one figure over a server's sessions.
double session_median(const std::vector<SessionFigures>& all, double SessionFigures::*field) {
  std::vector<double> values;
  for (const SessionFigures& s : all) values.push_back(s.*field);
  return median(values);
}

// The protocol sessions of each server against the floor's, taken in turns
// within each round so that all of them see the same machine; every round's
// figures are printed as they come, then the medians.
void compare_protocol_sessions(const std::vector<std::string>& servers, const std::string& reference_bin,
                               const fs::path& stores, int rounds) {
  const fs::path empty_db = stores / "empty.db";
  std::vector<ServerUnderTest> ours;
  for (const std::string& bin : servers) ours.push_back({bin, {bin, empty_db.string()}, true});
  const fs::path reply_file = stores / "tools_list_reply.json";
  {
    std::ofstream reply(reply_file, std::ios::binary | std::ios::trunc);
    reply << capture_tools_list(ours.front());
  }
  const ServerUnderTest floor{"floor", {reference_bin, "--tools-list", reply_file.string(), empty_db.string()}, false};
  std::vector<std::vector<SessionFigures>> sessions(ours.size() + 1);
  auto show = [](int round, const std::string& name, const SessionFigures& f) {
    std::printf("round %d  %-60s ping p50 %6.1f µs  pipelined %8.0f req/s  tools/list p50 %6.1f µs  peak %.2f MB\n",
                round, name.c_str(), f.ping_p50_us, f.pipelined_per_s, f.tools_list_p50_us, f.peak_rss_mb);
  };
  for (int round = 1; round <= rounds; ++round) {
    sessions.back().push_back(protocol_session(floor));
    show(round, floor.name, sessions.back().back());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      sessions[i].push_back(protocol_session(ours[i]));
      show(round, ours[i].name, sessions[i].back());
    }
  }
  std::vector<Row> rows;
  const double pf = session_median(sessions.back(), &SessionFigures::ping_p50_us);
  const double tf = session_median(sessions.back(), &SessionFigures::pipelined_per_s);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const double po = session_median(sessions[i], &SessionFigures::ping_p50_us);
    const double to = session_median(sessions[i], &SessionFigures::pipelined_per_s);
    rows.push_back({"ping round trip p50, " + ours[i].name, fixed(po, 1) + " µs", fixed(pf, 1) + " µs",
                    fixed(po / pf, 2) + "x", "≤ 1.5x floor", yes_no(po / pf <= 1.5)});
    rows.push_back({"pipelined throughput, " + ours[i].name, fixed(to, 0) + " req/s", fixed(tf, 0) + " req/s",
                    fixed(to / tf, 2) + "x", "", ""});
  }
  std::printf("\n%ld cores, %d rounds; floor = reference server (fixed replies)\n\n", ::sysconf(_SC_NPROCESSORS_ONLN),
              rounds);
  print_table(rows);
  if (ours.size() > 1) {
    const double first = session_median(sessions.front(), &SessionFigures::pipelined_per_s);
    for (std::size_t i = 1; i < ours.size(); ++i) {
      std::printf("\npipelined throughput of %s: %.2fx that of %s\n", ours[i].name.c_str(),
                  session_median(sessions[i], &SessionFigures::pipelined_per_s) / first, ours.front().name.c_str());
    }
  }
}

int main(int argc, char** argv) {
  std::vector<std::string> servers;
  std::string server_bin;
  std::string reference_bin = REFERENCE_SERVER_BIN;
  fs::path stores;
  int rounds = 3;
  std::vector<long> sizes = {1000, 10'000, 100'000};
  bool search_only = false;
  bool processes_only = false;
  bool protocol_only = false;
  bool instructions = false;
  // Internal: runs the search floor N times on DB, for the instruction counts.
  if (argc == 4 && std::string_view(argv[1]) == "--count-floor") {
    StatementFloor floor(argv[2]);
    for (int i = std::atoi(argv[3]); i > 0; --i) floor.run_micros();
    return floor.bytes_seen() > 0 ? 0 : 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--server") {
      server_bin = value();
      servers.push_back(server_bin);
    } else if (arg == "--reference") {
      reference_bin = value();
    } else if (arg == "--stores") {
      stores = value();
    } else if (arg == "--rounds") {
      rounds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--sizes") {
      sizes.clear();
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atol(item.c_str()));
    } else if (arg == "--search-only") {
      search_only = true;
    } else if (arg == "--processes-only") {
      processes_only = true;
    } else if (arg == "--protocol-only") {
      protocol_only = true;
    } else if (arg == "--instructions") {
      instructions = true;
    } else {
      fail("unknown argument " + std::string(arg) +
           "; usage: tarnwick_bench --server PATH --stores DIR [--reference PATH] [--rounds N] [--sizes A,B,C] "
           "[--search-only] [--processes-only] [--protocol-only] [--instructions]");
    }
  }
  if (server_bin.empty() || stores.empty()) fail("usage: tarnwick_bench --server PATH --stores DIR");
  if (servers.size() > 1 && !protocol_only) fail("--server is given more than once only with --protocol-only");
  ::signal(SIGPIPE, SIG_IGN);

  if (protocol_only) {
    compare_protocol_sessions(servers, reference_bin, stores, rounds);
    return 0;
  }

  if (search_only) {
    std::vector<Row> rows;
    add_search_rows(rows, measure_searches(server_bin, stores, sizes, instructions));
    std::printf("%ld cores; floor = the read statements run directly\n\n", ::sysconf(_SC_NPROCESSORS_ONLN));
    print_table(rows);
    return 0;
  }

  const fs::path empty_db = stores / "empty.db";
  if (!fs::exists(empty_db)) fail(empty_db.string() + " is missing (make it with make_store)");
  if (processes_only) {
    std::vector<Row> rows;
    add_process_rows(rows, server_bin, empty_db);
    std::printf("%ld cores; bare spawn = /bin/sh -c true started by the driver\n\n", ::sysconf(_SC_NPROCESSORS_ONLN));
    print_table(rows);
    return 0;
  }
  const ServerUnderTest ours{"tarnwick_mcp", {server_bin, empty_db.string()}, true};

  const fs::path reply_file = stores / "tools_list_reply.json";
  {
    std::ofstream reply(reply_file, std::ios::binary | std::ios::trunc);
    reply << capture_tools_list(ours);
  }
  const ServerUnderTest floor{"floor", {reference_bin, "--tools-list", reply_file.string(), empty_db.string()}, false};

  std::fprintf(stderr, "start-up...\n");
  std::vector<double> start_ours;
  std::vector<double> start_floor;
  for (int i = 0; i < 30 * rounds; ++i) {
    start_ours.push_back(startup_micros(ours));
    start_floor.push_back(startup_micros(floor));
  }

  std::fprintf(stderr, "protocol sessions...\n");
  std::vector<SessionFigures> sessions_ours;
  std::vector<SessionFigures> sessions_floor;
  for (int i = 0; i < rounds; ++i) {
    sessions_floor.push_back(protocol_session(floor));
    sessions_ours.push_back(protocol_session(ours));
  }

  const SearchFigures searches = measure_searches(server_bin, stores, sizes, instructions);

  std::vector<Row> process_rows;
  add_process_rows(process_rows, server_bin, empty_db);

  std::fprintf(stderr, "long commands...\n");
  std::vector<LongCommandFigure> long_commands;
  for (const LongCommandCase& c : long_command_cases())
    long_commands.push_back(long_command(server_bin, empty_db, c, rounds));

  std::vector<Row> rows;
  auto protocol_row = [&](std::string figure, double o, double f, std::string unit, int decimals, std::string target,
                          std::optional<bool> met) {
    rows.push_back({std::move(figure), fixed(o, decimals) + " " + unit, fixed(f, decimals) + " " + unit,
                    fixed(o / f, 2) + "x", std::move(target), met ? yes_no(*met) : ""});
  };
  const double so = median(start_ours) / 1000.0;
  const double sf = median(start_floor) / 1000.0;
  protocol_row("start-up to initialize response (p50)", so, sf, "ms", 2, "≤ 2x floor", so / sf <= 2.0);
  const double po = session_median(sessions_ours, &SessionFigures::ping_p50_us);
  const double pf = session_median(sessions_floor, &SessionFigures::ping_p50_us);
  protocol_row("ping round trip p50", po, pf, "µs", 1, "≤ 1.5x floor", po / pf <= 1.5);
  protocol_row("ping round trip p99", session_median(sessions_ours, &SessionFigures::ping_p99_us),
               session_median(sessions_floor, &SessionFigures::ping_p99_us), "µs", 1, "", std::nullopt);
  const double to = session_median(sessions_ours, &SessionFigures::pipelined_per_s);
  const double tf = session_median(sessions_floor, &SessionFigures::pipelined_per_s);
  protocol_row("pipelined throughput (10 000 pings)", to, tf, "req/s", 0, "", std::nullopt);
  protocol_row("tools/list round trip p50", session_median(sessions_ours, &SessionFigures::tools_list_p50_us),
               session_median(sessions_floor, &SessionFigures::tools_list_p50_us), "µs", 1, "", std::nullopt);
  const double ro = session_median(sessions_ours, &SessionFigures::peak_rss_mb);
  const long requests = 1 + kWarmUpPings + kPings + kToolsLists + kBursts * static_cast<long>(kPipelined);
  protocol_row("peak RSS after " + std::to_string(requests) + " requests", ro, session_median(sessions_floor, &SessionFigures::peak_rss_mb),
               "MB", 2, "< 8 MB", ro < 8.0);

  add_search_rows(rows, searches);
  rows.insert(rows.end(), process_rows.begin(), process_rows.end());

  // The first case, ordinary letters, is the yardstick of the others.
  const LongCommandFigure& letters = long_commands.front();
  for (const LongCommandFigure& l : long_commands) {
    rows.push_back({"check_command_safety, " + l.name + " (p50, wall / server CPU)",
                    fixed(l.ms, 0) + " / " + fixed(l.cpu_ms, 0) + " ms", "", "", "", ""});
  }
  for (const LongCommandFigure& l : long_commands) {
    const double ratio = l.peak_rss_mb / letters.peak_rss_mb;
    const bool is_yardstick = &l == &letters;
    rows.push_back({"peak RSS after check_command_safety, " + l.name, fixed(l.peak_rss_mb, 1) + " MB",
                    is_yardstick ? "" : fixed(letters.peak_rss_mb, 1) + " MB",
                    is_yardstick ? "" : fixed(ratio, 2) + "x", is_yardstick ? "" : "≤ 1.5x letters",
                    is_yardstick ? "" : yes_no(ratio <= 1.5)});
  }
  std::printf("%ld cores, %d rounds; floor = reference server (fixed replies) for protocol figures, the read statements run directly for search\n\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), rounds);
  print_table(rows);
  return 0;
}
