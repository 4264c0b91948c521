// What the agent may see of and do to the machine beyond running a command
// line: the listening TCP ports and killing a process. Also the child-process
// primitive that the command runner and the port list share; what a stop
// signal does to the child it runs is in running_command.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// One listening socket as lsof reports it.
struct ActivePort {
  std::uint16_t port = 0;      // after the last ':' of the NAME column
  std::string protocol;        // the TYPE column, e.g. "IPv4"
  std::string listen_address;  // the whole NAME column, e.g. "*:8080"
  std::string state;           // always "LISTENING"
  std::uint32_t pid = 0;       // the PID column
  std::string process;         // the COMMAND column
};

// Runs `lsof -i -P -n -sTCP:LISTEN` and gives the listeners sorted by port
// (stable), a run of neighbours with the same port and pid kept once. The
// error text is the system's, e.g. "No such file or directory (os error 2)"
// when lsof cannot be started; lsof's own exit status is not looked at.
[[nodiscard]] std::expected<std::vector<ActivePort>, std::string> get_active_ports();

// The pure part of get_active_ports: parses lsof's standard output (already
// decoded), sorts and de-duplicates it. Lines that do not parse are skipped.
[[nodiscard]] std::vector<ActivePort> parse_lsof_output(std::string_view text);

// Sends SIGKILL to a process that a fresh read of the process table lists.
// The process is held before the table is read, so the signal never reaches
// another that took its PID since: when the one held has exited and the PID
// is taken again, the kill fails with "Failed to kill process {}: No such
// process (os error 3)" and the new process lives on.
// Errors: "No process found with PID {}" for one that is not listed (0 and
// anything above 2^31-1 included: they never reach kill()); a refusal to
// kill the server itself; the system's text when the signal is refused.
[[nodiscard]] std::expected<void, std::string> kill_process(std::uint32_t pid);

// What a finished child left behind: raw bytes of both streams and the exit
// status, or -1 when a signal ended it.
struct ChildResult {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t exit_code = 0;
};

// Starts `argv[0]` (searched on PATH when `search_path`) with stdin from
// /dev/null, both output streams piped, default signal dispositions, an empty
// signal mask and no other descriptor inherited; reads both pipes until both
// end, then reaps the child. `cwd`, when given, is entered before exec. The
// error is the system's "{description} (os error N)"; when the pipes cannot
// be read to the end (ENOMEM: the output outgrew the memory the server may
// take) the child and the processes it started are ended as a stop ends
// them (RunningCommand::end), and the child is reaped all the same. When a
// signal that install_stop_signals_child_exit_fd_and_subreaper handles
// arrives meanwhile, they are ended the same way and the server ends by that
// signal.
// REQUIRES: no argument or cwd holds a NUL byte.
[[nodiscard]] std::expected<ChildResult, std::string> run_child(const std::vector<std::string>& argv,
                                                                const std::optional<std::string>& cwd,
                                                                bool search_path);

// "{strerror(err)} (os error {err})".
[[nodiscard]] std::string os_error_text(int err);

}  // namespace tarnwick
