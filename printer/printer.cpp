// printer: the printer window of the log watcher.
//
// Shows every match line and report block that the watchers write, to the
// printer FIFO while an interpreter is connected and to the fallback file
// while none is: it reads PIPE_PRINTER and follows FILE_PRINTER from its
// end, each line once, whole lines at a time.  At a terminal the match
// lines and report headers are coloured.  Runs until SIGINT, SIGTERM or
// SIGHUP (exit status 0); a FIFO it cannot open ends it with status 1.
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "file_follow.h"
#include "fixed_path.h"
#include "highlight.h"
#include "line_assembler.h"
#include "paths.h"

namespace {

bool colour = false;  // standard output is a terminal: highlight

// Writes the lines, each with its line feed, with as few writes as the
// whole of them allows; ends the printer when the output is gone.
void emit(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string out;
  for (const auto& l : lines) {
    out += colour ? highlightLine(l) : l;
    out += '\n';
  }
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = write(1, out.data() + off, out.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n == -1 && errno == EINTR) {
      continue;
    } else {
      if (errno != EPIPE) std::perror("printer: write");
      std::exit(errno == EPIPE ? 0 : 1);
    }
  }
}

int openPrinterFifo(int flags) {
  int fd = openOrCreateFifo(PIPE_PRINTER, flags);
  if (fd == -1) {
    std::string label = std::string("printer: ") + PIPE_PRINTER;
    perrorFixed(label.c_str());
    std::exit(1);
  }
  return fd;
}

}  // namespace

constexpr const char* USAGE =
    "Uso: printer\n"
    "\n"
    "A janela printer do vigilog: mostra cada linha encontrada e cada relatório\n"
    "dos daemons à medida que chegam (do FIFO /tmp/mon_pipe_printer e do ficheiro\n"
    "/tmp/mon_file_printer), até SIGINT, SIGTERM ou SIGHUP.  Num terminal, e sem\n"
    "NO_COLOR, dá cor ao caminho, ao número da linha e à string.\n"
    "\n"
    "  --help     mostra este uso\n"
    "  --version  mostra a versão\n";

int main(int argc, char** argv) {
  if (int st = cli::noArguments(argc, argv, "printer", USAGE); st >= 0) return st;
  colour = isatty(1) == 1 && std::getenv("NO_COLOR") == nullptr;
  // SIGPIPE: a broken standard output is a write error like another.
  // SIGFPE: the overseer broadcasts it to its process group, which a
  // printer started beside it may share.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGFPE, SIG_IGN);
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGHUP);
  sigprocmask(SIG_BLOCK, &ends, nullptr);
  int sfd = signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK);

  // The fallback file first: once the FIFO has its reader, both ways are
  // followed.
  sFollow file;
  followStart(file, FILE_PRINTER);

  // Our own writer keeps the FIFO from reporting end of file between the
  // watchers' writers: one open for the printer's whole life.
  int fifo = openPrinterFifo(O_RDONLY | O_NONBLOCK);
  int keep = openPrinterFifo(O_WRONLY | O_NONBLOCK);
  (void)keep;

  sLineAssembler fromFifo;
  std::vector<std::string> lines;
  followLook(file, lines);  // what came before the watch was in place
  emit(lines);
  char buf[65536];
  for (;;) {
    pollfd p[3] = {{sfd, POLLIN, 0}, {fifo, POLLIN, 0}, {followEventFd(file), POLLIN, 0}};
    // Without inotify the fallback file is looked at on a timer.
    int r = poll(p, 3, followEventFd(file) == -1 ? 200 : -1);
    if (r == -1 && errno != EINTR) {
      std::perror("printer: poll");
      return 1;
    }
    if (p[0].revents & POLLIN) break;
    lines.clear();
    if (p[1].revents & POLLIN) {
      ssize_t n = read(fifo, buf, sizeof buf);
      if (n > 0) feedLines(fromFifo, buf, static_cast<size_t>(n), lines);
    }
    if (p[2].revents & POLLIN) followDrainEvents(file);
    if (p[2].revents & POLLIN || followEventFd(file) == -1) followLook(file, lines);
    emit(lines);
  }
  lines.clear();
  takePartial(fromFifo, lines);
  followLook(file, lines);
  takePartial(file.lines, lines);
  emit(lines);
  return 0;
}
