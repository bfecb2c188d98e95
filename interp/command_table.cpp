/*
 * Turns the words of a command line into a command with its arguments and pattern flags, and words
 * the errors and help from the same table. parseCommand looks the first word up with findCommand,
 * takes any option words off the front, then holds the rest to the command's argument count. The
 * counts come from the protocol's own field counts through argsOf, and static assertions tie the
 * special cases to them at compile time. Texts in the table are only marked with N_; tr translates
 * them when a message or the help is built.
 */
#include "command_table.h"

#include <cstdio>

#include "i18n.h"
#include "request_encoder.h"

namespace {

// The arguments a command's request takes as the user types them: the
// request's fields after its code byte (protocol.h); none for a command
// that sends no request.
constexpr int argsOf(int code) { return code < 0 ? 0 : fieldCount(code) - 1; }

// The order here is visible to users: helpText and commandsStartingWith both walk the table from
// the top. Local commands have negative codes, which argsOf turns into zero arguments.
constexpr sCommand kCommandTable[] = {
    {"add-file", CMD_ADD_FILE, argsOf(CMD_ADD_FILE), true, true, N_("[--wait] CAMINHO"),
     N_("passa a monitorizar o ficheiro (com --wait, também um que ainda não existe)"),
     "add-file /var/log/app.log"},
    {"remove-file", CMD_REMOVE_FILE, argsOf(CMD_REMOVE_FILE), true, true, N_("CAMINHO"),
     N_("deixa de monitorizar o ficheiro (e esquece as suas strings)"),
     "remove-file /var/log/app.log"},
    {"add-string", CMD_ADD_STRING, argsOf(CMD_ADD_STRING), true, true, N_("CAMINHO STRING"),
     N_("mostra no printer cada linha nova do ficheiro que contenha a STRING"),
     "add-string /var/log/app.log \"erro grave\""},
    {"remove-string", CMD_REMOVE_STRING, argsOf(CMD_REMOVE_STRING), true, true,
     N_("CAMINHO STRING"), N_("deixa de procurar a STRING no ficheiro"),
     "remove-string /var/log/app.log \"erro grave\""},
    {"report", CMD_RECENT_REPORT, argsOf(CMD_RECENT_REPORT), true, true, N_("CAMINHO STRING"),
     N_("lista no printer as linhas dos últimos 60 segundos que contêm a STRING (monitorizada ou "
        "não)"),
     "report /var/log/app.log aviso"},
    {"add-glob", CMD_ADD_GLOB, argsOf(CMD_ADD_GLOB), true, true, N_("PADRÃO"),
     N_("monitoriza cada ficheiro, de agora ou futuro, que corresponda ao PADRÃO (* ? [ só no "
        "nome)"),
     "add-glob \"/var/log/app/*.log\""},
    {"remove-glob", CMD_REMOVE_GLOB, argsOf(CMD_REMOVE_GLOB), true, true, N_("PADRÃO"),
     N_("deixa de monitorizar os ficheiros do PADRÃO (e esquece as suas strings)"),
     "remove-glob \"/var/log/app/*.log\""},
    {"status", CMD_STATUS, argsOf(CMD_STATUS), false, true, "",
     N_("mostra os ficheiros monitorizados e as suas strings"), "status"},
    {"shutdown", CMD_SHUTDOWN, argsOf(CMD_SHUTDOWN), false, true, "",
     N_("encerra o overseer e todos os processos de monitorização"), "shutdown"},
    {"help", kLocalHelp, argsOf(kLocalHelp), false, true, "", N_("mostra esta ajuda"), "help"},
    {"quit", kLocalQuit, argsOf(kLocalQuit), false, false, "",
     N_("sai do interpretador (o sistema continua a correr); também Ctrl-D"), "quit"},
};

// add-file --wait CAMINHO: its own request, under add-file's name.
constexpr sCommand kAddFileWait = {"add-file",
                                   CMD_ADD_FILE_WAIT,
                                   argsOf(CMD_ADD_FILE_WAIT),
                                   true,
                                   true,
                                   N_("[--wait] CAMINHO"),
                                   "",
                                   ""};

// Every request of the table is one protocol.h defines, and --wait takes
// what add-file takes.
constexpr bool requestsDefined() {
  // Only the upper bound matters: the negative codes of help and quit pass, as they send no
  // request.
  for (const auto& c : kCommandTable)
    if (c.code >= ncommands) return false;
  return true;
}
static_assert(requestsDefined());
// parseCommand swaps in kAddFileWait after dropping the --wait word, so the same usage text has to
// fit both entries.
static_assert(kAddFileWait.nargs == argsOf(CMD_ADD_FILE));
// With -r or -i, add-string, remove-string and report send the pattern
// request of the same place in codes 7-9 (interp.cpp adds the distance),
// whose flags field comes before the same arguments.
static_assert(CMD_ADD_PATTERN - CMD_ADD_STRING == CMD_REMOVE_PATTERN - CMD_REMOVE_STRING &&
              CMD_ADD_PATTERN - CMD_ADD_STRING == CMD_PATTERN_REPORT - CMD_RECENT_REPORT);
// parseCommand counts words against the plain command and returns the flags apart from args, so a
// pattern request may differ by that one field only.
static_assert(argsOf(CMD_ADD_PATTERN) == argsOf(CMD_ADD_STRING) + 1 &&
              argsOf(CMD_REMOVE_PATTERN) == argsOf(CMD_REMOVE_STRING) + 1 &&
              argsOf(CMD_PATTERN_REPORT) == argsOf(CMD_RECENT_REPORT) + 1);

// "NAME leva N argumentos, não GIVEN; uso: USAGE", in the user's language.
std::string wrongCount(const sCommand& c, int given) {
  std::string usage = std::string(c.name) + (c.usage[0] ? " " : "") + tr(c.usage);
  // Zero has a sentence of its own, without a number for the plural choice to work on.
  if (c.nargs == 0)
    return strprintf(tr("%s leva nenhum argumento, não %d; uso: %s"), c.name, given, usage.c_str());
  // The plural follows nargs, not given: "add-file a b" yields "add-file leva 1 argumento, não 2".
  return strprintf(
      trn("%s leva %d argumento, não %d; uso: %s", "%s leva %d argumentos, não %d; uso: %s",
          static_cast<unsigned long>(c.nargs)),
      c.name, c.nargs, given, usage.c_str());
}

}  // namespace

// Matches the whole name, case included. The result points into the static table, so it stays
// valid and is not to be freed. kAddFileWait is not in the table and cannot be found here.
Command findCommand(const std::string& name) {
  for (const auto& c : kCommandTable)
    if (name == c.name) return &c;
  return nullptr;
}

// c must not be null. The test is on the request code, so add-file is excluded in both its forms.
bool takesPatternFlags(Command c) {
  return c->code == CMD_ADD_STRING || c->code == CMD_REMOVE_STRING || c->code == CMD_RECENT_REPORT;
}

// The flags a word gives, 0 when it is none.
static unsigned flagsOf(const std::string& w) {
  // Words match whole, so a spelling such as "-rr" is no flag; repeated or separate flags are
  // combined by parseCommand.
  if (w == "-r" || w == "--regex") return PATTERN_REGEX;
  if (w == "-i" || w == "--ignore-case") return PATTERN_IGNORE_CASE;
  if (w == "-ri" || w == "-ir") return PATTERN_REGEX | PATTERN_IGNORE_CASE;
  return 0;
}

bool parseCommand(const std::vector<std::string>& words, bool oneShot, sParsed& parsed,
                  std::string& err) {
  // Clears what an earlier line left, so a blank line returns true with cmd null. A failed parse
  // also leaves cmd null, so the return value is what tells the two apart.
  parsed = sParsed{};
  if (words.empty()) return true;
  Command c = findCommand(words[0]);
  // quit is the one entry with oneShot false; as a one-shot command it gets the same message as an
  // unknown name.
  if (c == nullptr || (oneShot && !c->oneShot)) {
    err = strprintf(tr("comando desconhecido \"%s\" (help lista os comandos)"), words[0].c_str());
    return false;
  }
  size_t first = 1;  // the first argument's word
  // The option counts only as the very next word. "add-file --wait" alone therefore lacks its path
  // and fails the count below, rather than monitoring a file of that name.
  if (c->code == CMD_ADD_FILE && words.size() > 1 && words[1] == "--wait") {
    c = &kAddFileWait;
    first = 2;
  }
  if (takesPatternFlags(c)) {
    // Flags are taken only while there are words to spare. "add-string -r /a b" has 3 words for 2
    // arguments, so -r is a flag; "add-string -r b" has exactly 2, so -r is the path. The
    // subtraction cannot wrap, since first advances only while words remain.
    while (words.size() - first > static_cast<size_t>(c->nargs)) {
      // Ends the flags and is dropped itself: "add-string -- -r b" gives the path "-r" and the
      // string "b".
      if (words[first] == "--") {
        ++first;
        break;
      }
      unsigned f = flagsOf(words[first]);
      // An unknown option is left in place and becomes a surplus argument: "add-string -x /a b" is
      // refused as 3 arguments instead of 2.
      if (f == 0) break;
      parsed.flags |= f;
      ++first;
    }
  }
  int given = static_cast<int>(words.size() - first);
  if (given != c->nargs) {
    err = wrongCount(*c, given);
    // Too many words often means an unquoted space: "add-string /a erro grave" gives 3. The hint
    // makes no sense for a command without arguments.
    if (given > c->nargs && c->nargs > 0) err += tr(" (um argumento com espaços vai entre aspas)");
    return false;
  }
  // Set only once every check has passed, so cmd and an exact argument count go together.
  parsed.cmd = c;
  parsed.args.assign(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
  return true;
}

// An empty prefix gives every name, quit included. "add-" gives add-file, add-string and add-glob,
// in that order.
std::vector<std::string> commandsStartingWith(const std::string& prefix) {
  std::vector<std::string> names;
  // compare stops at the end of the name, so a prefix longer than the name does not match.
  for (const auto& c : kCommandTable)
    if (std::string(c.name).compare(0, prefix.size(), prefix) == 0) names.emplace_back(c.name);
  return names;
}

std::string helpText(bool quitEndsSystem) {
  std::string h = tr("Comandos:\n");
  for (const auto& c : kCommandTable) {
    std::string head = std::string(c.name) + (c.usage[0] ? " " : "") + tr(c.usage);
    // Only this local pointer changes for quit; the table entry stays as it is.
    const char* summary = tr(c.summary);
    if (c.code == kLocalQuit && quitEndsSystem)
      summary =
          tr("sai do interpretador e encerra o sistema, que foi iniciado com ele; também Ctrl-D");
    // Padded to 28 columns, a UTF-8 character counted as one.
    size_t cols = 0;
    // Continuation bytes (10xxxxxx) are skipped. "add-glob PADRÃO" is 16 bytes but 15 columns, so
    // it gets 13 spaces. A head of 28 columns or more gets no padding; the test keeps the unsigned
    // subtraction from wrapping, and the single space after it still separates the summary.
    for (unsigned char ch : head) cols += (ch & 0xc0) != 0x80 ? 1 : 0;
    h += "  " + head + std::string(cols < 28 ? 28 - cols : 0, ' ') + " " + summary + "\n";
    // help and quit have negative codes and show no example line.
    if (c.code >= 0) h += strprintf(tr("      exemplo: %s\n"), c.example);
  }
  h += "\n";
  h +=
      tr("Os argumentos separam-se por espaços.  Entre aspas (\") um argumento pode ter\n"
         "espaços; \"\" é a string vazia.  Dentro e fora de aspas: \\n fim de linha,\n"
         "\\t tabulação, \\\\ barra invertida, \\\" aspas.  Cada argumento tem no máximo\n"
         "255 bytes.  Um CAMINHO relativo é tomado a partir do diretório atual.\n");
  h += "\n";
  h +=
      tr("add-string, remove-string e report aceitam, logo a seguir ao comando, -r\n"
         "(--regex: a STRING é uma expressão regular, como as do grep -P, sem\n"
         "referências para trás) e -i (--ignore-case: sem distinguir maiúsculas),\n"
         "juntos ou sós: add-string -r -i /var/log/auth.log \"falha(da)? de login\"\n");
  return h;
}

// The options text is one translatable string, so its layout is translated as a whole. helpText is
// called with its default, so quit keeps its ordinary summary.
std::string usageText() {
  return tr("Uso: interp [--timeout SEGUNDOS] [--wait[=SEGUNDOS]] [--raw] [COMANDO ARGUMENTOS...]\n"
            "     interp --help | --version\n"
            "\n"
            "Com um COMANDO, envia esse pedido ao overseer, escreve a resposta (ou a\n"
            "listagem de status) e termina.  Sem COMANDO, lê comandos: de um terminal,\n"
            "com linha de edição e histórico; de outra entrada, um comando por linha\n"
            "(as linhas vazias e as que começam por # são ignoradas).\n"
            "\n"
            "  --timeout SEGUNDOS  desiste quando nenhum overseer responde nesse tempo\n"
            "                      (sem ele, espera até Ctrl-C)\n"
            "  --wait[=SEGUNDOS]   sem overseer a correr, espera que um arranque (no\n"
            "                      máximo SEGUNDOS); sem --wait, termina logo com 3\n"
            "  --raw               as respostas e a listagem como o overseer as envia (em\n"
            "                      português), qualquer que seja a língua\n"
            "  --help, --version   mostra este uso, ou a versão\n"
            "\n"
            "Estado de saída: 0 feito (ou já estava assim); 1 recusado pelo overseer;\n"
            "2 erro de uso (nada foi enviado); 3 nenhum overseer a correr, ou nenhum\n"
            "respondeu;\n"
            "130 interrompido com Ctrl-C.\n"
            "\n") +
         helpText();
}
