// Who is on the other end of a loopback connection: the account that owns the client's socket,
// read from the kernel's socket table. The service answers only the account that started it.
//
//   auto uid = platform::LoopbackPeerUid(sock);
//   if (!uid || *uid != ::geteuid()) refuse(sock);
#pragma once

#include <sys/types.h>

#include "internal/platform/error.h"

namespace platform {

// The user id owning the other end of the connected TCP socket `sock`, whose peer must be on
// this machine (a loopback address). The client's socket is found by its exact four-tuple in
// the kernel's table (sock_diag over netlink). Only a socket that a process still holds open
// names its owner: an error when the peer is not local, the client's socket is closed (even if
// the kernel still keeps its end, as in time-wait, where it reports uid 0) or not yet whole,
// the entry is not found, or the table cannot be read (kind busy when the process or the system
// has no descriptor or memory left for the lookup). A caller refuses on any error.
Result<uid_t> LoopbackPeerUid(int sock);

}  // namespace platform
