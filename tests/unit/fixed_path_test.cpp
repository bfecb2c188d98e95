// The safe opening of fixed paths, against what another user could plant.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixed_path.h"
#include "system.h"

namespace {

const char* P = "/tmp/fixed_path_probe";

TEST(FixedPath, CreatesPrivateFifoWhenMissing) {
  int fd = openOrCreateFifo(P, O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << fixedPathStrerror(errno);
  struct stat st;
  ASSERT_EQ(lstat(P, &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
}

TEST(FixedPath, RefusesWhatDoesNotBelongAtAFifoPath) {
  struct Case {
    const char* what;
    void (*plant)();
    int err;
  } cases[] = {
      {"symbolic link", [] { testsys::writeFile("/tmp/victim", "v"); symlink("/tmp/victim", P); },
       ELOOP},
      {"regular file", [] { testsys::writeFile(P, "x"); }, FIXED_NOT_FIFO},
      {"directory", [] { mkdir(P, 0700); }, FIXED_NOT_FIFO},
      {"foreign FIFO", [] { mkfifo(P, 0666); chown(P, 4242, 4242); }, FIXED_NOT_OWNER},
  };
  // Refused before any blocking open could wait for a peer.
  for (const auto& c : cases) {
    unlink(P);
    rmdir(P);
    c.plant();
    EXPECT_EQ(openOrCreateFifo(P, O_RDONLY), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  for (const auto& c : cases) {
    unlink(P);
    rmdir(P);
    c.plant();
    for (int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK}) {
      errno = 0;
      EXPECT_EQ(openOrCreateFifo(P, flags), -1) << c.what;
      EXPECT_EQ(errno, c.err) << c.what << ": " << fixedPathStrerror(errno);
    }
  }
  EXPECT_EQ(testsys::slurp("/tmp/victim"), "v");
}

TEST(FixedPath, FallbackFileAppendsAndRefusesLinks) {
  unlink(P);
  int fd = openOrCreateAppendFile(P);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "a", 1), 1);
  close(fd);
  fd = openOrCreateAppendFile(P);  // never truncated
  EXPECT_EQ(write(fd, "b", 1), 1);
  close(fd);
  EXPECT_EQ(testsys::slurp(P), "ab");

  ASSERT_EQ(link(P, "/tmp/fixed_path_link"), 0);
  EXPECT_EQ(openOrCreateAppendFile(P), -1);
  EXPECT_EQ(errno, FIXED_LINKED);
  unlink("/tmp/fixed_path_link");

  unlink(P);
  testsys::writeFile("/tmp/victim", "v");
  symlink("/tmp/victim", P);
  EXPECT_EQ(openOrCreateAppendFile(P), -1);
  EXPECT_EQ(errno, ELOOP);
  unlink(P);
  mkfifo(P, 0600);  // a FIFO must not hang the open
  EXPECT_EQ(openOrCreateAppendFile(P), -1);
  EXPECT_EQ(errno, FIXED_NOT_REGULAR);
  EXPECT_EQ(testsys::slurp("/tmp/victim"), "v");
}

// Whether a server holds its lock is told without taking the lock (a
// server starting meanwhile must not be refused) and without creating the
// lock file.
TEST(FixedPath, LockHeldIsToldWithoutTakingOrCreating) {
  unlink(P);
  EXPECT_EQ(fixedLockHeld(P), 0);
  struct stat st;
  EXPECT_EQ(lstat(P, &st), -1) << "the lock file was created";

  int lock = lockFixedFile(P);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(fixedLockHeld(P), 1);
  EXPECT_EQ(fixedLockHeld(P), 1);  // the look took nothing: still held, still ours
  close(lock);
  EXPECT_EQ(fixedLockHeld(P), 0);  // the file stays, unlocked
  lock = lockFixedFile(P);         // and a server can take it again
  ASSERT_GE(lock, 0);
  close(lock);

  unlink(P);
  symlink("/tmp/victim", P);
  EXPECT_EQ(fixedLockHeld(P), -1);
  EXPECT_EQ(errno, ELOOP);
  unlink(P);
  mkfifo(P, 0600);
  EXPECT_EQ(fixedLockHeld(P), -1);
  EXPECT_EQ(errno, FIXED_NOT_REGULAR);
  unlink(P);
}

}  // namespace
