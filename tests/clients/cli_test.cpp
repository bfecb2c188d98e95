// The command-line conventions of every program of ours: --help prints the
// usage on standard output and exits 0, --version prints the version and
// exits 0, an unknown option prints the usage on standard error and exits
// 2, and none of them starts anything or touches /tmp.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "system.h"

namespace {

using namespace testsys;

struct sRun {
  bool ended = false;
  int status = -1;
  std::string out, err;
};

sRun run(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1) return {};
  Session s(argv, "/", Stdio{-1, out[1], err[1]});
  close(out[1]);
  close(err[1]);
  sRun r;
  auto never = [](const std::string&) { return false; };
  readUntil(out[0], r.out, never, 10000ms);
  readUntil(err[0], r.err, never, 2000ms);
  close(out[0]);
  close(err[0]);
  int st;
  r.ended = s.wait(&st, 10000ms);
  if (r.ended) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::vector<std::string> tmpEntries() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/tmp")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

struct Program {
  std::string name;  // as it names itself
  std::string path;
  bool takesArguments;
};

std::vector<Program> programs() {
  std::vector<Program> p = {
      {"interp", binDir() + "/interp", true},
      {"printer", binDir() + "/printer", false},
      {"pipe_sem_reader", binDir() + "/pipe_sem_reader", false},
      {"overseer", binDir() + "/overseer", false},
      {"main", binDir() + "/main", false},
      // The front command, with the programs of this build.
      {"vigilog", sourceDir() + "/tools/vigilog", false},
  };
  setenv("VIGILOG_BUILD_DIR", binDir().c_str(), 1);
  return p;
}

TEST(CommandLine, HelpVersionAndUnknownOptions) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    sRun r = run({p.path, "--help"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Uso: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(p.name), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run({p.path, "-h"}).out, r.out);
    const std::string usage = r.out;

    r = run({p.path, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, p.name + " (vigilog) " VIGILOG_VERSION "\n");
    EXPECT_EQ(r.err, "");

    for (const char* bad : {"--no-such-option", "-x"}) {
      SCOPED_TRACE(bad);
      r = run({p.path, bad});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(std::string(p.name) + ": opção desconhecida \"" + bad + "\""),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
    }
    if (!p.takesArguments) {
      r = run({p.path, "/tmp/other"});
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find("Uso: "), std::string::npos) << r.err;
    }
  }
  // None of it started a server or made a FIFO.
  EXPECT_EQ(tmpEntries(), checkoutTmpEntries());
}

}  // namespace
