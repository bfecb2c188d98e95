// The interpreter's commands, the same in every mode, and their help.
#pragma once

#include <string>
#include <vector>

// Commands that the interpreter handles itself, without a request.
inline constexpr int kLocalHelp = -1;
inline constexpr int kLocalQuit = -2;

// One command of the interpreter.
struct sCommand {
  const char* name;     // the word the user types
  int code;             // request code (CMD_*), or kLocalHelp / kLocalQuit
  int nargs;            // number of arguments it takes
  bool pathFirst;       // its first argument is a file path
  bool oneShot;         // allowed as a one-shot command line
  const char* usage;    // its arguments, as shown in the help ("" for none)
  const char* summary;  // what it does, one line
  const char* example;  // a complete example line
};
typedef const sCommand* Command;

// The command named name, or null.
Command findCommand(const std::string& name);

// A command line checked against the table.
struct sParsed {
  Command cmd = nullptr;          // the command; null when the line is blank
  std::vector<std::string> args;  // its arguments, exactly nargs of them
  unsigned flags = 0;             // PATTERN_* (protocol.h) given by -r and -i
};

// Whether the command takes -r / --regex and -i / --ignore-case.
bool takesPatternFlags(Command c);

// Checks words (a tokenized line or a one-shot command line) against the
// table: a known command with the right number of arguments, after the
// flags -r (--regex) and -i (--ignore-case; -ri and -ir for both; "--"
// ends them) right after the command word of add-string, remove-string
// and report.  Those words are flags only when more words follow the
// command than it takes arguments, so that every line of the commands'
// arguments alone (a path "-r" among them) means what it always meant.  Returns true
// with parsed filled (cmd null for no words), or false with a message in
// the user's language (i18n.h) in err.  oneShot refuses the commands of
// the interactive mode.
bool parseCommand(const std::vector<std::string>& words, bool oneShot, sParsed& parsed,
                  std::string& err);

// Help text listing every command with an example, and how to quote.
// quitEndsSystem: this interp was started by the front command, which ends
// the whole system when interp ends; quit says so.
std::string helpText(bool quitEndsSystem = false);

// The environment variable by which the front command tells interp that
// leaving it ends the system ("1").
inline constexpr const char* kQuitEndsEnv = "VIGILOG_QUIT_ENDS_SYSTEM";

// The names of the session's commands that begin with prefix, in table
// order (for completion).
std::vector<std::string> commandsStartingWith(const std::string& prefix);

// The one-shot usage text (command line, options and exit statuses).
std::string usageText();
