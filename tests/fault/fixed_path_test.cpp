// The safe opening of fixed paths, against what another user could plant:
// the module alone, on real paths of a private /tmp.
#include "fixed_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "paths.h"
#include "system.h"

namespace {

// Shared by the FixedPath tests. The first leaves its FIFO here, so the later ones remove what
// they find before they plant their own entry.
const char* P = "/tmp/fixed_path_probe";

TEST(FixedPath, CreatesPrivateFifoWhenMissing) {
  // O_NONBLOCK lets the read end open although no writer exists.
  int fd = openOrCreateFifo(P, O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << fixedPathStrerror(errno);
  struct stat st;
  // lstat looks at the entry itself, so a link to a FIFO would not pass for one.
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
      {"symbolic link",
       [] {
         testsys::writeFile("/tmp/victim", "v");
         symlink("/tmp/victim", P);
       },
       ELOOP},
      {"regular file", [] { testsys::writeFile(P, "x"); }, kFixedNotFifo},
      {"directory", [] { mkdir(P, 0700); }, kFixedNotFifo},
      {"foreign FIFO",
       [] {
         mkfifo(P, 0666);
         chown(P, 4242, 4242);
       },
       kFixedNotOwner},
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
  EXPECT_EQ(errno, kFixedLinked);
  unlink("/tmp/fixed_path_link");

  unlink(P);
  testsys::writeFile("/tmp/victim", "v");
  symlink("/tmp/victim", P);
  EXPECT_EQ(openOrCreateAppendFile(P), -1);
  EXPECT_EQ(errno, ELOOP);
  unlink(P);
  mkfifo(P, 0600);  // a FIFO must not hang the open
  EXPECT_EQ(openOrCreateAppendFile(P), -1);
  EXPECT_EQ(errno, kFixedNotRegular);
  EXPECT_EQ(testsys::slurp("/tmp/victim"), "v");
}

// 0 when openInstanceDir takes dir (its descriptor closed again), -1 with
// errno when it refuses it.
int prepareInstanceDir(const char* dir) {
  int fd = openInstanceDir(dir);
  if (fd == -1) return -1;
  close(fd);
  return 0;
}

TEST(InstanceDir, IsCreatedPrivateOrTakenOnlyWhenOurs) {
  const char* D = "/tmp/instance_probe";
  rmdir(D);
  ASSERT_EQ(prepareInstanceDir(D), 0) << fixedPathStrerror(errno);
  struct stat st;
  ASSERT_EQ(lstat(D, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(prepareInstanceDir(D), 0);  // there already: taken
  chmod(D, 0755);                       // others may read, not write: taken
  EXPECT_EQ(prepareInstanceDir(D), 0);
  rmdir(D);

  struct Case {
    const char* what;
    const char* dir;
    void (*plant)();
    int err;
  } cases[] = {
      {"relative", "instance_probe", [] {}, kFixedRelative},
      {"symbolic link", "/tmp/instance_probe",
       [] {
         mkdir("/tmp/victim_dir", 0700);
         symlink("/tmp/victim_dir", "/tmp/instance_probe");
       },
       ELOOP},
      {"regular file", "/tmp/instance_probe",
       [] { testsys::writeFile("/tmp/instance_probe", "x"); }, kFixedNotDir},
      {"FIFO", "/tmp/instance_probe", [] { mkfifo("/tmp/instance_probe", 0600); }, kFixedNotDir},
      {"another's", "/tmp/instance_probe",
       [] {
         mkdir("/tmp/instance_probe", 0700);
         chown("/tmp/instance_probe", 4242, 4242);
       },
       kFixedNotOwner},
      {"group-writable", "/tmp/instance_probe",
       [] {
         mkdir("/tmp/instance_probe", 0700);
         chmod("/tmp/instance_probe", 0770);
       },
       kFixedOpenDir},
      {"world-writable", "/tmp/instance_probe",
       [] {
         mkdir("/tmp/instance_probe", 0700);
         chmod("/tmp/instance_probe", 01777);
       },
       kFixedOpenDir},
      {"no parent", "/tmp/no_such_parent/instance", [] {}, ENOENT},
  };
  for (const auto& c : cases) {
    unlink(D);
    rmdir(D);
    c.plant();
    errno = 0;
    EXPECT_EQ(prepareInstanceDir(c.dir), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what << ": " << fixedPathStrerror(errno);
  }
  unlink(D);
  rmdir(D);
  rmdir("/tmp/victim_dir");
}

TEST(InstanceDir, MovesEveryFixedPathIntoIt) {
  // Keeps pointers, not copies, and the loop at the end reads them again, so the old texts must
  // outlive the switch to the new directory.
  const char* before[] = {PIPE_FROM_INT, PIPE_TO_INT,  PIPE_STATUS,   PIPE_STRING,
                          PIPE_PRINTER,  FILE_PRINTER, OVERSEER_LOCK, INTERP_LOCK};
  for (const char* p : before) EXPECT_EQ(std::string(p).rfind("/tmp/mon_", 0), 0u) << p;
  // The two trailing slashes check that the directory is joined to each name with exactly one.
  ASSERT_EQ(usePathsIn("/tmp/inst//"), 0);
  const char* after[] = {PIPE_FROM_INT, PIPE_TO_INT,  PIPE_STATUS,   PIPE_STRING,
                         PIPE_PRINTER,  FILE_PRINTER, OVERSEER_LOCK, INTERP_LOCK};
  // substr(5) drops "/tmp/", so "/tmp/mon_x" is expected to become "/tmp/inst/mon_x".
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(std::string(after[i]), "/tmp/inst/" + std::string(before[i]).substr(5));
  rmdir("/tmp/inst");
}

// The names in dir, sorted and joined ("" when empty or missing).
std::string entries(const std::string& dir) {
  std::string names;
  if (DIR* d = opendir(dir.c_str())) {
    std::vector<std::string> all;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        all.emplace_back(e->d_name);
    closedir(d);
    std::sort(all.begin(), all.end());
    for (const auto& n : all) names += n + " ";
  }
  return names;
}

// The instance directory that is itself a symbolic link is refused however
// its path is spelled: a trailing slash or "." makes the path's last
// component the link's target, which must not pass for the directory
// named.  A link above the directory is followed, and a real directory is
// taken however spelled.
TEST(InstanceDir, ALinkIsRefusedHoweverSpelled) {
  ASSERT_EQ(mkdir("/tmp/target", 0700), 0);
  ASSERT_EQ(symlink("/tmp/target", "/tmp/link"), 0);
  for (const char* spelled :
       {"/tmp/link", "/tmp/link/", "/tmp/link/.", "/tmp/link/./", "/tmp/link//", "/tmp/link/./."}) {
    errno = 0;
    EXPECT_EQ(openInstanceDir(spelled), -1) << spelled;
    EXPECT_EQ(errno, ELOOP) << spelled << ": " << fixedPathStrerror(errno);
    EXPECT_EQ(usePathsIn(spelled), -1) << spelled;
  }
  EXPECT_EQ(entries("/tmp/target"), "");

  ASSERT_EQ(mkdir("/tmp/real", 0700), 0);
  ASSERT_EQ(mkdir("/tmp/updir", 0700), 0);
  ASSERT_EQ(symlink("/tmp/updir", "/tmp/up"), 0);
  struct Case {
    const char* spelled;
    const char* holds;  // where the fixed paths then lie
  } taken[] = {{"/tmp/real/", "/tmp/real"},
               {"/tmp/real/.", "/tmp/real"},
               {"/tmp/real//./", "/tmp/real"},
               {"/tmp/up/inst", "/tmp/updir/inst"},
               {"/tmp/up/./inst/", "/tmp/updir/inst"}};
  for (const auto& c : taken) {
    ASSERT_EQ(usePathsIn(c.spelled), 0) << c.spelled << ": " << fixedPathStrerror(errno);
    int fd = openOrCreateFifo(PIPE_STATUS, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << c.spelled << ": " << fixedPathStrerror(errno);
    close(fd);
    EXPECT_EQ(entries(c.holds), "mon_status ") << c.spelled;
    unlink((std::string(c.holds) + "/mon_status").c_str());
  }
  EXPECT_EQ(entries("/tmp/target"), "");
}

// Once taken, the directory is the one every fixed path is reached
// through: a directory put at its path afterwards (here a link to
// another) is not where the FIFOs, the files and their replacements go.
TEST(InstanceDir, ASwapAfterItWasTakenIsNotFollowed) {
  ASSERT_EQ(mkdir("/tmp/target", 0700), 0);
  ASSERT_EQ(usePathsIn("/tmp/inst"), 0);
  ASSERT_EQ(rename("/tmp/inst", "/tmp/inst.taken"), 0);
  ASSERT_EQ(symlink("/tmp/target", "/tmp/inst"), 0);

  int fd = openOrCreateFifo(PIPE_STATUS, O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << fixedPathStrerror(errno);
  close(fd);
  fd = openOrCreateAppendFile(FILE_PRINTER);
  ASSERT_GE(fd, 0) << fixedPathStrerror(errno);
  close(fd);
  fd = lockFixedFile(OVERSEER_LOCK);
  ASSERT_GE(fd, 0) << fixedPathStrerror(errno);
  EXPECT_EQ(fixedLockHeld(OVERSEER_LOCK), 1);
  close(fd);
  struct stat before, after;
  ASSERT_EQ(lstatFixed(PIPE_STATUS, &before), 0);
  ASSERT_EQ(replaceFifo(PIPE_STATUS), 0) << fixedPathStrerror(errno);
  ASSERT_EQ(lstatFixed(PIPE_STATUS, &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  struct stat taken, watched;
  ASSERT_EQ(stat("/tmp/inst.taken", &taken), 0);
  ASSERT_EQ(stat(fixedDirForWatch(PIPE_STATUS).c_str(), &watched), 0);
  EXPECT_EQ(watched.st_ino, taken.st_ino);
  ASSERT_EQ(lstat(fixedPathForWatch(PIPE_STATUS).c_str(), &watched), 0);
  EXPECT_EQ(watched.st_ino, after.st_ino);

  EXPECT_EQ(entries("/tmp/inst.taken"), "mon_file_printer mon_overseer.lock mon_status ");
  EXPECT_EQ(entries("/tmp/target"), "");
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
  EXPECT_EQ(errno, kFixedNotRegular);
  unlink(P);
}

}  // namespace
