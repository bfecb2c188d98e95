// interp: the command interpreter of the log watcher.
//
//   interp [--timeout SECONDS] COMMAND ARGS...   one request, then exit
//   interp [--timeout SECONDS]                   commands from standard input
//
// Exit statuses: answers.h.  Commands: command_table.h.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "answers.h"
#include "channel.h"
#include "command_table.h"
#include "line_input.h"
#include "request.h"
#include "tokenizer.h"

namespace {

double timeoutSeconds = 0;  // --timeout; 0: none, wait until Ctrl-C
std::string workDir;        // our working directory, for relative paths

sDeadline deadlineFromNow() {
  sDeadline d;
  if (timeoutSeconds > 0) {
    d.none = false;
    d.at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
  }
  return d;
}

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reports a wait that did not end in OUT_OK and returns the exit status.
int failedWait(Outcome o) {
  disconnectOverseer();  // an answer may still come: never read it as the next one
  switch (o) {
    case OUT_TIMED_OUT:
      std::fprintf(stderr, "interp: nenhum overseer respondeu em %g s\n", timeoutSeconds);
      return EXIT_NO_OVERSEER;
    case OUT_INTERRUPTED:
      std::fprintf(stderr, "interp: interrompido\n");
      return EXIT_INTERRUPTED;
    case OUT_GONE:
      std::fprintf(stderr, "interp: o overseer terminou sem responder (ligação perdida)\n");
      return EXIT_NO_OVERSEER;
    case OUT_BUSY:
      std::fprintf(stderr, "interp: o interp %d continua ligado ao overseer; desisti ao fim de %g s\n",
                   busyHolder(), timeoutSeconds);
      return EXIT_NO_OVERSEER;
    case OUT_DROPPED:
      std::fprintf(stderr,
                   "interp: o overseer desligou este interp, que não leu a tempo o que lhe enviou\n");
      return EXIT_NO_OVERSEER;
    case OUT_FAILED:
    case OUT_OK:
      break;
  }
  return EXIT_NO_OVERSEER;
}

// Performs one checked command; returns its exit status.
int perform(const sParsed& p) {
  Command c = p.cmd;
  if (c->code == LOCAL_HELP) {
    writeOut(helpText());
    return EXIT_DONE;
  }
  std::vector<std::string> args = p.args;
  if (c->pathFirst) args[0] = absolutePath(workDir, args[0]);
  std::string request, err;
  if (!encodeRequest(c->code, args, request, err)) {
    std::fprintf(stderr, "interp: %s: %s\n", c->name, err.c_str());
    return EXIT_USAGE;
  }
  sDeadline dl = deadlineFromNow();
  Outcome o = sendRequest(request, dl);
  if (o != OUT_OK) return failedWait(o);
  if (c->code == CMD_SHUTDOWN) {
    awaitShutdown(dl);
    return EXIT_DONE;
  }
  std::string text;
  o = c->code == CMD_STATUS ? readStatus(text, dl) : readAnswer(text, dl);
  if (o != OUT_OK) return failedWait(o);
  writeOut(text);
  return c->code == CMD_STATUS ? EXIT_DONE : classifyAnswer(text);
}

// Commands read line by line from standard input.  Interactive: a prompt,
// errors reported and the session goes on.  From a script: the session
// ends on end of input, on shutdown, or when no overseer answers; the exit
// status is the highest of its commands.
int session(bool interactive) {
  lineInputBegin(interactive);
  int worst = EXIT_DONE;
  if (interactive) {
    writeOut("Interpretador do vigilog: help mostra os comandos, quit (ou Ctrl-D) sai.\n");
    Outcome o = connectOverseer(deadlineFromNow());
    if (o != OUT_OK) {
      failedWait(o);
      clearInterrupt();
      std::fprintf(stderr, "interp: sem ligação; cada comando tenta ligar de novo.\n");
    }
  }
  std::string line;
  for (int lineNo = 1;; ++lineNo) {
    LineResult r = readCommandLine("interp> ", line);
    if (r == LINE_EOF) break;
    if (r == LINE_INTERRUPTED) {
      clearInterrupt();
      if (interactive) continue;
      worst = EXIT_INTERRUPTED;
      break;
    }
    if (!interactive && (line.empty() || line[0] == '#')) continue;
    std::string where = interactive ? "" : "linha " + std::to_string(lineNo) + ": ";
    std::vector<std::string> words;
    std::string err;
    sParsed p;
    if (!tokenizeLine(line, words, err) || !parseCommand(words, false, p, err)) {
      std::fprintf(stderr, "interp: %s%s\n", where.c_str(), err.c_str());
      worst = std::max(worst, EXIT_USAGE);
      continue;
    }
    if (p.cmd == nullptr) continue;
    if (p.cmd->code == LOCAL_QUIT) break;
    int st = perform(p);
    if (st == EXIT_INTERRUPTED) {
      clearInterrupt();
      if (interactive) continue;
      worst = st;
      break;
    }
    if (interactive) {
      if (p.cmd->code == CMD_SHUTDOWN) {
        writeOut("O sistema foi encerrado.\n");
        break;
      }
      continue;
    }
    worst = std::max(worst, st);
    if (st == EXIT_NO_OVERSEER || p.cmd->code == CMD_SHUTDOWN) break;
  }
  lineInputEnd();
  disconnectOverseer();
  return interactive ? EXIT_DONE : worst;
}

bool parseTimeout(const char* text) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 1e6) {
    std::fprintf(stderr, "interp: --timeout: \"%s\" não é um número de segundos positivo\n",
                 text);
    return false;
  }
  timeoutSeconds = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    std::string opt = argv[i];
    if (opt == "--") {
      ++i;
      break;
    }
    if (opt == "--help") {
      writeOut(usageText());
      return EXIT_DONE;
    }
    if (opt == "--timeout" || opt.rfind("--timeout=", 0) == 0) {
      const char* v = nullptr;
      if (opt.size() > 9) {
        v = argv[i] + 10;
      } else if (i + 1 < argc) {
        v = argv[++i];
      } else {
        std::fprintf(stderr, "interp: --timeout precisa de um número de segundos\n");
        return EXIT_USAGE;
      }
      if (!parseTimeout(v)) return EXIT_USAGE;
      continue;
    }
    std::fprintf(stderr, "interp: opção desconhecida \"%s\" (interp --help mostra o uso)\n",
                 argv[i]);
    return EXIT_USAGE;
  }
  if (char* cwd = getcwd(nullptr, 0)) {
    workDir = cwd;
    std::free(cwd);
  }
  channelInit();
  if (i < argc) {
    // One-shot: the shell has split and quoted the arguments already; they
    // are taken as they are, without escapes.
    std::vector<std::string> words(argv + i, argv + argc);
    sParsed p;
    std::string err;
    if (!parseCommand(words, true, p, err)) {
      std::fprintf(stderr, "interp: %s\n", err.c_str());
      return EXIT_USAGE;
    }
    int st = perform(p);
    disconnectOverseer();
    return st;
  }
  return session(isatty(0) == 1);
}
