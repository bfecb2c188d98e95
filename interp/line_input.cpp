#include "line_input.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel.h"
#include "command_table.h"
#include "wait.h"

#ifdef HAVE_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace {

bool interactiveInput = false;
std::string inbuf;  // bytes of standard input not yet returned as lines
bool inputEnded = false;

void showPromptAgain(const char* prompt);

// Waits until standard input is readable; false when SIGINT came.
// Meanwhile serves the interpreters that wait for our turn (channel.h),
// showing the prompt again after what that said.
bool waitForInput(const char* prompt) {
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {waitingInterpsFd(), POLLIN, 0}};
    nfds_t n = p[1].fd != -1 ? 2 : 1;
    if (ppoll(p, n, nullptr, waitMask()) >= 0) {
      if (takePendingInterrupt()) return false;
      if (n == 2 && p[1].revents != 0) {
        if (serveWaiting()) showPromptAgain(prompt);
        if (p[0].revents == 0) continue;
      }
      return true;
    }
    if (interrupted()) return false;
    if (errno != EINTR) return true;  // let the read report it
  }
}

LineResult plainLine(const char* prompt, std::string& line) {
  if (interactiveInput) {
    std::fputs(prompt, stdout);
    std::fflush(stdout);
  }
  for (;;) {
    size_t nl = inbuf.find('\n');
    if (nl != std::string::npos) {
      line = inbuf.substr(0, nl);
      inbuf.erase(0, nl + 1);
      return LINE_OK;
    }
    if (inputEnded) {
      if (inbuf.empty()) return LINE_EOF;
      line.swap(inbuf);
      inbuf.clear();
      return LINE_OK;
    }
    if (!waitForInput(prompt)) {
      // Ctrl-C drops the half-typed line (the terminal does so itself for
      // a Ctrl-C typed on it; not for a SIGINT sent otherwise).
      if (interactiveInput) {
        inbuf.clear();
        tcflush(0, TCIFLUSH);
        std::fputs("\n", stdout);
        std::fflush(stdout);
      }
      return LINE_INTERRUPTED;
    }
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n > 0) {
      inbuf.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      inputEnded = true;
    }
  }
}

#ifdef HAVE_READLINE
bool useReadline = false;
bool lineDone = false;  // the callback has delivered a line or end of input
bool lineEof = false;
std::string lineGot;

void onLine(char* l) {
  lineDone = true;
  if (l == nullptr) {
    lineEof = true;
  } else {
    lineGot = l;
    if (*l) add_history(l);
    std::free(l);
  }
  rl_callback_handler_remove();
}

// Completion: the first word of a line is a command name; the words after
// it, file names (readline's own completion).
std::vector<std::string> completions;  // the command names that fit the word being completed
size_t nextCompletion = 0;

char* commandCompletion(const char* text, int state) {
  if (state == 0) {
    completions = commandsStartingWith(text);
    nextCompletion = 0;
  }
  if (nextCompletion >= completions.size()) return nullptr;
  return strdup(completions[nextCompletion++].c_str());
}

char** complete(const char* text, int start, int) {
  for (int i = 0; i < start; ++i)
    if (rl_line_buffer[i] != ' ' && rl_line_buffer[i] != '\t') return nullptr;  // file names
  rl_attempted_completion_over = 1;  // no file names in the command's place
  return rl_completion_matches(text, commandCompletion);
}

LineResult readlineLine(const char* prompt, std::string& line) {
  lineDone = lineEof = false;
  rl_callback_handler_install(prompt, onLine);
  while (!lineDone) {
    if (!waitForInput(prompt)) {
      // Ctrl-C at the prompt: drop what was typed, as a shell does.
      rl_free_line_state();
      rl_callback_sigcleanup();
      rl_callback_handler_remove();
      std::fputs("\n", stdout);
      std::fflush(stdout);
      return LINE_INTERRUPTED;
    }
    rl_callback_read_char();
  }
  if (lineEof) {
    std::fputs("\n", stdout);
    return LINE_EOF;
  }
  line = lineGot;
  return LINE_OK;
}
#endif

void showPromptAgain(const char* prompt) {
#ifdef HAVE_READLINE
  if (useReadline) {
    rl_on_new_line();
    rl_redisplay();
    return;
  }
#endif
  if (!interactiveInput) return;
  std::fputs(prompt, stdout);
  std::fwrite(inbuf.data(), 1, inbuf.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void lineInputBegin(bool interactive) {
  interactiveInput = interactive;
#ifdef HAVE_READLINE
  useReadline = interactive;
  if (useReadline) {
    rl_catch_signals = 0;  // SIGINT is ours (wait.h)
    rl_readline_name = "interp";
    rl_attempted_completion_function = complete;
  }
#endif
}

LineResult readCommandLine(const char* prompt, std::string& line) {
#ifdef HAVE_READLINE
  if (useReadline) return readlineLine(prompt, line);
#endif
  return plainLine(prompt, line);
}

void lineInputEnd() {
#ifdef HAVE_READLINE
  if (useReadline) rl_callback_handler_remove();
#endif
}
