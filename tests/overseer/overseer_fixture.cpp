/*
 * Helpers that drive a real overseer process and judge it from outside: by its answers, its
 * watchers' match lines and /proc. The waiting helpers poll a condition up to a time limit and
 * give false or -1 when it runs out, so callers must test the result. SetUp opens the printer,
 * starts the overseer and connects the interpreter, and the other fixture methods build on that.
 * Match lines are told apart by line number, so nothing else may append to a watched file
 * meanwhile.
 */
#include "overseer_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <sstream>

namespace overseer_sys {

std::string entry(pid_t pid, const std::string& path, const std::string& strings) {
  return "PID: " + std::to_string(pid) + "\nFILEPATH: " + path + "\nSTRINGS: " + strings;
}

std::string inWd(const std::string& path) { return path.starts_with('/') ? path : WD + "/" + path; }

long lineCount(const std::string& path) {
  std::string text = slurp(inWd(path));
  return std::count(text.begin(), text.end(), '\n');
}

std::string linkOf(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A killed child can still be signalled while it is a zombie, so this turns true only after its
// parent has reaped it.
bool gone(pid_t pid) {
  return waitFor([&] { return kill(pid, 0) == -1 && errno == ESRCH; }, 5000ms);
}

bool running(pid_t pid) {
  char s = stateOf(pid);
  return s != 0 && s != 'Z';
}

void mkdirs(const std::string& d) { mkdir(d.c_str(), 0755); }

pid_t watcherPid(pid_t ov, const std::string& path) {
  pid_t pid = -1;
  waitFor(
      [&] {
        for (pid_t c : childrenOf(ov)) {
          // Between fork and exec a child still shows the overseer's own arguments, so it is not
          // taken for a watcher yet. The path is compared as text: "./f.log" does not match
          // "f.log".
          Strings argv = argvOf(c);
          if (argv == Strings{"daemon", path} && running(c)) pid = c;
        }
        return pid != -1;
      },
      10000ms);
  return pid;
}

bool outputAt(pid_t pid, const std::string& dest) {
  return waitFor([&] { return descriptorsOf(pid)[0] == dest; }, 10000ms);
}

bool signalsWaiting(pid_t pid) { return pending(pid, {SIGUSR1, SIGUSR2, SIGIO, SIGFPE, SIGPIPE}); }

bool stop(pid_t pid) {
  kill(pid, SIGSTOP);
  return waitFor([&] { return stateOf(pid) == 'T'; }, 5000ms);
}

// Looked at in this order: nothing pending, asleep, PIPE_STRING not held (a
// watcher that took a hand-over signal holds PIPE_STRING before it sleeps).
bool idle(pid_t pid) {
  return waitFor(
      [&] { return !signalsWaiting(pid) && stateOf(pid) == 'S' && !holds(pid, PIPE_STRING); },
      10000ms);
}

OverseerStart startIn(const std::string& dir, bool linkDaemon, const std::string& exe,
                      bool dropCaps) {
  mkdirs(dir);
  // If the link is already there, symlink fails and the old one stays, so a directory can be used
  // again.
  if (linkDaemon) symlink((binDir() + "/daemon").c_str(), (dir + "/daemon").c_str());
  OverseerStart how = OverseerStart::in(dir);
  how.argv = {exe};
  // Gives {DROPCAPS, exe}: dropcaps executes its first argument.
  if (dropCaps) how.argv.insert(how.argv.begin(), DROPCAPS);
  return how;
}

void OverseerTest::SetUp() {
  mkdirs(WD);
  writeFile(WD + "/f.log", "one\n");
  writeFile(WD + "/g.log", "");
  // A watcher begins to watch once a printer window reads.
  ASSERT_TRUE(printer.open());
  ov_ = std::make_unique<Overseer>(startIn());
  ASSERT_TRUE(in.connect());
}

pid_t OverseerTest::watch(const std::string& path) {
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(in.ask(ADD_FILE, {path}), FILE_ADDED);
  return watcherOf(path);
}

bool OverseerTest::appendUntilShown(const std::string& path, const std::string& s,
                                    const std::string& dest) {
  // Holds the match line of every probe so far, as an early one may show only during a later
  // round.
  Strings wanted;
  auto shown = [&](const std::string& text) {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](const std::string& w) { return text.find(w) != std::string::npos; });
  };
  // At 250 ms a round, this gives up after about 10 s.
  for (int k = 0; k < 40; ++k) {
    appendFile(inWd(path), "probe " + std::to_string(k) + " " + s + "\n");
    // Counted after the append, so the count is the probe's own line number: 2 for the first one
    // after "one\n".
    wanted.push_back(matchLine(path, lineCount(path), s));
    if (dest == PIPE_PRINTER ? printer.waitFor(shown, 250ms)
                             : waitFor([&] { return shown(slurp(FILE_PRINTER)); }, 250ms))
      return true;
  }
  return false;
}

void OverseerTest::sync(const std::string& path) {
  ASSERT_EQ(in.ask(ADD_STRING, {path, "\x01sync"}), STRING_ADDED);
  ASSERT_EQ(in.ask(REMOVE_STRING, {path, "\x01sync"}), STRING_REMOVED);
}

Strings OverseerTest::matchesFor(const std::string& path, const std::string& line) {
  appendFile(inWd(path), line + "\n");
  std::string head = matchLine(path, lineCount(path), "");
  // With an empty string the match line ends in "[]" and a line break; cutting two characters
  // leaves the open bracket.
  head.resize(head.size() - 2);  // "path: <number> ["
  sync(path);
  std::istringstream text(printer.settle(50ms));
  Strings found;
  for (std::string l; std::getline(text, l);)
    if (l.starts_with(head) && l.ends_with("]"))
      found.push_back(l.substr(head.size(), l.size() - head.size() - 1));
  return found;
}

}  // namespace overseer_sys
