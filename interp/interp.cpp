// interp: the command interpreter of the log watcher.
//
//   interp [--timeout SECONDS] [--wait[=SECONDS]] COMMAND ARGS...   one request, then exit
//   interp [--timeout SECONDS] [--wait[=SECONDS]]                   commands from standard input
//
// A request is sent only while an overseer runs (holds OVERSEER_LOCK):
// without one, interp says so at once, or with --wait waits for one.
//
// Exit statuses: exit_status.h.  Commands: command_table.h.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel.h"
#include "cli.h"
#include "command_table.h"
#include "exit_status.h"
#include "fixed_path.h"
#include "i18n.h"
#include "line_input.h"
#include "paths.h"
#include "protocol.h"
#include "request_encoder.h"
#include "tokenizer.h"
#include "turn.h"
#include "wait.h"

namespace {

double timeoutSeconds = 0;     // --timeout; 0: none, wait until Ctrl-C
bool waitForOverseer = false;  // --wait: wait for an overseer to start
double waitSeconds = 0;        // --wait=SECONDS; 0: until Ctrl-C
std::string workDir;           // our working directory, for relative paths

// Started by the front command, which ends the system when interp ends.
bool quitEndsSystem() {
  const char* v = std::getenv(kQuitEndsEnv);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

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
  // A reply that may still come stays owed on the connection (channel.h),
  // so that it is never read as the next one; a connection that owes
  // nothing, or failed otherwise, is closed (and our turn with it).
  if (!repliesOwed() || (o != OUT_INTERRUPTED && o != OUT_TIMED_OUT)) disconnectOverseer();
  switch (o) {
    case OUT_TIMED_OUT:
      std::fprintf(stderr, tr("interp: nenhum overseer respondeu em %g s\n"), timeoutSeconds);
      return kExitNoOverseer;
    case OUT_INTERRUPTED:
      std::fputs(tr("interp: interrompido\n"), stderr);
      return kExitInterrupted;
    case OUT_GONE:
      std::fputs(tr("interp: o overseer terminou sem responder (ligação perdida)\n"), stderr);
      return kExitNoOverseer;
    case OUT_BUSY:
      std::fprintf(stderr,
                   tr("interp: o interp %d continua ligado ao overseer; desisti ao fim de %g s\n"),
                   busyHolder(), timeoutSeconds);
      return kExitNoOverseer;
    case OUT_DROPPED:
      std::fputs(
          tr("interp: o overseer desligou este interp, que não leu a tempo o que lhe enviou\n"),
          stderr);
      return kExitNoOverseer;
    case OUT_TURN_LOST:
      std::fputs(tr("interp: este interp esteve parado antes de se ligar e perdeu a vez; "
                    "nada foi enviado ao overseer\n"),
                 stderr);
      return kExitNoOverseer;
    case OUT_UNREAD:
      std::fputs(tr("interp: o overseer substituiu os FIFOs duas vezes antes de ler o pedido "
                    "(enviado de novo uma vez); o pedido não foi feito\n"),
                 stderr);
      return kExitNoOverseer;
    case OUT_LOST:
      std::fputs(tr("interp: o overseer continua a correr mas fechou a ligação sem responder; o "
                    "pedido pode ter sido feito\n"),
                 stderr);
      return kExitNoOverseer;
    case OUT_RELAY_LOST:
      std::fprintf(stderr,
                   tr("interp: o interp %d, que levou este pedido ao overseer, não entregou a "
                      "resposta; o pedido pode ter sido feito\n"),
                   busyHolder());
      return kExitNoOverseer;
    case OUT_FAILED:
    case OUT_OK:
    case OUT_RELAYED:
      break;
  }
  return kExitNoOverseer;
}

// Before connecting: an overseer runs (holds its lock), or with --wait one
// starts.  kExitDone, or the status to exit with (said on standard error).
int overseerRunning() {
  if (connectedToOverseer()) return kExitDone;
  Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(waitSeconds));
  bool said = false;
  for (;;) {
    int held = fixedLockHeld(OVERSEER_LOCK);
    if (held == 1) return kExitDone;
    if (held == -1) {
      perrorFixed((std::string("interp: ") + OVERSEER_LOCK).c_str());
      return kExitNoOverseer;
    }
    if (!waitForOverseer) {
      std::fputs(tr("interp: nenhum overseer está a correr (inicie o sistema, ou use --wait "
                    "para esperar por um)\n"),
                 stderr);
      return kExitNoOverseer;
    }
    if (waitSeconds > 0 && Clock::now() >= until) {
      std::fprintf(stderr, tr("interp: nenhum overseer arrancou em %g s\n"), waitSeconds);
      return kExitNoOverseer;
    }
    if (!said) {
      std::fputs(tr("interp: à espera de que um overseer arranque (Ctrl-C para desistir)...\n"),
                 stderr);
      said = true;
    }
    // A check every 20 ms; Ctrl-C is let through only here.
    timespec step{0, 20000000L};
    ppoll(nullptr, 0, &step, waitMask());
    if (interrupted() || takePendingInterrupt()) {
      std::fputs(tr("interp: interrompido\n"), stderr);
      return kExitInterrupted;
    }
  }
}

// The refusal of an expression that does not compile, as the user reads
// it.  Not one fixed text: ANS_PATTERN_INVALID, ", na posição N" when the
// answer names a byte offset, ": " and the reason, ".\n" (pattern.h).  Our
// own reasons are translated; the engine's is left as the engine said it.
std::string patternRefusalShown(const std::string& wire) {
  static const char* const kOurReasons[] = {N_("contém um byte nulo"), N_("não é UTF-8 válido")};
  const std::string at = ", na posição ";
  size_t from = std::strlen(ANS_PATTERN_INVALID);
  std::string position;
  if (wire.compare(from, at.size(), at) == 0) {
    size_t end = wire.find_first_not_of("0123456789", from + at.size());
    if (end == std::string::npos || end == from + at.size()) return wire;
    position = wire.substr(from + at.size(), end - from - at.size());
    from = end;
  }
  // A form this interp does not know goes as it came.
  if (wire.size() < from + 4 || wire.compare(from, 2, ": ") != 0 ||
      wire.compare(wire.size() - 2, 2, ".\n") != 0)
    return wire;
  std::string reason = wire.substr(from + 2, wire.size() - from - 4);
  for (const char* ours : kOurReasons)
    if (reason == ours) reason = tr(ours);
  if (position.empty())
    return strprintf(tr("A expressão regular não compila: %s.\n"), reason.c_str());
  return strprintf(tr("A expressão regular não compila, na posição %s: %s.\n"), position.c_str(),
                   reason.c_str());
}

// What the overseer sent, as the user reads it: an answer, or the status
// listing (whose fixed texts are translated where they stand), in the
// user's language; as it is with --raw or in Portuguese.
std::string shown(const std::string& wire, bool listing) {
  if (!i18nTranslating()) return wire;
  if (!listing && wire.rfind(ANS_PATTERN_INVALID, 0) == 0) return patternRefusalShown(wire);
  if (!listing || wire == LISTING_NO_FILES) return tr(wire);
  const std::string from = std::string("STRINGS: ") + LISTING_NO_STRINGS;
  const std::string to = std::string("STRINGS: ") + tr(LISTING_NO_STRINGS);
  std::string out;
  for (size_t at = 0; at < wire.size();) {
    size_t nl = wire.find('\n', at);
    size_t end = nl == std::string::npos ? wire.size() : nl + 1;
    std::string line = wire.substr(at, end - at);
    if (line == from)
      out += to;
    else if (line == LISTING_AWAITED || line == LISTING_GLOB_NO_FILES)
      out += tr(line);
    else
      out += line;
    at = end;
  }
  return out;
}

// Performs one checked command; returns its exit status.
int perform(const sParsed& p) {
  Command c = p.cmd;
  if (c->code == kLocalHelp) {
    writeOut(helpText(quitEndsSystem()));
    return kExitDone;
  }
  std::vector<std::string> args = p.args;
  // A pattern with a ".." component goes as it is given, to be refused.
  bool asGiven = (c->code == CMD_ADD_GLOB || c->code == CMD_REMOVE_GLOB) && hasDotDot(args[0]);
  if (c->pathFirst)
    args[0] = asGiven ? absolutePath(workDir, args[0]) : canonicalPath(workDir, args[0]);
  std::string request, err;
  int code = c->code;
  if (p.flags != 0) {
    // A pattern: the request of the same command for one, its flags first.
    if ((p.flags & PATTERN_REGEX) != 0 && args[1].size() > MAX_ARG) {
      std::fprintf(stderr, "interp: %s: ", c->name);
      std::fprintf(stderr, tr(kPatternTooLong), args[1].size());
      std::fputc('\n', stderr);
      // Refused, as the overseer refuses an expression it cannot take.
      return kExitRefused;
    }
    // The arguments are checked as the literal request's, so a refusal
    // counts them as the user gave them.
    if (encodeRequest(code, args, request, err)) {
      code += CMD_ADD_PATTERN - CMD_ADD_STRING;
      args.insert(args.begin(), std::string(1, static_cast<char>(p.flags)));
    }
  }
  if (!err.empty() || !encodeRequest(code, args, request, err)) {
    std::fprintf(stderr, "interp: %s: %s\n", c->name, err.c_str());
    return kExitUsage;
  }
  if (int st = overseerRunning(); st != kExitDone) return st;
  sDeadline dl = deadlineFromNow();
  Outcome o = sendRequest(request, dl);
  if (o != OUT_OK) return failedWait(o);
  if (c->code == CMD_SHUTDOWN) {
    if (awaitShutdown(dl))
      writeOut(tr("O sistema foi encerrado.\n"));
    else
      std::fputs(tr("interp: o pedido de encerramento foi enviado, mas o overseer ainda não "
                    "terminou\n"),
                 stderr);
    return kExitDone;
  }
  std::string text;
  o = c->code == CMD_STATUS ? readStatus(text, dl) : readAnswer(text, dl);
  if (o != OUT_OK) return failedWait(o);
  writeOut(shown(text, c->code == CMD_STATUS));
  // The block waits in its watcher until a printer window reads: the
  // answer says it was printed, so the user is told where it is.
  if (c->code == CMD_RECENT_REPORT && text == ANS_REPORTED && noPrinterWindow())
    std::fputs(tr("interp: nenhuma janela printer está aberta; o relatório aparece quando uma "
                  "abrir\n"),
               stderr);
  return c->code == CMD_STATUS ? kExitDone : classifyAnswer(text);
}

// Commands read line by line from standard input.  Interactive: a prompt,
// errors reported and the session goes on.  From a script: the session
// ends on end of input, on shutdown, or when no overseer answers; the exit
// status is the highest of its commands.
int session(bool interactive) {
  lineInputBegin(interactive);
  serveWaitingInterps();
  int worst = kExitDone;
  if (interactive) {
    writeOut(quitEndsSystem() ? tr("Interpretador do vigilog: help mostra os comandos, quit (ou "
                                   "Ctrl-D) sai e encerra o sistema.\n")
                              : tr("Interpretador do vigilog: help mostra os comandos, quit (ou "
                                   "Ctrl-D) sai; o sistema continua.\n"));
    Outcome o = OUT_FAILED;
    if (overseerRunning() == kExitDone) {
      // Another session that serves the waiting interps has the turn:
      // every request goes through it until the turn is free.
      if (int holder = servingHolder(); holder > 0) {
        std::fprintf(stderr, tr("interp: o interp %d tem a vez; os pedidos passam por ele.\n"),
                     holder);
        o = OUT_OK;
      } else {
        o = connectOverseer(deadlineFromNow());
      }
    }
    if (o != OUT_OK) {
      failedWait(o);
      clearInterrupt();
      std::fputs(tr("interp: sem ligação; cada comando tenta ligar de novo.\n"), stderr);
    }
  }
  std::string line;
  for (int lineNo = 1;; ++lineNo) {
    // Those that came while we performed a command of ours go first.
    serveWaiting();
    LineResult r = readCommandLine("interp> ", line);
    if (r == LINE_EOF) break;
    if (r == LINE_INTERRUPTED) {
      clearInterrupt();
      if (interactive) continue;
      worst = kExitInterrupted;
      break;
    }
    if (!interactive && (line.empty() || line[0] == '#')) continue;
    std::string where = interactive ? "" : strprintf(tr("linha %d: "), lineNo);
    std::vector<std::string> words;
    std::string err;
    sParsed p;
    if (!tokenizeLine(line, words, err) || !parseCommand(words, false, p, err)) {
      std::fprintf(stderr, "interp: %s%s\n", where.c_str(), err.c_str());
      worst = std::max(worst, kExitUsage);
      continue;
    }
    if (p.cmd == nullptr) continue;
    if (p.cmd->code == kLocalQuit) break;
    int st = perform(p);
    if (st == kExitInterrupted) {
      clearInterrupt();
      if (interactive) continue;
      worst = st;
      break;
    }
    if (interactive) {
      if (p.cmd->code == CMD_SHUTDOWN) break;
      continue;
    }
    worst = std::max(worst, st);
    if (st == kExitNoOverseer || p.cmd->code == CMD_SHUTDOWN) break;
  }
  lineInputEnd();
  disconnectOverseer();
  return interactive ? kExitDone : worst;
}

bool parseSeconds(const char* opt, const char* text, double& to) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 1e6) {
    std::fprintf(stderr, tr("interp: %s: \"%s\" não é um número de segundos positivo\n"), opt,
                 text);
    return false;
  }
  to = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  i18nInit();
  int i = 1;
  // --raw anywhere among the options: the usage too as it is.
  for (int k = 1; k < argc && argv[k][0] == '-' && std::strcmp(argv[k], "--") != 0; ++k) {
    if (std::strcmp(argv[k], "--raw") == 0) i18nRaw();
    if (std::strcmp(argv[k], "--timeout") == 0) ++k;
  }
  const std::string usage = usageText();
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string opt = argv[i];
    if (opt == "--") {
      ++i;
      break;
    }
    if (int st = cli::helpOrVersion(argv[i], "interp", usage.c_str()); st >= 0) return st;
    if (opt == "--raw") {
      i18nRaw();
      continue;
    }
    if (opt == "--wait" || opt.rfind("--wait=", 0) == 0) {
      waitForOverseer = true;
      if (opt.size() > 6 && !parseSeconds("--wait", argv[i] + 7, waitSeconds)) return kExitUsage;
      continue;
    }
    if (opt == "--timeout" || opt.rfind("--timeout=", 0) == 0) {
      const char* v = nullptr;
      if (opt.size() > 9) {
        v = argv[i] + 10;
      } else if (i + 1 < argc) {
        v = argv[++i];
      } else {
        std::fputs(tr("interp: --timeout precisa de um número de segundos\n"), stderr);
        return kExitUsage;
      }
      if (!parseSeconds("--timeout", v, timeoutSeconds)) return kExitUsage;
      continue;
    }
    return cli::unknownOption(argv[i], "interp", usage.c_str());
  }
  if (char* cwd = getcwd(nullptr, 0)) {
    workDir = cwd;
    std::free(cwd);
  }
  if (!pathsFromEnvironment("interp")) return kExitNoOverseer;
  channelInit();
  if (i < argc) {
    // One-shot: the shell has split and quoted the arguments already; they
    // are taken as they are, without escapes.
    std::vector<std::string> words(argv + i, argv + argc);
    sParsed p;
    std::string err;
    if (!parseCommand(words, true, p, err)) {
      std::fprintf(stderr, "interp: %s\n", err.c_str());
      return kExitUsage;
    }
    int st = perform(p);
    disconnectOverseer();
    return st;
  }
  return session(isatty(0) == 1);
}
