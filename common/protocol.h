// The protocol between the clients, the overseer and its watchers, stated
// once: the request codes and their framing on PIPE_FROM_INT, the answers
// on PIPE_TO_INT, the signals from the overseer to its watchers, and the
// bounds of the string hand-over on PIPE_STRING.
//
//   interp  --request-->   overseer   (PIPE_FROM_INT: code byte, then per
//                                      argument one length byte N and N bytes)
//   interp  <--answer---   overseer   (PIPE_TO_INT: one text and its NUL)
//   interp  <--listing--   overseer   (PIPE_STATUS, for CMD_STATUS)
//   overseer --signal-->   watcher    (SIG_ADD_STRING, SIG_REMOVE_STRING,
//                                      SIG_REPORT: then the text on PIPE_STRING;
//                                      SIG_TO_FILE, SIG_TO_PIPE: where output goes)
#pragma once

#include <csignal>
#include <cstddef>
#include <string_view>

// ---- Requests -------------------------------------------------------------

inline constexpr int CMD_ADD_FILE = 0;       // path
inline constexpr int CMD_REMOVE_FILE = 1;    // path
inline constexpr int CMD_ADD_STRING = 2;     // path, string
inline constexpr int CMD_REMOVE_STRING = 3;  // path, string
inline constexpr int CMD_RECENT_REPORT = 4;  // path, string
inline constexpr int CMD_STATUS = 5;         // no argument; listing on PIPE_STATUS
inline constexpr int CMD_SHUTDOWN = 6;       // no argument; no answer
// The same three requests for a watched pattern (pattern.h): a flags field
// first (one byte, PATTERN_* bits; an empty field or 0 is a literal, as
// with codes 2, 3 and 4; other bits are not looked at), then path and text.
inline constexpr int CMD_ADD_PATTERN = 7;     // flags, path, text
inline constexpr int CMD_REMOVE_PATTERN = 8;  // flags, path, text
inline constexpr int CMD_PATTERN_REPORT = 9;  // flags, path, text

// The bits of a pattern request's flags byte.
inline constexpr unsigned PATTERN_IGNORE_CASE = 1;  // -i: case folded
inline constexpr unsigned PATTERN_REGEX = 2;        // -r: the text is a regular expression

inline constexpr int CMD_ADD_FILE_WAIT = 10;  // path; a missing file is awaited
inline constexpr int CMD_ADD_GLOB = 11;       // pattern
inline constexpr int CMD_REMOVE_GLOB = 12;    // pattern

// Number of defined codes, and for each the fields of its request, the code
// itself counted as one.
inline constexpr int ncommands = 13;
inline constexpr int commands[ncommands] = {2, 2, 3, 3, 3, 1, 1, 4, 4, 4, 2, 2, 2};

// Fields of the request that begins with code byte cmd (1 for an unknown code).
constexpr int fieldCount(int cmd) { return cmd >= 0 && cmd < ncommands ? commands[cmd] : 1; }

// Longest argument one length byte can announce.
inline constexpr size_t MAX_ARG = 255;

// ---- Answers, on PIPE_TO_INT each with its NUL ------------------------------

inline constexpr const char* ANS_NO_FILE = "O ficheiro não existe.\n";
inline constexpr const char* ANS_UNREADABLE = "O ficheiro não pode ser lido.\n";
inline constexpr const char* ANS_NOT_REGULAR = "O ficheiro não é um ficheiro regular.\n";
inline constexpr const char* ANS_FILE_ALREADY = "O ficheiro já estava a ser monitorizado.\n";
inline constexpr const char* ANS_FILE_ADDED = "O ficheiro está agora a ser monitorizado.\n";
inline constexpr const char* ANS_START_FAILED =
    "Não foi possível iniciar a monitorização do ficheiro.\n";
inline constexpr const char* ANS_FILE_NOT_WATCHED = "O ficheiro não estava a ser monitorizado.\n";
inline constexpr const char* ANS_FILE_REMOVED = "O ficheiro deixou de ser monitorizado.\n";
inline constexpr const char* ANS_STRING_ALREADY =
    "A string já estava a ser monitorizada nesse processo.\n";
inline constexpr const char* ANS_STRING_ADDED =
    "A string está agora a ser monitorizada nesse processo.\n";
inline constexpr const char* ANS_STRING_NOT_WATCHED =
    "A string não estava a ser monitorizada nesse processo.\n";
inline constexpr const char* ANS_STRING_REMOVED =
    "A string deixou de estar a ser monitorizada nesse processo.\n";
inline constexpr const char* ANS_REPORTED =
    "As entradas válidas nos últimos 60 segundos foram imprimidas na janela \"printer\".\n";
inline constexpr const char* ANS_WATCHER_GONE =
    "O processo que monitorizava o ficheiro terminou.\n";
// CMD_ADD_FILE with a path that holds a control byte (controlByteIn): its
// match lines and its status entry would carry it raw, and a line feed
// there would read as lines of another file.
inline constexpr const char* ANS_PATH_CONTROL =
    "O caminho do ficheiro contém caracteres de controlo.\n";
// CMD_RECENT_REPORT with a text that holds a line feed (and a pattern
// request of any code with one: its match lines would carry it): the report block's
// header would carry it raw, and its lines read as a block of another
// file.  Such a text is in no line, so its report could list none.
inline constexpr const char* ANS_STRING_LINE_FEED = "A string contém uma quebra de linha.\n";
// CMD_ADD_FILE_WAIT of a path where nothing is yet: a watcher starts once a
// regular file appears there, and reads it from its start.
inline constexpr const char* ANS_FILE_AWAITED =
    "O ficheiro ainda não existe; será monitorizado quando aparecer.\n";
// CMD_ADD_FILE_WAIT or CMD_ADD_GLOB whose directory is not there (or is no
// directory): nothing could tell when a file appears in it.
inline constexpr const char* ANS_NO_DIR = "O diretório do ficheiro não existe.\n";
// CMD_RECENT_REPORT of an awaited file: no line of it was seen.
inline constexpr const char* ANS_AWAITED_NO_REPORT =
    "O ficheiro ainda não existe: não há linhas a listar.\n";
// The glob requests (CMD_ADD_GLOB, CMD_REMOVE_GLOB; and a string request
// whose path is a watched pattern).
inline constexpr const char* ANS_GLOB_ADDED =
    "Os ficheiros do padrão estão agora a ser monitorizados.\n";
inline constexpr const char* ANS_GLOB_CAPPED =
    "Os ficheiros do padrão estão agora a ser monitorizados, até ao limite de ficheiros por "
    "padrão.\n";
inline constexpr const char* ANS_GLOB_ALREADY = "O padrão já estava a ser monitorizado.\n";
inline constexpr const char* ANS_GLOB_NOT_WATCHED = "O padrão não estava a ser monitorizado.\n";
inline constexpr const char* ANS_GLOB_REMOVED = "O padrão deixou de ser monitorizado.\n";
inline constexpr const char* ANS_GLOB_IN_DIR =
    "O padrão só pode ter *, ? ou [ na última componente do caminho.\n";
inline constexpr const char* ANS_GLOB_BAD = "O padrão contém \"..\" ou um byte nulo.\n";

// An expression the watcher's engine refuses (codes 7 to 9): nothing
// changes.  The answer is this text, then ", na posição N" when a byte
// offset (from 0) is known, then ": " and the reason, and ".\n"
// (patternRefusal, pattern.h).  Not in kAnswerTable: not being one fixed
// text, it is a refusal to interp.
inline constexpr const char* ANS_PATTERN_INVALID = "A expressão regular não compila";
// An expression with a back-reference (\1, \k<name>, ...), which no
// engine of the watcher matches.
inline constexpr const char* ANS_PATTERN_BACKREF =
    "A expressão regular tem uma referência para trás, que não é suportada.\n";
// An expression that can match the empty string (^, \b, x*, a|), so
// every line.
inline constexpr const char* ANS_PATTERN_EMPTY =
    "A expressão regular pode corresponder à string vazia (ocorreria em todas as linhas).\n";
// interp's own refusal, on its standard error, of an expression longer
// than MAX_ARG; nothing is sent (printf format: its length).
inline constexpr const char* kPatternTooLong =
    "a expressão tem %zu bytes; um pedido leva no máximo 255 (nada foi enviado)";

// Every answer, and whether it says that the request was performed (or that
// the registry was so already) rather than refused or not performed.
struct sAnswer {
  const char* text;
  bool performed;
};
inline constexpr sAnswer kAnswerTable[] = {
    {ANS_FILE_ALREADY, true},
    {ANS_FILE_ADDED, true},
    {ANS_FILE_REMOVED, true},
    {ANS_STRING_ALREADY, true},
    {ANS_STRING_ADDED, true},
    {ANS_STRING_REMOVED, true},
    {ANS_REPORTED, true},
    {ANS_NO_FILE, false},
    {ANS_FILE_NOT_WATCHED, false},
    {ANS_UNREADABLE, false},
    {ANS_NOT_REGULAR, false},
    {ANS_START_FAILED, false},
    {ANS_WATCHER_GONE, false},
    // Removing a string the file was not watched for: there was nothing to
    // remove, refused like removing a file that is not watched.
    {ANS_STRING_NOT_WATCHED, false},
    {ANS_PATH_CONTROL, false},
    {ANS_STRING_LINE_FEED, false},
    {ANS_FILE_AWAITED, true},
    {ANS_GLOB_ADDED, true},
    {ANS_GLOB_CAPPED, true},
    {ANS_GLOB_REMOVED, true},
    {ANS_NO_DIR, false},
    {ANS_AWAITED_NO_REPORT, false},
    // A second entry of the same pattern is refused, and says so.
    {ANS_GLOB_ALREADY, false},
    {ANS_GLOB_NOT_WATCHED, false},
    {ANS_GLOB_IN_DIR, false},
    {ANS_GLOB_BAD, false},
    {ANS_PATTERN_BACKREF, false},
    {ANS_PATTERN_EMPTY, false},
};

// Whether text holds a C0 control byte (0x01 to 0x1f) or DEL (0x7f): such
// a path is never watched.  (A NUL ends a field's text, so none is there.)
constexpr bool controlByteIn(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 0x01 && u <= 0x1f) || u == 0x7f) return true;
  }
  return false;
}

// The status listing (CMD_STATUS) when nothing, or no string, is watched.
inline constexpr const char* LISTING_NO_FILES = "Não estão a ser monitorizados ficheiros.\n";
inline constexpr const char* LISTING_NO_STRINGS = "Não estão a ser monitorizadas strings.\n";
// An awaited file's entry: its PID line, and the line after its path.
inline constexpr const char* LISTING_AWAITED_PID = "-";
inline constexpr const char* LISTING_AWAITED =
    "ESPERA: o ficheiro ainda não existe; será monitorizado quando aparecer.\n";
// A glob's entry with no file that matches.
inline constexpr const char* LISTING_GLOB_NO_FILES = "Nenhum ficheiro corresponde ao padrão.\n";

// ---- Signals from the overseer to its watchers ------------------------------

inline constexpr int SIG_ADD_STRING = SIGUSR1;     // a string to watch follows on PIPE_STRING
inline constexpr int SIG_REMOVE_STRING = SIGUSR2;  // a string to drop follows
inline constexpr int SIG_REPORT = SIGIO;           // a string to report on follows
inline constexpr int SIG_TO_FILE = SIGFPE;         // no printer: write to FILE_PRINTER
inline constexpr int SIG_TO_PIPE = SIGPIPE;        // a printer is there: write to PIPE_PRINTER

// All five, which a watcher takes through its signalfd and the overseer keeps
// blocked in a new watcher until it can take them.
inline constexpr int kProtocolSignalList[] = {SIG_ADD_STRING, SIG_REMOVE_STRING, SIG_REPORT,
                                              SIG_TO_FILE, SIG_TO_PIPE};

inline sigset_t protocolSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : kProtocolSignalList) sigaddset(&s, sig);
  return s;
}

// ---- A watcher started for a file that has appeared ------------------------

// A watcher of an awaited file, or of a glob's file that appeared later,
// reads the file from its start, its lines numbered from 1: the overseer
// says so by kFromStartEnv=1 in its environment.  Its strings, had before
// it starts, come on the inherited descriptor that kStringsFdEnv names
// (each as it is handed over on PIPE_STRING, after its length in decimal
// and a colon), taken before its file is read.
inline constexpr const char* kFromStartEnv = "VIGILOG_FROM_START";
inline constexpr const char* kStringsFdEnv = "VIGILOG_STRINGS_FD";

// ---- The string hand-over on PIPE_STRING ------------------------------------

// A literal is handed over as its text alone, as ever (it holds no NUL).
// A pattern is handed over as a NUL, its flags byte (PATTERN_* bits, not 0)
// and its text: patternKey (pattern.h) after that first NUL, which no
// literal's hand-over begins with.

// Bound of each wait of the overseer in a hand-over (an earlier reader to
// close PIPE_STRING, the signalled watcher to open it, then to close it);
// a watcher that outlasts one is ended (SIGKILL).
inline constexpr int kOverseerWaitMs = 3000;
// Longest a watcher holds PIPE_STRING open for one text, from its own
// open.  Invariant: shorter than kOverseerWaitMs, so a running watcher
// never outlasts the overseer's wait (docs/architecture.md, "Why it is
// built so").
inline constexpr int kDaemonWaitMs = 2000;
static_assert(kDaemonWaitMs < kOverseerWaitMs,
              "a watcher must let go before the overseer gives up");
