/*
 * Passes a request from one interpreter to another over a local socket, with the reply coming back
 * on the same connection. forwardSend sends the request together with an eventfd holding 1; the
 * serving side takes it with forwardAccept, must win forwardClaim before performing it, and
 * answers with forwardReply. Claiming and withdrawing both read that one count, so only one of
 * them can succeed. forwardListen records the identity of its socket file, which forwardUnlisten
 * checks before removing the path.
 */
#include "forward.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fixed_path.h"
#include "paths.h"
#include "protocol.h"

namespace {

// The socket we put at INTERP_SOCKET, as stat saw it there.
dev_t ourDev = 0;
ino_t ourIno = 0;

// A request as the overseer reads it: code byte, then per argument one
// length byte and its bytes, and nothing after.  Codes without an answer
// the overseer knows are refused: it would send none.
bool wholeRequest(const unsigned char* b, size_t n) {
  if (n == 0 || b[0] >= ncommands) return false;
  size_t at = 1;
  for (int i = 1; i < fieldCount(b[0]); ++i) {
    if (at >= n) return false;
    // A length of 0 is allowed. With one argument "ab" the bytes are code, 2, a, b: at goes from 1
    // to 4, which equals n. An overlong length pushes at past n and is refused.
    at += 1 + static_cast<size_t>(b[at]);
  }
  return at == n;
}

bool isEventfd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[64] = {};
  // readlink adds no NUL; the zeroed buffer, filled to one byte less than its size, supplies it.
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 && std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

bool addressOf(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // A path of exactly the array's size is refused too, as its NUL would not fit.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The uid and pid at the other end of a connected socket.
bool peerOf(int fd, ucred& cr) {
  socklen_t len = sizeof cr;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0;
}

}  // namespace

Fd forwardListen() {
  std::string path = fixedPathForWatch(INTERP_SOCKET);
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) return Fd();
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".new.%d.%016llx", static_cast<int>(getpid()),
                static_cast<unsigned long long>(r));
  std::string fresh = path + suffix;
  sockaddr_un a;
  if (!addressOf(fresh, a)) return Fd();
  Fd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return Fd();
  // Made private, and only then put at the fixed path.
  mode_t old = umask(077);
  int bound = bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  umask(old);
  if (bound == -1) return Fd();
  struct stat st;
  // Listening comes before the rename, so whoever finds the fixed path can connect at once. The
  // rename replaces an older socket in one step, and lstat has to run while the fresh name still
  // exists.
  if (listen(s.get(), SOMAXCONN) == -1 || lstat(fresh.c_str(), &st) == -1 ||
      rename(fresh.c_str(), path.c_str()) == -1) {
    unlink(fresh.c_str());
    return Fd();
  }
  ourDev = st.st_dev;
  ourIno = st.st_ino;
  return s;
}

void forwardUnlisten(Fd& listener, bool removePath) {
  if (!listener.valid()) return;
  if (removePath) {
    std::string path = fixedPathForWatch(INTERP_SOCKET);
    struct stat st;
    // Another interpreter may have renamed its own socket over the path since; that one must stay.
    if (lstat(path.c_str(), &st) == 0 && st.st_dev == ourDev && st.st_ino == ourIno)
      unlink(path.c_str());
  }
  listener.reset();
}

bool forwardAccept(int listener, sForwarded& f) {
  for (;;) {
    Fd c(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c.valid()) {
      // A signal or a client that gave up early does not end the search; any other failure, such
      // as an empty queue, does.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return false;
    }
    ucred cr;
    if (!peerOf(c.get(), cr) || cr.uid != geteuid()) continue;
    // The waiter sends its request as soon as it is connected.
    pollfd p{c.get(), POLLIN, 0};
    // A silent client costs at most half a second, then is passed over.
    if (poll(&p, 1, 500) != 1) continue;
    unsigned char buf[1024];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(c.get(), &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    Fd token;
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); n > 0 && h != nullptr; h = CMSG_NXTHDR(&m, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
      int fd;
      std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
      token.reset(fd);
    }
    // One packet is one request, so truncation means it was too long. A connection closed without
    // sending, as forwardListening makes, arrives here with n 0 and is skipped.
    if (n <= 0 || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || !token.valid() ||
        !isEventfd(token.get()) || !wholeRequest(buf, static_cast<size_t>(n)))
      continue;
    // Without O_NONBLOCK, forwardClaim would hang on a withdrawn token instead of failing.
    int fl = fcntl(token.get(), F_GETFL);
    if (fl == -1 || fcntl(token.get(), F_SETFL, fl | O_NONBLOCK) == -1) continue;
    f.conn = std::move(c);
    f.token = std::move(token);
    f.request.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    f.pid = cr.pid;
    return true;
  }
}

// The read resets the count from 1 to 0, so it succeeds once; false means the sender has withdrawn
// the request, or the read failed.
bool forwardClaim(sForwarded& f) {
  uint64_t count = 0;
  return read(f.token.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool forwardReply(int conn, char kind, const std::string& body) {
  std::string msg(1, kind);
  msg += body;
  for (;;) {
    ssize_t n = send(conn, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // True means the packet was queued, not that the waiter has read it.
    if (n == static_cast<ssize_t>(msg.size())) return true;
    if (n == -1 && errno == EINTR) continue;
    if (n != -1 || errno != EAGAIN) return false;
    pollfd p{conn, POLLOUT, 0};
    if (poll(&p, 1, 3000) != 1 || !(p.revents & POLLOUT)) return false;
  }
}

namespace {

// A connection to INTERP_SOCKET whose listener is holder, of our uid.
Fd connectHolder(pid_t holder) {
  sockaddr_un a;
  if (!addressOf(fixedPathForWatch(INTERP_SOCKET), a)) return Fd();
  // Non-blocking: a full backlog fails at once (EAGAIN) instead of
  // waiting; a connection to a listener is made at once otherwise.
  Fd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid() || connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) return Fd();
  ucred cr;
  // The credentials are those of the process that called listen, so a socket left by an
  // interpreter other than holder is rejected.
  if (!peerOf(s.get(), cr) || cr.uid != geteuid() || cr.pid != holder) return Fd();
  return s;
}

}  // namespace

bool forwardListening(pid_t holder) { return connectHolder(holder).valid(); }

// On success the caller keeps both the connection, for the reply, and token, for forwardWithdraw.
// An invalid result means the request was not sent, though token may still be open.
Fd forwardSend(pid_t holder, const std::string& request, Fd& token) {
  token.reset(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!token.valid()) return Fd();
  Fd s = connectHolder(holder);
  if (!s.valid()) return Fd();
  iovec iov{const_cast<char*>(request.data()), request.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* h = CMSG_FIRSTHDR(&m);
  h->cmsg_level = SOL_SOCKET;
  h->cmsg_type = SCM_RIGHTS;
  h->cmsg_len = CMSG_LEN(sizeof(int));
  int fd = token.get();
  std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
  if (sendmsg(s.get(), &m, MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return Fd();
  return s;
}

// True means no claim can succeed any more. False usually means the holder has claimed the request
// and may be performing it.
bool forwardWithdraw(int token) {
  uint64_t count = 0;
  return read(token, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}
