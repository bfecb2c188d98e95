// printStatus: the listing's way onto PIPE_STATUS.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fixed_path.h"
#include "paths.h"
#include "registry.h"
#include "status.h"

void printStatus() {
  // The open waits until the interpreter opens the FIFO for reading.
  int p_st_fd = openOrCreateFifo(PIPE_STATUS, O_WRONLY);
  if (p_st_fd == -1 && errno != ENOENT) {
    perrorFixed("Open PIPE_STATUS :");
    std::exit(1);
  }
  // ENOENT here: the FIFO was made and was gone again at the second open;
  // that is handled like a stream that cannot be made.
  FILE* p_st = p_st_fd == -1 ? nullptr : fdopen(p_st_fd, "a");
  if (p_st == nullptr) {
    std::perror("Falhou a abrir o PIPE_STATUS como FILE *");
    if (p_st_fd != -1) close(p_st_fd);
    return;
  }
  // An interpreter that stops reading early cuts the listing short (EPIPE,
  // SIGPIPE being ignored); that is not looked at.
  std::string text = statusListing(processes);
  std::fwrite(text.data(), 1, text.size(), p_st);
  std::fclose(p_st);
}
