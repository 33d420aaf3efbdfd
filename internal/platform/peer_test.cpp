#include "internal/platform/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

// A listener on 127.0.0.1 with a port of the system's choosing, closed at scope end.
struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int Connect() const {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      return -1;
    }
    return c;
  }
};

TEST(LoopbackPeer, NamesTheAccountOfTheClient) {
  Listener l;
  ASSERT_GE(l.fd, 0);
  int client = l.Connect();
  ASSERT_GE(client, 0);
  int served = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  auto uid = LoopbackPeerUid(served);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
  // From the client's side the peer is the listener's socket, of the same account.
  auto back = LoopbackPeerUid(client);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, ::geteuid());
  ::close(client);
  ::close(served);
}

TEST(LoopbackPeer, TellsAnotherAccountApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client under another account needs root to change its user";
  Listener l;
  ASSERT_GE(l.fd, 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child becomes "nobody", connects, and holds the connection until the parent is done.
    ::close(ready[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int c = l.Connect();
    if (c < 0) _exit(3);
    char b;
    while (::read(ready[0], &b, 1) < 0) {
    }
    _exit(0);
  }
  ::close(ready[0]);
  int served = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  auto uid = LoopbackPeerUid(served);
  ::close(ready[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, 65534u);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(served);
}

TEST(LoopbackPeer, AGoneOrNonSocketPeerIsAnError) {
  // Not a socket at all.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(LoopbackPeerUid(p[0]));
  ::close(p[0]);
  ::close(p[1]);
  // A connection whose client is gone: its socket leaves the table (or lingers in a closing
  // state of the same account); never another account.
  Listener l;
  ASSERT_GE(l.fd, 0);
  int client = l.Connect();
  ASSERT_GE(client, 0);
  int served = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  struct linger hard {
    1, 0
  };
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(client);
  auto uid = LoopbackPeerUid(served);
  if (uid) {
    EXPECT_EQ(*uid, ::geteuid());
  }
  ::close(served);
}

}  // namespace
}  // namespace platform
