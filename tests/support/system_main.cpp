// Entry point of the tests that start the real programs: a private /tmp
// and a child subreaper before any test runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "system.h"

namespace {

bool writeProc(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd == -1) return false;
  bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
  close(fd);
  return ok;
}

// A mount namespace of our own with a fresh tmpfs on /tmp.  As root the
// namespace is entered directly; otherwise through a user namespace that
// maps us to ourselves.
bool enterPrivateTmp(std::string& why) {
  if (unshare(CLONE_NEWNS) == -1) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == -1) {
      why = std::string("unshare: ") + strerror(errno);
      return false;
    }
    char map[64];
    snprintf(map, sizeof map, "%u %u 1", uid, uid);
    writeProc("/proc/self/setgroups", "deny");
    writeProc("/proc/self/uid_map", map);
    snprintf(map, sizeof map, "%u %u 1", gid, gid);
    writeProc("/proc/self/gid_map", map);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
    why = std::string("mount --make-rprivate /: ") + strerror(errno);
    return false;
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == -1) {
    why = std::string("mount tmpfs /tmp: ") + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  std::string why;
  if (!enterPrivateTmp(why)) {
    // Without a private /tmp these tests would meet the fixed paths of a
    // system that may be running by hand: refuse rather than collide.
    fprintf(stderr, "cannot make a private /tmp (%s); system tests not run\n", why.c_str());
    return 1;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  signal(SIGPIPE, SIG_IGN);
  int rc = RUN_ALL_TESTS();
  testsys::reapAll();
  return rc;
}
