// The one launcher of the tests that start the server as a process of its
// own: the end-to-end harness (e2e/harness.cpp) and the allocation-failure
// sweep (fault/oom_sweep.cpp). It makes the pipes, gives the child its
// descriptors, environment, arguments, directory and signal dispositions,
// and hands back the pid and our ends of the pipes. It depends on nothing but
// the C++ library and POSIX, so that the sweep, which links neither
// GoogleTest nor the server's library, can use it too.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::test_support {

// The environment of this process, changed for a child.
class Environment {
 public:
  // A copy of this process's environment.
  Environment();

  // Sets `name` to `value`, replacing any value it had.
  Environment& set(std::string_view name, std::string_view value);
  // Removes `name`.
  Environment& unset(std::string_view name);
  // Removes every variable whose name starts with `prefix`.
  Environment& unset_prefixed(std::string_view prefix);

  // "NAME=value" entries: those of this process that were not changed, in
  // their order, then those set, in the order they were last set.
  [[nodiscard]] const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// One descriptor the child starts with.
struct ChildFd {
  enum class Kind {
    kInput,   // a pipe the child reads: ours is its write end
    kOutput,  // a pipe the child writes: ours is its read end
    kClosed,  // closed in the child; there is no end of ours
  };
  int number;  // its number in the child
  Kind kind;
  // The child's end of the pipe is non-blocking, as some hosts hand it.
  bool nonblocking = false;
};

struct ChildSpec {
  // The program's path and its arguments; argv[0] is the path, searched
  // nowhere.
  std::vector<std::string> argv;
  // The child's whole environment, as "NAME=value" entries.
  std::vector<std::string> env;
  // The child's descriptors, set up in this order. Of our other
  // descriptors it inherits those not close-on-exec; the pipes made here
  // are.
  std::vector<ChildFd> fds;
  // Working directory of the child; empty keeps ours.
  std::filesystem::path cwd = {};
  // Signals the child starts with at their default disposition, whatever
  // this process ignores. The child's signal mask starts empty.
  std::vector<int> default_signals = {};
  // Makes the child the leader of a process group of its own.
  bool own_process_group = false;
  // Makes the child the leader of a session (and so of a process group) of
  // its own.
  bool own_session = false;
};

struct Child {
  // -1 when the child could not be started; `error` says why, and no
  // descriptor is left open.
  pid_t pid = -1;
  std::string error;
  // For each pipe, the child's number and our end of it. Ours to close.
  std::vector<std::pair<int, int>> ends;

  // Our end of the child's descriptor `number`; -1 when it has none.
  [[nodiscard]] int end(int number) const;
};

// Starts the child that `setup` describes.
Child spawn_child(const ChildSpec& setup);

}  // namespace tarnwick::test_support
