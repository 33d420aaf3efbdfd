#include "internal/platform/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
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

// Both ends of one loopback connection, closed at scope end (-1 for an end that failed).
struct Connection {
  int client = -1, served = -1;
  explicit Connection(const Listener& l) {
    client = l.Connect();
    if (client >= 0) served = ::accept(l.fd, nullptr, nullptr);
  }
  ~Connection() {
    if (client >= 0) ::close(client);
    if (served >= 0) ::close(served);
  }
};

TEST(LoopbackPeer, NamesTheAccountOfTheClient) {
  Listener l;
  ASSERT_GE(l.fd, 0);
  Connection c(l);
  ASSERT_GE(c.served, 0);
  auto uid = LoopbackPeerUid(c.served);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
  // From the client's side the peer is the listener's socket, of the same account.
  auto back = LoopbackPeerUid(c.client);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, ::geteuid());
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

TEST(LoopbackPeer, APeerThatIsNotAnOpenSocketIsAnError) {
  // Not a socket at all.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(LoopbackPeerUid(p[0]));
  ::close(p[0]);
  ::close(p[1]);
  // A client's socket tells its account only while a process holds it open: once closed, the
  // kernel keeps its end without an owner (and reports uid 0 for it), or drops it.
  enum class End { ShutItsSending, Closed, Reset };
  const struct {
    End end;
    bool named;
  } cases[] = {{End::ShutItsSending, true}, {End::Closed, false}, {End::Reset, false}};
  Listener l;
  ASSERT_GE(l.fd, 0);
  for (const auto& tc : cases) {
    Connection c(l);
    ASSERT_GE(c.served, 0);
    if (tc.end == End::ShutItsSending) {
      ::shutdown(c.client, SHUT_WR);
    } else {
      if (tc.end == End::Reset) {
        struct linger hard {
          1, 0
        };
        ::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      ::close(c.client);
      c.client = -1;
    }
    auto uid = LoopbackPeerUid(c.served);
    EXPECT_EQ(static_cast<bool>(uid), tc.named) << static_cast<int>(tc.end);
    if (uid) {
      EXPECT_EQ(*uid, ::geteuid());
    }
  }
}

// A process with no descriptor left for the lookup cannot tell the account: that is its own
// limit (busy), never a verdict on the client, and the lookup passes once a descriptor is free.
TEST(LoopbackPeer, NoDescriptorLeftForTheLookupIsBusy) {
  Listener l;
  ASSERT_GE(l.fd, 0);
  Connection c(l);
  ASSERT_GE(c.served, 0);
  // Every descriptor below the limit is taken: the lowest free one is the limit.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto full = LoopbackPeerUid(c.served);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(full) << "read as uid " << *full;
  EXPECT_TRUE(Is(full.error(), ErrorKind::kBusy)) << full.error().message();
  auto uid = LoopbackPeerUid(c.served);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
}

TEST(LoopbackPeer, AClosedClientOfAnotherAccountIsNeverTakenForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client under another account needs root to change its user";
  Listener l;
  ASSERT_GE(l.fd, 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child becomes "nobody", connects, sends and closes at once.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int c = l.Connect();
    if (c < 0) _exit(3);
    if (::write(c, "GET / HTTP/1.1\r\n\r\n", 18) != 18) _exit(4);
    ::close(c);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int served = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  auto uid = LoopbackPeerUid(served);
  EXPECT_FALSE(uid) << "read as uid " << *uid;
  ::close(served);
}

}  // namespace
}  // namespace platform
