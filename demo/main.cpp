// main: the turn-taking demonstration.
//
// A parent creates three children and wakes them all at once with SIGCHLD;
// the children then take turns, one at a time under the named semaphore
// "/semaforo", to open the FIFO "/tmp/pipe_sem" for writing and write one
// phrase each into it.  Every step is narrated in Portuguese on the console
// (standard error, which standard output is made a copy of).  Once every
// child has ended, or at most 5 seconds after the first one has, the parent
// ends itself and its whole process group with SIGKILL.  Arguments are
// ignored; nothing is read.
//
// The parent leads a process group of its own (it makes one at start when
// it was started into another's), so the final SIGKILL reaches the parent
// and its children alone, never the shell or script that ran it.
//
// Ends: normally by the parent's SIGKILL to its process group (also when no
// child could be created: the parent then skips its wait for a child's end);
// with exit status 1, before any child exists, when the semaphore cannot be
// opened.  Without a reader of the FIFO it does not end by itself: the child
// in its turn waits in its open.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "phrase.h"

namespace {

const char* const PIPE_SEM = "/tmp/pipe_sem";
const char* const kSemName = "/semaforo";
const int kChildren = 3;

sem_t* sem = SEM_FAILED;                    // the turn lock (1 free, 0 taken); SEM_FAILED: not open
sigset_t waking_mask;                       // the signal mask before the forks: SIGCHLD not blocked
pid_t child_pid[kChildren] = {-1, -1, -1};  // the children created; -1: none (yet)
char phrase[500000];                        // a child's phrase, formatted with its number

// SIGCHLD: does nothing; its delivery alone ends a wait for a signal or a
// sleep.
void nop(int) {}

// Takes the semaphore down to 0 one unit at a time, printing every value
// read, then posts it once: whatever value an earlier run left, it is 1.
void resetSemaphore() {
  for (;;) {
    int i = 0;  // a failed reading counts as 0 and ends the loop
    errno = 0;
    sem_getvalue(sem, &i);
    perror("[Pai] sem_getvalue");
    printf("[Pai] i = %d\n", i);
    if (i <= 0) break;
    sem_wait(sem);
  }
  sem_post(sem);
}

// How many of the children have ended (they stay unreaped).
int endedChildren() {
  int n = 0;
  for (pid_t pid : child_pid) {
    if (pid <= 0) continue;
    siginfo_t info{};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) n++;
  }
  return n;
}

// Waits until count children have ended, or until seconds have passed
// (seconds < 0: no limit).  SIGCHLD stays blocked between each look and the
// wait for it, so an end that comes in between is never missed.
void awaitChildEnds(int count, int seconds) {
  sigset_t chld;
  sigset_t old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  while (endedChildren() < count) {
    if (seconds < 0) {
      sigwaitinfo(&chld, nullptr);
      continue;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0) break;
    timespec left{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    sigtimedwait(&chld, nullptr, &left);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Opens the FIFO for writing, waiting for a reader, but only a FIFO reached
// without a symbolic link, so that nothing planted at the path is written
// to.  Returns the descriptor, or -1 as for a failed open.
int openPipeSem() {
  int fd = open(PIPE_SEM, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) return -1;
  struct stat st;
  if (fstat(fd, &st) == -1 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Child k: waits for the wake-up, takes its turn under the semaphore to
// write its phrase, and exits, which closes the FIFO.  SIGCHLD is blocked
// on entry (since before the fork), so a wake-up sent before the child is
// ready to wait for it is kept pending, not lost; it stays blocked after the
// wake-up, so nothing cuts the semaphore wait short.
[[noreturn]] void runChild(int k) {
  printf("[Filho #%d] Vou ficar em pausa.\n", k);
  sigsuspend(&waking_mask);
  printf("[Filho #%d] Sai de pausa.\n", k);
  sem_wait(sem);
  printf("[Filho #%d] \t\tsem_wait()\n", k);
  int fd = openPipeSem();
  printf("[Filho #%d] open() == %d\n", k, fd);
  int len = formatPhrase(phrase, sizeof phrase, k);
  ssize_t n = write(fd, phrase, static_cast<size_t>(len));
  printf("[Filho #%d] write() == %d\n", k, static_cast<int>(n));
  printf("[Filho #%d] \t\tsem_post()", k);
  sem_post(sem);
  printf("[Filho] -------------- MATEI-ME\n");
  exit(0);
}

}  // namespace

static constexpr const char* kUsage =
    "Uso: setsid -w main\n"
    "\n"
    "Demonstração da alternância sob o semáforo POSIX \"/semaforo\": o pai e três\n"
    "filhos escrevem cada um uma frase no FIFO /tmp/pipe_sem, por turnos, e narram\n"
    "cada passo no erro padrão.  Termina com um SIGKILL ao seu grupo de processos:\n"
    "corra-o com setsid.  Veja as frases com pipe_sem_reader.\n"
    "\n"
    "  --help     mostra este uso\n"
    "  --version  mostra a versão\n";

int main(int argc, char** argv) {
  if (int st = cli::noArguments(argc, argv, "main", kUsage); st >= 0) return st;
  // The final SIGKILL goes to our process group: when we were started into
  // another's (a script's, say), we make one of our own first, so that it
  // ends us and our children alone.  From an interactive shell we lead
  // our group already and nothing changes.
  if (getpgrp() != getpid()) setpgid(0, 0);
  signal(SIGCHLD, nop);
  dup2(2, 1);
  // Line-buffered whatever the console is: each line goes out as soon as it
  // is complete, so nothing unwritten is copied into a child at a fork or
  // lost at the final SIGKILL.
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  errno = 0;
  mkfifo(PIPE_SEM, 0666);
  perror("\n[Pai] mkfifo");

  sem = sem_open(kSemName, O_CREAT, 0600, 0);
  // The line tells the outcome: a successful open can leave behind the
  // error of the library's first, failed attempt to open an existing one.
  if (sem != SEM_FAILED) errno = 0;
  perror("[Pai] sem_open");
  if (sem == SEM_FAILED) return 1;  // no turn can be taken without it

  resetSemaphore();
  sleep(2);

  // The children start with SIGCHLD blocked (see runChild).
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &waking_mask);
  int created = 0;
  for (int i = 0; i < kChildren; i++) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) runChild(i + 1);
    if (pid > 0) child_pid[created++] = pid;
    printf("[Pai] Criei um filho.\n");
  }
  sigprocmask(SIG_SETMASK, &waking_mask, nullptr);

  printf("[Pai] Vou dormir 3 seg.\n");
  sleep(3);
  printf("[Pai] Vou chamar os filhos todos.\n");
  kill(0, SIGCHLD);
  // The first child's end opens a grace of 5 seconds for the others, which
  // ends early once every child has ended.  With no child, no end will ever
  // come: go straight to the end.
  if (created > 0) {
    awaitChildEnds(1, -1);
    awaitChildEnds(created, 5);
  }
  printf("[Pai] -------------- MATEI-ME\n");
  fflush(stdout);
  kill(0, SIGKILL);
  return 1;  // not reached: the SIGKILL ends this process too
}
