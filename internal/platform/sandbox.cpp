#include "internal/platform/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "internal/platform/errno_text.h"

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif
#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup 425
#endif
#ifndef __NR_io_uring_enter
#define __NR_io_uring_enter 426
#endif
#ifndef __NR_io_uring_register
#define __NR_io_uring_register 427
#endif

namespace platform::internal {

namespace {

// Landlock's interface, as the kernel defines it (the system's header may be older than the
// kernel): the rights over files, the scopes, and the two structures.
constexpr uint64_t kWriteFile = 1ull << 1;
constexpr uint64_t kRemoveDir = 1ull << 4;
constexpr uint64_t kRemoveFile = 1ull << 5;
constexpr uint64_t kMakeChar = 1ull << 6;
constexpr uint64_t kMakeDir = 1ull << 7;
constexpr uint64_t kMakeReg = 1ull << 8;
constexpr uint64_t kMakeSock = 1ull << 9;
constexpr uint64_t kMakeFifo = 1ull << 10;
constexpr uint64_t kMakeBlock = 1ull << 11;
constexpr uint64_t kMakeSym = 1ull << 12;
constexpr uint64_t kRefer = 1ull << 13;             // ABI 2: links and renames across folders
constexpr uint64_t kTruncate = 1ull << 14;          // ABI 3
constexpr uint64_t kScopeAbstractUnix = 1ull << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ull << 1;        // ABI 6
constexpr uint32_t kRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

struct rulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};

struct __attribute__((packed)) pathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};

// Every change a write can make: the rights Landlock is asked to guard, all granted beneath the
// writable folders.
constexpr uint64_t kChanges = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg |
                              kMakeSock | kMakeFifo | kMakeBlock | kMakeSym | kRefer | kTruncate;
// The rights a rule on a single file may carry.
constexpr uint64_t kFileChanges = kWriteFile | kTruncate;

// The devices every program may write to: what is written there goes nowhere.
constexpr const char* kSinkDevices[] = {"/dev/null", "/dev/zero", "/dev/full"};

Error landlockError(const std::string& what) { return Error("Landlock: " + what, ErrorKind::kNoIsolation); }

Status addRule(int ruleset, const std::string& path, uint64_t access, bool folder) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return landlockError("open " + path + ": " + ErrnoText(errno));
  pathBeneathAttr rule{access, fd};
  const long rc = ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return landlockError("landlock_add_rule " + path + ": " + ErrnoText(err));
  return OkStatus();
}

// A system-call filter written as classic BPF, with jumps to named places resolved at the end.
class filterBuilder {
 public:
  void load(uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(uint32_t value) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }
  // Jumps to `place` when the loaded value `op` k (BPF_JEQ, BPF_JGE); else goes on.
  void jumpIf(uint16_t op, uint32_t k, int place) {
    patches_.push_back({code_.size(), place});
    code_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0));
  }
  void mark(int place) {
    if (static_cast<size_t>(place) >= places_.size()) places_.resize(static_cast<size_t>(place) + 1, 0);
    places_[static_cast<size_t>(place)] = code_.size();
  }
  std::vector<sock_filter> finish() {
    for (const auto& [at, place] : patches_)
      code_[at].jt = static_cast<uint8_t>(places_[static_cast<size_t>(place)] - at - 1);
    return std::move(code_);
  }

 private:
  std::vector<sock_filter> code_;
  std::vector<std::pair<size_t, int>> patches_;
  std::vector<size_t> places_;
};

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;  // no filter for this processor: a box that needs one is refused
#endif

// The filter socketFilter() describes.
const sock_fprog* buildSocketFilter() {
  if (kArch == 0) return nullptr;
  static const std::vector<sock_filter> code = [] {
    enum { kNative, kAllow, kRefuseRing, kRefuseCall, kSocket };
    filterBuilder b;
    b.load(offsetof(seccomp_data, arch));
    b.jumpIf(BPF_JEQ, kArch, kNative);
    b.ret(SECCOMP_RET_KILL_PROCESS);
    b.mark(kNative);
    b.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    b.jumpIf(BPF_JGE, 0x40000000u, kRefuseCall);  // the x32 ABI's numbers
#endif
    b.jumpIf(BPF_JEQ, __NR_socket, kSocket);
    b.jumpIf(BPF_JEQ, __NR_io_uring_setup, kRefuseRing);
    b.jumpIf(BPF_JEQ, __NR_io_uring_enter, kRefuseRing);
    b.jumpIf(BPF_JEQ, __NR_io_uring_register, kRefuseRing);
    b.ret(SECCOMP_RET_ALLOW);
    b.mark(kSocket);
    b.load(offsetof(seccomp_data, args[0]));  // the family, an int: the low half of the word
    b.jumpIf(BPF_JEQ, AF_INET, kAllow);
    b.jumpIf(BPF_JEQ, AF_INET6, kAllow);
    b.jumpIf(BPF_JEQ, AF_NETLINK, kAllow);
    b.ret(SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA));
    b.mark(kAllow);
    b.ret(SECCOMP_RET_ALLOW);
    b.mark(kRefuseRing);
    b.ret(SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    b.mark(kRefuseCall);
    b.ret(SECCOMP_RET_KILL_PROCESS);
    return b.finish();
  }();
  static const sock_fprog prog{static_cast<unsigned short>(code.size()),
                               const_cast<sock_filter*>(code.data())};
  return &prog;
}

// Writes `text` whole into the file at `path`; 0, or the errno value. Safe between fork and exec.
int writeWhole(const char* path, std::string_view text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

// A new network namespace's loopback is down: brings it up, so the command's own local services
// work. 0, or the errno value.
int loopbackUp() {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return errno;
  struct ifreq ifr {};
  ifr.ifr_name[0] = 'l';
  ifr.ifr_name[1] = 'o';
  int err = 0;
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) {
    err = errno;
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) err = errno;
  }
  ::close(sock);
  return err;
}

}  // namespace

std::string boxStepText(boxStep step) {
  switch (step) {
    case boxStep::kUserNamespace:
      return "user namespace: unshare";
    case boxStep::kUserMap:
      return "user namespace: uid_map";
    case boxStep::kNetworkNamespace:
      return "network namespace: unshare";
    case boxStep::kLoopback:
      return "network namespace: loopback";
    case boxStep::kLandlock:
      return "Landlock: landlock_restrict_self";
    case boxStep::kNoNewPrivileges:
      return "no new privileges: prctl";
    case boxStep::kSocketFilter:
      return "socket filter: seccomp";
    case boxStep::kNone:
      break;
  }
  return "exec";
}

Result<FileDesc> landlockRuleset(const std::vector<std::string>& writable) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kRulesetVersion);
  if (abi < 0) {
    const int err = errno;
    if (err == EOPNOTSUPP)
      return landlockError("turned off in this kernel (landlock_create_ruleset: " + ErrnoText(err) + ")");
    return landlockError("this kernel has none (landlock_create_ruleset: " + ErrnoText(err) + ")");
  }
  if (abi < 3) {
    return landlockError("the kernel's Landlock (ABI " + std::to_string(abi) +
                         ") cannot keep truncation out; ABI 3 or later is needed");
  }
  rulesetAttr attr{kChanges, 0, 0};
  size_t size = sizeof attr.handledAccessFs;
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof attr;
  }
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) return landlockError("landlock_create_ruleset: " + ErrnoText(errno));
  FileDesc ruleset(static_cast<int>(fd));
  for (const std::string& dir : writable) {
    if (Status st = addRule(ruleset.get(), dir, kChanges, true); !st.ok()) return st.error();
  }
  for (const char* dev : kSinkDevices) {
    if (::access(dev, F_OK) != 0) continue;
    if (Status st = addRule(ruleset.get(), dev, kFileChanges, false); !st.ok()) return st.error();
  }
  return ruleset;
}

int enterNamespaces(const childBox& box, boxStep* step) {
  if (box.userNamespace) {
    *step = boxStep::kUserNamespace;
    if (::unshare(CLONE_NEWUSER) != 0) return errno;
    if (box.mapRoot) {
      // Root stays root to its own files inside; the namespace gives it no capability outside.
      *step = boxStep::kUserMap;
      if (int err = writeWhole("/proc/self/setgroups", "deny"); err != 0) return err;
      if (int err = writeWhole("/proc/self/uid_map", "0 0 1\n"); err != 0) return err;
      if (int err = writeWhole("/proc/self/gid_map", "0 0 1\n"); err != 0) return err;
    }
  }
  if (box.noNetwork) {
    *step = boxStep::kNetworkNamespace;
    if (::unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0) return errno;
    *step = boxStep::kLoopback;
    if (int err = loopbackUp(); err != 0) return err;
  }
  *step = boxStep::kNone;
  return 0;
}

int enterRestrictions(const childBox& box, boxStep* step) {
  if (box.landlockRuleset < 0 && !box.noNetwork) return 0;
  // A program it runs can never gain privileges (a set-user-ID file) that would lift the box.
  *step = boxStep::kNoNewPrivileges;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (box.landlockRuleset >= 0) {
    *step = boxStep::kLandlock;
    if (::syscall(SYS_landlock_restrict_self, box.landlockRuleset, 0) != 0) return errno;
  }
  if (box.noNetwork) {
    *step = boxStep::kSocketFilter;
    if (box.socketFilter == nullptr) return ENOSYS;
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, box.socketFilter, 0, 0) != 0) return errno;
  }
  *step = boxStep::kNone;
  return 0;
}

const sock_fprog* socketFilter() { return buildSocketFilter(); }

}  // namespace platform::internal
