// ./run, the front command as a user starts the system: inside tmux, and
// its demonstration; each test in a private /tmp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "clients_fixture.h"
#include "fifo_peers.h"
#include "fixed_path.h"
#include "paths.h"
#include "system.h"

namespace {

using namespace testsys;
using namespace clients_sys;

// A tmux server of the test's own, on its own socket, for a user's session.
struct sTmux {
  std::string sock = "/tmp/tmux-test.sock";
  sTmux() {
    run({"-f", "/dev/null", "new-session", "-d", "-s", "user", "-x", "160", "-y", "48",
         "/bin/bash --norc --noprofile"});
  }
  ~sTmux() { run({"kill-server"}); }
  sRun run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/tmux", "-S", sock};
    argv.insert(argv.end(), args.begin(), args.end());
    return runToEnd(argv, "", 10000ms);
  }
  // One line per pane of the session's window index w: "ID HEIGHT COMMAND".
  std::vector<std::string> panes(const std::string& w) const {
    std::vector<std::string> r;
    std::string out = run({"list-panes", "-t", "user:" + w, "-F",
                           "#{pane_id} #{pane_height} #{pane_start_command}"})
                          .out;
    for (size_t from = 0, nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1)
      r.push_back(out.substr(from, nl - from));
    return r;
  }
  int windows() const {
    sRun r = run({"list-windows", "-t", "user"});
    return r.status == 0 ? static_cast<int>(count(r.out, "\n")) : -1;
  }
  std::string screen(const std::string& pane) const {
    return run({"capture-pane", "-p", "-J", "-t", pane}).out;
  }
  bool shows(const std::string& pane, const std::string& what) const {
    return waitFor([&] { return screen(pane).find(what) != std::string::npos; }, 10000ms);
  }
};

// The id of the pane whose start command holds what ("" when none).
std::string paneWith(const std::vector<std::string>& panes, const std::string& what,
                     int* height = nullptr) {
  for (const auto& p : panes)
    if (p.find(what) != std::string::npos) {
      if (height) *height = std::atoi(p.c_str() + p.find(' ') + 1);
      return p.substr(0, p.find(' '));
    }
  return "";
}

// ./run inside tmux: its panes in a new window of the user's session, the
// overseer's a strip of a few lines; a Ctrl-C in the printer pane does not
// lose the printer; when the system ends the user has the session back.
TEST(ClientsAlone, RunInsideTmuxOpensAWindowAndGivesTheSessionBack) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux here";
  sTmux t;
  ASSERT_EQ(t.windows(), 1);
  t.run({"send-keys", "-t", "user:0",
         "VIGILOG_BUILD_DIR=" + binDir() + " " + std::string(VIGILOG_SOURCE_DIR) + "/run",
         "Enter"});
  ASSERT_TRUE(waitFor([&] { return t.panes("1").size() == 3; }, 20000ms)) << t.screen("user:0");
  EXPECT_EQ(t.windows(), 2);
  std::vector<std::string> panes = t.panes("1");
  int overseerRows = 0, printerRows = 0;
  std::string overseerPane = paneWith(panes, "overseer (pid", &overseerRows);
  std::string printerPane = paneWith(panes, "--printer-pane", &printerRows);
  std::string interpPane = paneWith(panes, "VIGILOG_QUIT_ENDS_SYSTEM=1");
  ASSERT_FALSE(overseerPane.empty() || printerPane.empty() || interpPane.empty()) << panes.size();
  EXPECT_LE(overseerRows, 5);
  EXPECT_GE(printerRows, 30);
  ASSERT_TRUE(t.shows(interpPane, "interp>")) << t.screen(interpPane);
  EXPECT_TRUE(t.shows(interpPane, "sai e encerra o sistema")) << t.screen(interpPane);

  // Ctrl-C in the printer pane: the printer is offered again, and comes.
  ASSERT_TRUE(printerListening());
  t.run({"send-keys", "-t", printerPane, "C-c"});
  ASSERT_TRUE(t.shows(printerPane, "o printer parou")) << t.screen(printerPane);
  int fd = openOrCreateFifo(PIPE_PRINTER, O_WRONLY | O_NONBLOCK);
  EXPECT_EQ(fd, -1) << "a printer still reads";
  if (fd != -1) close(fd);
  t.run({"send-keys", "-t", printerPane, "Enter"});
  ASSERT_TRUE(printerListening());

  // quit in interp ends the system and closes the window; the user's
  // session stays, with its own window.
  t.run({"send-keys", "-t", interpPane, "quit", "Enter"});
  ASSERT_TRUE(waitFor([&] { return t.windows() == 1; }, 20000ms)) << t.screen(interpPane);
  EXPECT_EQ(t.run({"has-session", "-t", "user"}).status, 0);
  EXPECT_TRUE(waitFor(
      [] {
        return runToEnd({bin("interp"), "--timeout", "0.3", "status"}).status == 3;
      },
      10000ms));
}

TEST(ClientsAlone, RunDemoShowsAMatchAndAReportAndLeavesNothing) {
  setenv("VIGILOG_BUILD_DIR", binDir().c_str(), 1);
  sRun r = runToEnd({"/bin/bash", std::string(VIGILOG_SOURCE_DIR) + "/run", "--demo"}, "", 60000ms);
  ASSERT_TRUE(r.ended) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A match line (with the line's text, as the front command asks for),
  // a report block with its match line, then the shutdown.
  const std::string line4 = "app.log:     4 [erro] erro: tempo esgotado na ligação a 10.0.0.9\n";
  size_t match = r.out.find(line4);
  ASSERT_NE(match, std::string::npos) << r.out;
  size_t report =
      r.out.find("\nOcorrências nos últimos 60 segundos da string \"erro\"\nno ficheiro \"");
  ASSERT_NE(report, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(line4, report), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Sistema encerrado."), std::string::npos) << r.out;
  // Nothing left: no process of the tour is left for this (subreaper)
  // process to adopt, and the system's /tmp was not touched.
  EXPECT_TRUE(waitFor(
      [] {
        int st;
        return waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD;
      },
      5000ms));
  struct stat sb;
  EXPECT_EQ(lstat(PIPE_FROM_INT, &sb), -1);
}

}  // namespace
