// pipe_sem_reader: watches the turn-taking demonstration.
//
// Opens the FIFO "/tmp/pipe_sem" for reading (creating it, 0666 less the
// umask, when nothing is there), copies what arrives to standard output
// converted from ISO-8859-1 to UTF-8, and opens the FIFO again after every
// end of file, so that it shows the phrase of every child of every run of
// `main`.  The new descriptor is open before the old one is closed: the
// FIFO never lacks a reader while this one runs.  It runs until it is
// interrupted.
//
// Anything at that path that is not a FIFO, a symbolic link included, is
// refused and never opened through.  It takes no arguments (exit status 2
// with a usage line if given any).  Exit status 1 on every failure, with
// "pipe_sem_reader: what: reason" on standard error.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "latin1.h"

namespace {

const char* const PIPE_SEM = "/tmp/pipe_sem";

[[noreturn]] void fail(const char* what, const char* reason) {
  fprintf(stderr, "pipe_sem_reader: %s: %s\n", what, reason);
  exit(1);
}

// Opens the FIFO for reading without waiting for a writer (O_NONBLOCK);
// refuses anything that is not a FIFO, before the open (so a device or a
// socket is never opened) and again on the descriptor (in case the path
// changed in between).
int openPipeSem() {
  struct stat st;
  if (lstat(PIPE_SEM, &st) == -1) {
    if (errno != ENOENT) fail(PIPE_SEM, strerror(errno));
    if (mkfifo(PIPE_SEM, 0666) == -1 && errno != EEXIST) fail(PIPE_SEM, strerror(errno));
  } else if (!S_ISFIFO(st.st_mode)) {
    fail(PIPE_SEM, "not a FIFO");
  }
  int fd = open(PIPE_SEM, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) fail(PIPE_SEM, errno == ELOOP ? "not a FIFO" : strerror(errno));
  if (fstat(fd, &st) == -1) fail(PIPE_SEM, strerror(errno));
  if (!S_ISFIFO(st.st_mode)) fail(PIPE_SEM, "not a FIFO");
  return fd;
}

void writeOut(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(1, text.data() + off, text.size() - off);
    if (n == -1) {
      if (errno == EINTR) continue;
      fail("standard output", strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace

constexpr const char* kUsage =
    "Uso: pipe_sem_reader\n"
    "\n"
    "Mostra as frases que os processos de main escrevem no FIFO /tmp/pipe_sem\n"
    "(convertidas de ISO-8859-1 para UTF-8), de cada execução, até ser\n"
    "interrompido.\n"
    "\n"
    "  --help     mostra este uso\n"
    "  --version  mostra a versão\n";

int main(int argc, char** argv) {
  if (int st = cli::noArguments(argc, argv, "pipe_sem_reader", kUsage); st >= 0) return st;
  char buf[4096];
  int fd = openPipeSem();
  for (;;) {
    // Linux reports no hang-up on a descriptor opened without waiting until
    // a writer has come, so this waits for the next writer.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) == -1) {
      if (errno == EINTR) continue;
      fail(PIPE_SEM, strerror(errno));
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      writeOut(latin1ToUtf8(std::string_view(buf, static_cast<size_t>(n))));
      continue;
    }
    if (n == -1) {
      if (errno == EAGAIN || errno == EINTR) continue;
      fail(PIPE_SEM, strerror(errno));
    }
    // End of file: every writer has closed.  Open again for the next one
    // before letting go of this descriptor, so that the FIFO is never
    // without a reader: a writer that opened it in between would otherwise
    // find none at its write, and lose its phrase (and, with SIGPIPE's
    // default action, its life, still holding the semaphore).
    int next = openPipeSem();
    close(fd);
    fd = next;
  }
}
