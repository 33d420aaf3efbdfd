#include "internal/platform/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/platform/errno_text.h"

namespace platform {
namespace {

// A socket that is closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool isLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Copies an address and port into the diag socket id's fields (network order, as the kernel
// keeps them).
void putAddress(const sockaddr_storage& a, __be16* port, __be32* addr) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    *port = in.sin_port;
    std::memcpy(addr, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    *port = in6.sin6_port;
    std::memcpy(addr, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

// Whether the entry is the socket of a live connection that a process holds open: a state of
// an established connection or of one being closed by a socket still open (the client shut its
// sending side), and an inode, which only a socket open in some process has. Time-wait entries,
// request sockets and orphans (closed by their process) have inode 0.
bool heldOpen(const inet_diag_msg& d) {
  switch (d.idiag_state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
      return d.idiag_inode != 0;
    default:
      return false;
  }
}

// The error of a step of the lookup that the system refused: kind busy where it lacked a
// descriptor or memory for the lookup (the process or the system is at its limit; the same
// lookup may pass a moment later), the errno's own kind otherwise.
Error tableError(int err) {
  const bool noRoom = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
  return Error("the socket table cannot be read: " + ErrnoText(err),
               noRoom ? ErrorKind::kBusy : ErrnoKind(err));
}

}  // namespace

Result<uid_t> LoopbackPeerUid(int sock) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return Error("the connection's addresses cannot be read: " + ErrnoText(errno), ErrnoKind(errno));
  }
  if (local.ss_family != peer.ss_family || !isLoopback(peer)) {
    return Error("the client is not on this machine", ErrorKind::kPermission);
  }

  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return tableError(errno);

  // The client's own socket: its source is our peer, its destination is us.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(peer.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  putAddress(peer, &msg.req.id.idiag_sport, msg.req.id.idiag_src);
  putAddress(local, &msg.req.id.idiag_dport, msg.req.id.idiag_dst);
  msg.req.id.idiag_if = 0;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return tableError(errno);
  }
  // One answer: the socket's entry, or an error message (no such socket).
  alignas(nlmsghdr) char buf[8192];
  while (true) {
    ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tableError(errno);
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) {
        return Error("the client's socket is not in the socket table", ErrorKind::kNotFound);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only a socket that a process still holds open carries its owner: the kernel keeps a
      // closed connection's end (time-wait, or an orphan waiting for its last segments) and a
      // half-open one (a request socket) without one, and reports uid 0 for them.
      if (!heldOpen(*d)) {
        return Error("the client's socket is closed or not yet open, so its account cannot be told",
                     ErrorKind::kPermission);
      }
      return static_cast<uid_t>(d->idiag_uid);
    }
    if (n == 0) return Error("the client's socket is not in the socket table", ErrorKind::kNotFound);
  }
}

}  // namespace platform
