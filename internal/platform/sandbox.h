// The boxes the kernel keeps a child in (RunOptions::own_user_namespace, no_network and
// writable_only): a user namespace of its own, a network and IPC namespace that holds only its own
// loopback, a system-call filter that refuses every socket but its own, and Landlock rules that
// keep its writes inside named folders. The parts are prepared here before the fork and entered
// by the child between fork and exec, with async-signal-safe calls only; process.cpp starts the
// child. Nothing here is used directly by features.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/files.h"

struct sock_fprog;

namespace platform::internal {

// The step of a child's box that failed, as the child reports it.
enum class boxStep : int {
  kNone = 0,
  kUserNamespace,     // unshare(CLONE_NEWUSER)
  kUserMap,           // root's own ids mapped in it
  kNetworkNamespace,  // unshare(CLONE_NEWNET | CLONE_NEWIPC)
  kLoopback,          // the new namespace's loopback brought up
  kLandlock,          // landlock_restrict_self
  kNoNewPrivileges,   // PR_SET_NO_NEW_PRIVS
  kSocketFilter,      // the seccomp filter
};

// "user namespace: unshare", "network namespace: loopback", "socket filter: seccomp" ...
std::string boxStepText(boxStep step);

// What one child's box holds, made before the fork. The texts the child writes are built here
// (formatting is not safe between fork and exec).
struct childBox {
  bool userNamespace = false;                // a user namespace of its own
  bool mapRoot = false;                      // root maps its own user and group to themselves in it
  bool noNetwork = false;                    // network and IPC namespaces of its own, the socket filter
  int landlockRuleset = -1;                  // a Landlock ruleset to enter, or -1
  const sock_fprog* socketFilter = nullptr;  // socketFilter(), for noNetwork
};

// The system-call filter of a child without network: socket() makes only Internet sockets (of
// its own namespace, which holds only its loopback) and netlink ones (that namespace's again); a
// Unix socket, through which a socket another process made could be reached by its path, and
// every other family (vsock to the host machine among them) are refused with EACCES. A
// socketpair, which connects only to itself, stays. io_uring is refused with EPERM, as a kernel
// that has it turned off answers (its requests would pass the filter unseen). A system call of
// another ABI (32-bit calls, x32), whose numbers the filter does not read, kills the process.
// Built on the first call (call it before the fork); nullptr for a processor it is not written
// for, where a box that needs it is refused.
const sock_fprog* socketFilter();

// A Landlock ruleset that lets a child write, create, rename, link and remove only beneath the
// folders `writable` (each must exist), and write into /dev/null, /dev/zero and /dev/full; it may
// still read and run anything its account may. On a kernel whose Landlock also scopes signals
// and abstract sockets (ABI 6 on), the child can signal no process outside its box either.
// Fails with kind kNoIsolation and the reason where the kernel has no Landlock ("Landlock: the
// kernel has none (landlock_create_ruleset: function not implemented)") or one too old to keep
// truncation out (ABI below 3), or a folder cannot be opened.
Result<FileDesc> landlockRuleset(const std::vector<std::string>& writable);

// In the child, between fork and exec: enters the box's namespaces (and brings the loopback up),
// then nothing else; 0, or the errno value with the step that failed.
int enterNamespaces(const childBox& box, boxStep* step);
// In the child, last before exec: no new privileges, the Landlock ruleset and the socket filter.
// 0, or the errno value with the step that failed.
int enterRestrictions(const childBox& box, boxStep* step);

}  // namespace platform::internal
