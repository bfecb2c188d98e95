// printer: the printer window of the log watcher.
//
// Shows every match line and report block that the watchers write, to the
// printer FIFO while an interpreter is connected and to the fallback file
// while none is: it reads PIPE_PRINTER and follows FILE_PRINTER from its
// end, each line once, whole lines at a time.  At a terminal that wants
// colour the match lines and report headers are coloured.  --time puts the
// local time of arrival before each line; --json writes JSON Lines
// instead (records.h); -n N first shows the last N lines of the fallback
// file; --exec CMD runs a command for each match line that arrives
// (actions.h, action_runner.h).  Exit status 2: a bad command line.
// Runs until SIGINT, SIGTERM or SIGHUP (exit status 0), or until its
// output's reader goes (0); a FIFO it cannot open, its signalfd failing,
// or a failed write ends it with status 1.
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "action_runner.h"
#include "actions.h"
#include "cli.h"
#include "fatal.h"
#include "fd.h"
#include "file_follow.h"
#include "fixed_path.h"
#include "highlight.h"
#include "i18n.h"
#include "line_assembler.h"
#include "monotonic_clock.h"
#include "paths.h"
#include "protocol.h"
#include "records.h"

namespace {

sPrinterOptions options;  // the command line
bool colour = false;      // highlight: a terminal that wants colour, and no --json
JsonRecords records;      // --json, --exec: the report block being read

sActionOptions actionOptions;       // --exec and its options
ActionRunner* actions = nullptr;    // --exec: its runs
std::vector<sMatchRecord> matched;  // --exec: the match records of the lines at hand

// Writes out whole.  Throws Fatal when the output is gone: status 0, silent,
// when its reader has gone (EPIPE); 1 on another failure.
void writeOut(const std::string& out) {
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = write(1, out.data() + off, out.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n == -1 && errno == EINTR) {
      continue;
    } else {
      if (errno == EPIPE) throw Fatal(0, "");
      throw fatalError(1, "printer: write");
    }
  }
}

std::string timeNow() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return isoLocalTime(t);
}

// Writes the lines, each with its line feed (or their JSON records), with
// as few writes as the whole of them allows; they arrived now.  Then,
// with --exec and act, their match records go to the actions.
void emit(const std::vector<std::string>& lines, bool act = true) {
  if (lines.empty()) return;
  std::string time = options.time || options.json || actions != nullptr ? timeNow() : "";
  std::string out;
  for (const auto& l : lines) {
    if (options.json) {
      out += records.take(l, time);
      continue;
    }
    if (actions != nullptr) records.take(l, time);  // for its match record alone
    if (options.time) out += time + ' ';
    out += colour ? highlightLine(l) : translateLine(l);
    out += '\n';
  }
  writeOut(out);
  if (actions == nullptr) return;
  if (act) actions->take(matched, time, nowMs());
  matched.clear();
}

int openPrinterFifo(int flags) {
  int fd = openOrCreateFifo(PIPE_PRINTER, flags);
  if (fd == -1) throw fatalError(1, std::string("printer: ") + PIPE_PRINTER);
  return fd;
}

}  // namespace

constexpr const char* kUsage =
    N_("Uso: printer [--time] [--json] [--raw] [-n N] [--exec CMD [--throttle S]\n"
       "             [--threshold N/S] [--jobs J] [--exec-timeout S]]\n"
       "\n"
       "A janela printer do vigilog: mostra cada linha encontrada e cada relatório\n"
       "dos daemons à medida que chegam (do FIFO mon_pipe_printer e do ficheiro\n"
       "mon_file_printer, em /tmp ou em $VIGILOG_DIR), até SIGINT, SIGTERM ou SIGHUP.\n"
       "Num terminal, com NO_COLOR vazio ou ausente e TERM diferente de dumb, dá cor\n"
       "ao caminho, ao número da linha e à string.\n"
       "\n"
       "  --time     cada linha começa pela hora local de chegada (ISO 8601, ms)\n"
       "  --json     escreve JSON Lines: um registo por linha (hora, caminho, número,\n"
       "             string, texto quando o há; os relatórios em registos próprios)\n"
       "  --raw      os relatórios com os textos dos daemons como são (em português)\n"
       "  -n N       mostra primeiro as últimas N linhas do ficheiro de recurso\n"
       "             (o que lá foi escrito sem janela printer aberta)\n"
       "  --exec CMD         corre CMD com /bin/sh -c para cada linha encontrada que\n"
       "                     chega (não para os relatórios): o registo vai no ambiente\n"
       "                     (VIGILOG_PATH, VIGILOG_LINE, VIGILOG_STRING, VIGILOG_TEXT...)\n"
       "                     e, como --json o escreve, na entrada padrão\n"
       "  --throttle S       no máximo uma execução a cada S segundos por caminho e string\n"
       "  --threshold N/S    uma execução quando chegam N linhas do mesmo caminho e\n"
       "                     string em S segundos\n"
       "  --jobs J           no máximo J comandos ao mesmo tempo (4)\n"
       "  --exec-timeout S   SIGTERM ao grupo de um comando que passe S segundos (30),\n"
       "                     SIGKILL 2 s depois\n"
       "  --help     mostra este uso\n"
       "  --version  mostra a versão\n");

// The printer's one exit path: a failure below that ends it comes here as
// a Fatal.
int main(int argc, char** argv) try {
  i18nInit();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--raw") == 0) i18nRaw();
  for (int i = 1; i < argc; ++i)
    if (int st = cli::helpOrVersion(argv[i], "printer", kUsage); st >= 0) return st;
  std::string error;
  // The action options are taken out first; the rest are the window's.
  std::vector<char*> rest{argv[0]};
  bool good = true;
  for (int i = 1; i < argc && good; ++i) {
    int taken = parseActionOption(argc, argv, i, actionOptions, error);
    if (taken == 0) rest.push_back(argv[i]);
    if (taken > 1) ++i;
    good = taken >= 0;
  }
  if (!good || !checkActionOptions(actionOptions, error) ||
      !parsePrinterOptions(static_cast<int>(rest.size()), rest.data(), options, error)) {
    std::fprintf(stderr, "printer: %s\n", error.c_str());
    std::fputs(tr(kUsage), stderr);
    return cli::kExitUsage;
  }
  if (!pathsFromEnvironment("printer")) return 1;
  colour =
      !options.json && colourWanted(isatty(1) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
  // SIGPIPE: a broken standard output is a write error like another.
  // The overseer broadcasts its output switches (SIG_TO_PIPE, which is
  // SIGPIPE, and SIG_TO_FILE) to its process group, which a printer started
  // beside it may share.
  signal(SIGPIPE, SIG_IGN);
  signal(SIG_TO_FILE, SIG_IGN);
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGHUP);
  // --exec: its runs are reaped from the loop, after SIGCHLD.
  if (actionOptions.on()) sigaddset(&ends, SIGCHLD);
  sigprocmask(SIG_BLOCK, &ends, nullptr);
  // Without it nothing could end the printer but SIGKILL: it does not start.
  int sfd = signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd == -1) throw fatalError(1, "printer: signalfd");

  std::optional<ActionRunner> runner;  // ended, its runs with it, on every way out
  if (actionOptions.on()) {
    runner.emplace(actionOptions);
    actions = &*runner;
    records.collectMatches(&matched);
  }

  // The fallback file first: once the FIFO has its reader, both ways are
  // followed.
  sFollow file;
  followStart(file, FILE_PRINTER);
  std::vector<std::string> lines;
  followBacklog(file, options.backlog, lines);
  emit(lines, false);  // the backlog is shown, not acted on: it is past

  // Our own writer keeps the FIFO from reporting end of file between the
  // watchers' writers: one open for the printer's whole life.
  int fifo = openPrinterFifo(O_RDONLY | O_NONBLOCK);
  Fd keep(openPrinterFifo(O_WRONLY | O_NONBLOCK));

  sLineAssembler fromFifo;
  lines.clear();
  followRead(file, lines);  // what came before the watch was in place
  emit(lines);
  char buf[65536];
  std::vector<pollfd> p;
  for (;;) {
    p = {{sfd, POLLIN, 0}, {fifo, POLLIN, 0}, {followEventFd(file), POLLIN, 0}};
    // Without inotify the fallback file is looked at on a timer.
    int timeout = followEventFd(file) == -1 ? 200 : -1;
    if (actions != nullptr) {
      actions->pollFds(p);
      int t = actions->timeoutMs(nowMs());
      if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    }
    int r = poll(p.data(), p.size(), timeout);
    if (r == -1 && errno != EINTR) {
      std::perror("printer: poll");
      return 1;
    }
    bool chld = false;
    if (p[0].revents & POLLIN) {
      if (actions == nullptr) break;
      bool end = false;
      signalfd_siginfo si;
      while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
        (si.ssi_signo == SIGCHLD ? chld : end) = true;
      if (end) break;
    }
    lines.clear();
    if (p[1].revents & POLLIN) {
      ssize_t n = read(fifo, buf, sizeof buf);
      if (n > 0) feedLines(fromFifo, buf, static_cast<size_t>(n), lines);
    }
    if (p[2].revents & POLLIN) followDrainEvents(file);
    if (p[2].revents & POLLIN || followEventFd(file) == -1) followRead(file, lines);
    emit(lines);
    if (actions != nullptr) actions->step(p.data() + 3, p.size() - 3, chld, nowMs());
  }
  lines.clear();
  takePartial(fromFifo, lines);
  followRead(file, lines);
  takePartial(file.lines, lines);
  emit(lines, false);  // shown; no action is started as the printer ends
  if (actions != nullptr) actions->endAll();
  if (options.json) writeOut(records.finish(timeNow()));
  return 0;
} catch (const Fatal& f) {
  return f.report();
}
