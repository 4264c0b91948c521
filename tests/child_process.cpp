/*
 * Starts test children with posix_spawn. Environment copies this process's environment as
 * "NAME=value" strings that callers edit and hand over as ChildSpec::env. spawn_child makes one
 * close-on-exec pipe for each requested descriptor and maps the child's ends onto the requested
 * numbers through file actions. It then sets signal defaults, an empty mask and an optional group
 * or session, and spawns. Afterwards the parent closes the child's ends, keeping only its own,
 * which Child::end finds by number. On failure the Child holds pid -1, an error and no open
 * descriptor.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace tarnwick::test_support {
namespace {

// Text before the first '='; with no '=' it is the whole entry: "PATH=/bin" gives "PATH", "X"
// gives "X".
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Environment::Environment() {
  for (char** e = environ; *e != nullptr; ++e) entries_.emplace_back(*e);
}

Environment& Environment::set(std::string_view name, std::string_view value) {
  // Removing first keeps one entry per name and moves a set name to the end: set("A","1") on
  // ["A=0","B=2"] gives ["B=2","A=1"].
  unset(name);
  std::string entry(name);
  entry += '=';
  entry += value;
  entries_.push_back(std::move(entry));
  return *this;
}

Environment& Environment::unset(std::string_view name) {
  // Exact name match, so unset("PATH") keeps "PATHX=..." yet drops every duplicate "PATH" entry.
  std::erase_if(entries_, [&](const std::string& e) { return name_of(e) == name; });
  return *this;
}

Environment& Environment::unset_prefixed(std::string_view prefix) {
  std::erase_if(entries_, [&](const std::string& e) { return name_of(e).starts_with(prefix); });
  return *this;
}

// Linear scan of the pipes; a kClosed descriptor has no entry, so it also yields -1.
int Child::end(int number) const {
  for (const auto& [n, fd] : ends)
    if (n == number) return fd;
  return -1;
}

Child spawn_child(const ChildSpec& setup) {
  Child child;
  // For each entry of setup.fds, the child's end of its pipe (-1 when closed).
  std::vector<int> theirs;
  // Used on failure so the returned Child holds no descriptor at all.
  auto close_all = [&] {
    for (int& fd : theirs)
      if (fd >= 0) ::close(fd);
    for (auto& [number, fd] : child.ends) ::close(fd);
    theirs.clear();
    child.ends.clear();
  };
  // theirs gets one slot per setup.fds entry, so index i matches setup.fds[i] in the file-action
  // loop.
  for (const ChildFd& fd : setup.fds) {
    if (fd.kind == ChildFd::Kind::kClosed) {
      theirs.push_back(-1);
      continue;
    }
    int pipe[2];
    // O_CLOEXEC keeps both ends out of any exec'd program; the dup2 copies made in the child do
    // not carry the flag, so only the requested numbers survive.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
      child.error = std::string("pipe2: ") + std::strerror(errno);
      close_all();
      return child;
    }
    const bool input = fd.kind == ChildFd::Kind::kInput;
    theirs.push_back(input ? pipe[0] : pipe[1]);
    child.ends.emplace_back(fd.number, input ? pipe[1] : pipe[0]);
    // Only the child's end; F_SETFL sets the open file's status flags, which the child's dup2 copy
    // shares.
    if (fd.nonblocking) ::fcntl(theirs.back(), F_SETFL, O_NONBLOCK);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (std::size_t i = 0; i < setup.fds.size(); ++i) {
    if (theirs[i] < 0) {
      posix_spawn_file_actions_addclose(&actions, setup.fds[i].number);
    } else {
      posix_spawn_file_actions_adddup2(&actions, theirs[i], setup.fds[i].number);
    }
  }
  // The directory change happens in the child, leaving this process's directory as it was.
  if (!setup.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (const int sig : setup.default_signals) sigaddset(&defaults, sig);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without an empty mask the child would inherit signals blocked in the spawning thread.
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (setup.own_process_group) {
    // Group 0 makes the child's own pid its process group id.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (setup.own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  // posix_spawn needs char* arrays; these copies give writable buffers that outlive the call.
  std::vector<std::string> argv_text = setup.argv;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = setup.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // An empty argv takes the same error path as a failed spawn; posix_spawn returns its error
  // number instead of setting errno.
  const int rc = argv_text.empty()
                     ? EINVAL
                     : posix_spawn(&child.pid, argv_text.front().c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Done on success too: while we held the child's write end, our reader would never see end of
  // file.
  for (int& fd : theirs)
    if (fd >= 0) ::close(fd);
  theirs.clear();
  if (rc != 0) {
    // pid may be left unspecified by a failed spawn.
    child.pid = -1;
    child.error = std::string("posix_spawn: ") + std::strerror(rc);
    close_all();
  }
  return child;
}

}  // namespace tarnwick::test_support
