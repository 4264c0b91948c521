// Include as "e2e/pid_namespace.hpp" from tests/, "pid_namespace.hpp" from
// tests/e2e/. Runs a test's scenario in a PID namespace of its own, so that
// every process it starts, and every one the server leaves behind, dies with
// it, and so that the scenario can choose which PID the next process gets.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

#include "harness.hpp"

namespace tarnwick::e2e {

// What a scenario does where no namespace can be had: user namespaces are
// off, or the test runs in a chroot (where unshare(CLONE_NEWUSER) fails with
// EPERM), or the mounts cannot be made private, or /proc cannot be mounted,
// or /proc/sys/kernel/ns_last_pid cannot be written.
enum class WithoutNamespace {
  kSkip,     // the test is skipped, with the reason
  kRunHere,  // the body runs in the test's own process
};

// Whose user the body runs as.
enum class NamespaceUser {
  kMappedToRoot,  // the test's user, as root of a user namespace of its own
  // The test's own ids, with no user namespace: REQUIRES the test to run as
  // root. The body may then start processes as other users of the machine,
  // and setuid programs become who they do outside.
  kHost,
};

// Runs `body` in a new user, PID and mount namespace: the test's user is
// root there, the mounts are private to it and it has a /proc of its own, so
// that /proc lists the namespace's processes alone and the namespace's
// /proc/sys/kernel/ns_last_pid sets the PID the next process gets (the one
// after the number written). A small init is PID 1 and outlives the body,
// which is PID 2: the server the body starts is never PID 1, so that what it
// leaves running can be counted once it has ended; everything left dies when
// the body returns. The body's expectations, failures and skips are the
// test's. Call from the test's main thread. With NamespaceUser::kHost there
// is no user namespace, only the PID and mount ones.
void in_pid_namespace(WithoutNamespace without, const std::function<void()>& body,
                      NamespaceUser user = NamespaceUser::kMappedToRoot);

// Inside the body: every process of the namespace but its init and the body
// itself that is still running (zombies left out; a process whose main
// thread has ended while another runs is no zombie).
std::vector<ProcessEntry> namespace_processes();

// Inside the body: kills every process of the namespace but its init and
// the body, again until none is left (processes that fork go on forking
// until they are killed), and waits until they are gone. False, with a test
// failure, when some are still there after a while.
bool end_namespace_processes();

}  // namespace tarnwick::e2e
