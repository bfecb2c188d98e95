/*
 * Starts other programs through one helper, spawn, which prepares their descriptors, signal state
 * and process group. Pipeline::start calls it for tail first, because grep must join the group
 * named by tail's pid; the caller then reads the matches from out_. stop kills that group, reaps
 * both children and clears the members, so a second call does nothing. runProgram uses the same
 * helper but waits for its child at once.
 */
#include "pipeline.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The pointers refer to argv's own strings, so argv must outlive the result.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  return a;
}

// Spawns argv with descriptors in, out (-1: /dev/null) and standard error
// to /dev/null, into process group pgid (0: a new group of its own).
}  // namespace

pid_t spawn(const std::vector<std::string>& argv, int in, int out, pid_t pgid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The actions run in order, so a given descriptor replaces the /dev/null just opened. The copy
  // dup2 makes lacks close-on-exec, while the pipe2 originals close at exec.
  if (in != -1) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out != -1) posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  // An ignored SIGPIPE would stay ignored across exec, and writing to a closed pipe would no
  // longer end the child.
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setflags(&at,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, pgid);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &dfl);
  std::vector<char*> a = cArgs(argv);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, &at, a.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  return pid;
}

bool Pipeline::start(const std::string& file, const std::vector<std::string>& strings) {
  return start(std::vector<std::string>{file}, strings);
}

bool Pipeline::start(const std::vector<std::string>& files,
                     const std::vector<std::string>& strings) {
  int link[2], result[2];
  if (pipe2(link, O_CLOEXEC) == -1) return false;
  if (pipe2(result, O_CLOEXEC) == -1) {
    close(link[0]);
    close(link[1]);
    return false;
  }
  std::vector<std::string> t = {"tail", "-n0", "-F"};
  t.insert(t.end(), files.begin(), files.end());
  tail_ = spawn(t, -1, link[1], 0);
  std::vector<std::string> g = {"grep", "-F", "--line-buffered"};
  for (const auto& s : strings) {
    g.push_back("-e");
    g.push_back(s);
  }
  if (tail_ > 0) grep_ = spawn(g, link[0], result[1], tail_);
  // The parent must give up these ends, or a reader would never see end of file after the writing
  // child is gone.
  close(link[0]);
  close(link[1]);
  close(result[1]);
  out_ = result[0];
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  return tail_ > 0 && grep_ > 0;
}

void Pipeline::stop() {
  if (tail_ > 0) kill(-tail_, SIGKILL);
  int st;
  if (tail_ > 0) waitpid(tail_, &st, 0);
  if (grep_ > 0) waitpid(grep_, &st, 0);
  if (out_ != -1) close(out_);
  tail_ = grep_ = -1;
  out_ = -1;
}

int runProgram(const std::vector<std::string>& argv, const std::string& outPath) {
  int out = -1;
  if (!outPath.empty()) out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Our own process group, so that it is ours to wait for.
  pid_t pid = spawn(argv, -1, out, getpgrp());
  if (out != -1) close(out);
  if (pid <= 0) return -1;
  int st;
  if (waitpid(pid, &st, 0) != pid) return -1;
  // A child ended by a signal has no exit status and gives -1; a normal exit with 2 gives 2.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
