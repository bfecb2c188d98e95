// The system's texts in the user's language: which language the
// environment chooses, and the catalog the build made (build/locale), which
// must give every answer of the protocol, and the listing's two texts, an
// English of its own.  An answer added to common/protocol.h without its
// English in po/en.po fails here.  The clients' own messages, each made
// whole from its parts, read in English, and in Portuguese as the system
// has them.
#include "i18n.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "actions.h"
#include "command_table.h"
#include "fixed_path.h"
#include "highlight.h"
#include "protocol.h"
#include "records.h"
#include "request_encoder.h"
#include "tokenizer.h"

namespace {

using namespace std::string_literals;

// Sets the four variables (nullptr: unset) and chooses again.
void chooseWith(const char* language, const char* lcAll, const char* lcMessages, const char* lang) {
  // Unset and empty are kept apart, because the last row of the language table sets LANGUAGE to an
  // empty string and expects the locale to decide.
  auto put = [](const char* name, const char* v) {
    if (v == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, v, 1);
    }
  };
  // All four are written on every call, so neither the environment the tests were started in nor
  // the previous choice can leak into this one.
  put("LANGUAGE", language);
  put("LC_ALL", lcAll);
  put("LC_MESSAGES", lcMessages);
  put("LANG", lang);
  // Must come after the variables are set, since the choice is made from them here. The choice
  // holds for the whole process, so each test makes its own before it looks at a text.
  i18nInit(VIGILOG_TEST_LOCALEDIR);
}

// Portuguese is the language the texts are written in, so choosing it means no translation, and
// English is the one that needs a catalog. The locale is the first one set of LC_ALL, LC_MESSAGES
// and LANG; LANGUAGE goes before it, except under C or POSIX. In "de:fr:pt_BR:en" the first two
// have no catalog and pt_BR counts as pt, so the result is Portuguese although en is also listed.
// "ptx" merely begins like pt and gives English.
TEST(Language, ChosenAsGettextChoosesIt) {
  struct Case {
    const char *language, *lcAll, *lcMessages, *lang;
    bool english;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, true},  // nothing set: C
      {nullptr, "C", nullptr, nullptr, true},
      {nullptr, "C.UTF-8", nullptr, nullptr, true},
      {nullptr, nullptr, nullptr, "POSIX", true},
      {nullptr, nullptr, nullptr, "en_GB.UTF-8", true},
      {nullptr, nullptr, nullptr, "pt_PT.UTF-8", false},  // installed or not
      {nullptr, nullptr, nullptr, "pt_BR", false},
      {nullptr, nullptr, nullptr, "pt", false},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", true},  // no catalog: English
      {nullptr, nullptr, nullptr, "ptx", true},
      {nullptr, nullptr, "pt_PT.UTF-8", "en_US.UTF-8", false},  // LC_MESSAGES over LANG
      {nullptr, "en_US.UTF-8", "pt_PT.UTF-8", nullptr, true},   // LC_ALL over both
      {"pt", "C.UTF-8", nullptr, nullptr, false},               // LANGUAGE under C.UTF-8
      {"pt", nullptr, nullptr, "en_US.UTF-8", false},
      {"en", nullptr, nullptr, "pt_PT.UTF-8", true},
      {"de:fr:pt_BR:en", nullptr, nullptr, "C.UTF-8", false},  // the first we have
      {"de:en:pt", nullptr, nullptr, "C.UTF-8", true},
      {"de", nullptr, nullptr, "pt_PT.UTF-8", false},  // none we have: the locale
      {"pt", "C", nullptr, nullptr, true},             // LANGUAGE is not read under C
      {"pt", nullptr, nullptr, "POSIX", true},
      {"", nullptr, nullptr, "pt_PT", false},
  };
  for (const auto& c : cases) {
    chooseWith(c.language, c.lcAll, c.lcMessages, c.lang);
    // Null values are printed as (unset), because streaming a null char pointer is undefined.
    EXPECT_EQ(i18nTranslating(), c.english)
        << "LANGUAGE=" << (c.language ? c.language : "(unset)")
        << " LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
        << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "(unset)")
        << " LANG=" << (c.lang ? c.lang : "(unset)");
  }
}

TEST(Language, EveryAnswerAndListingTextHasItsEnglish) {
  chooseWith(nullptr, "C.UTF-8", nullptr, nullptr);
  // Without a catalog every text below would fail as untranslated, so the test stops here with the
  // real cause.
  ASSERT_TRUE(i18nTranslating()) << "no catalog in " << VIGILOG_TEST_LOCALEDIR;
  std::vector<const char*> texts = {LISTING_NO_FILES, LISTING_NO_STRINGS, LISTING_AWAITED,
                                    LISTING_GLOB_NO_FILES};
  // Taken from the table itself, so a new answer is checked without touching this test.
  for (const sAnswer& a : kAnswerTable) texts.push_back(a.text);
  for (const char* t : texts) {
    std::string en = tr(t);
    // The contents are compared, not the pointers, so an English text identical to the Portuguese
    // one counts as missing.
    EXPECT_NE(en, t) << "no English in po/en.po for: " << t;
    // Shown in place of the answer: one line, as the answer is.
    ASSERT_FALSE(en.empty()) << t;
    EXPECT_EQ(en.back(), '\n') << t;
    // The first newline must also be the last byte. "a\nb\n" would fail, with its first newline at
    // 1 and its last byte at 3. The empty check above has to stay first, as back() on an empty
    // string is undefined.
    EXPECT_EQ(en.find('\n'), en.size() - 1) << t;
  }
  // The refusal of an expression that does not compile is no fixed text:
  // interp shows it whole, its reason translated when it is one of ours.
  for (const char* words : {"contém um byte nulo", "não é UTF-8 válido", kPatternTooLong})
    EXPECT_STRNE(tr(words), words) << "no English in po/en.po for: " << words;
  // In Portuguese, and with --raw, every text as it is.
  chooseWith("pt", "C.UTF-8", nullptr, nullptr);
  for (const char* t : texts) EXPECT_STREQ(tr(t), t);
  chooseWith(nullptr, "C.UTF-8", nullptr, nullptr);
  // English is chosen just before, so that the raw mode is seen to override a translation in
  // force. When the tests share one process, the next i18nInit has to undo this mode, or the
  // English half of the message test would fail.
  i18nRaw();
  for (const char* t : texts) EXPECT_STREQ(tr(t), t);
}

TEST(Language, AChildGetsTheUsersLanguageList) {
  // Sets a LANGUAGE of the test's own, which must not be what a child receives: the list handed on
  // is the one saved at the first choice in the process.
  chooseWith("de:en", "C.UTF-8", nullptr, nullptr);
  std::vector<std::string> env = {"A=1", "LANGUAGE=en", "B=2"};
  restoreUserLanguage(env);
  // The list the process began with (at its first choice), never ours.
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[0], "A=1");
  // The entries around the removed LANGUAGE close up and keep their order, so B=2 moves from index
  // 2 to 1.
  EXPECT_EQ(env[1], "B=2");
  for (const auto& e : env) EXPECT_NE(e, "LANGUAGE=en");
}

// What parseCommand, tokenizeLine or encodeRequest says for a line.
std::string refusal(const std::vector<std::string>& words) {
  // Parses in one-shot mode, so a word that is valid only in a session would be refused here too.
  sParsed p;
  std::string err;
  EXPECT_FALSE(parseCommand(words, true, p, err));
  return err;
}
std::string tokenRefusal(const std::string& line) {
  std::vector<std::string> words;
  std::string err;
  EXPECT_FALSE(tokenizeLine(line, words, err));
  return err;
}
// Takes the list by value because it puts a program name in front, as the parser expects options
// from index 1 on.
std::string actionOptionRefusal(std::vector<const char*> argv) {
  sActionOptions o;
  std::string err;
  argv.insert(argv.begin(), "printer");
  int argc = static_cast<int>(argv.size());
  for (int i = 1; i < argc; ++i) {
    int taken = parseActionOption(argc, argv.data(), i, o, err);
    // A negative result is a refusal with its reason in err; a result above 1 means the option
    // also used the next word, which must be skipped. For --exec x --throttle 0, --exec at 1 uses
    // x at 2, and the loop goes on to --throttle at 3.
    if (taken < 0) return err;
    if (taken > 1) ++i;
  }
  // Reached only when each option is valid by itself, which leaves the faults of combination:
  // --jobs 2 parses well and is refused here for want of --exec.
  EXPECT_FALSE(checkActionOptions(o, err));
  return err;
}
std::string printerOptionRefusal(std::vector<const char*> argv) {
  sPrinterOptions o;
  std::string err;
  argv.insert(argv.begin(), "printer");
  EXPECT_FALSE(parsePrinterOptions(static_cast<int>(argv.size()), argv.data(), o, err));
  return err;
}
// The path and the string are fixed because the expected messages quote them; only the line
// varies, and it is text, not a number.
sAction run(const char* line) {
  sAction a;
  a.record.path = "/var/log/a.log";
  a.record.line = line;
  a.record.string = "erro";
  return a;
}
std::string dropped(int records) {
  // A queue made with 0 accepts nothing, so each push is a dropped record and the notice counts
  // exactly the number asked for.
  ActionQueue q(0);
  for (int i = 0; i < records; ++i) q.push(run("1"));
  return q.dropNotice(0, true);
}

// Every message of interp and printer that is made of parts (a command,
// a number, a path) reads as one sentence in English, and byte for byte
// as the system has it in Portuguese.
TEST(Language, TheClientsMessagesReadWholeInEnglish) {
  // Longer than the 255 bytes an argument may have. It is declared before the table because a row
  // captures it by reference and runs later, in the loop.
  const std::string longArg(300, 'x');
  // The actionFailure rows pass a status as wait gives it: 3 << 8 is an exit with status 3, and a
  // bare SIGKILL is a death by signal 9. The number after it is the time limit in milliseconds,
  // shown in seconds: 1500 reads 1.5 s and 30000 reads 30 s. With 0 the message speaks of no
  // limit.
  struct Case {
    // A function and not a finished string, because the text has to be built after the loop has
    // chosen the language. A string made with the table would have one language for both
    // comparisons.
    std::function<std::string()> message;
    // Whole messages, final newline included where there is one. Counted messages have a row for
    // one and a row for several, since both languages change more than the number: "was left" and
    // "it" against "were left" and "them".
    std::string portuguese, english;
  } cases[] = {
      {[] { return refusal({"frob"}); }, "comando desconhecido \"frob\" (help lista os comandos)",
       "unknown command \"frob\" (help lists the commands)"},
      {[] {
         return refusal({"status", "x"});
       },
       "status leva nenhum argumento, não 1; uso: status",
       "status takes no argument, not 1; usage: status"},
      {[] { return refusal({"add-file"}); },
       "add-file leva 1 argumento, não 0; uso: add-file [--wait] CAMINHO",
       "add-file takes 1 argument, not 0; usage: add-file [--wait] PATH"},
      {[] {
         return refusal({"add-string", "/a", "b", "c"});
       },
       "add-string leva 2 argumentos, não 3; uso: add-string CAMINHO STRING (um argumento com "
       "espaços vai entre aspas)",
       "add-string takes 2 arguments, not 3; usage: add-string PATH STRING (an argument with "
       "spaces goes in quotes)"},
      {[] { return tokenRefusal("add-file a\\q"); },
       "sequência de escape desconhecida \\q (as válidas são \\n, \\t, \\\\ e \\\")",
       "unknown escape sequence \\q (the valid ones are \\n, \\t, \\\\ and \\\")"},
      {[] { return tokenRefusal("add-file a\\"); },
       "barra invertida (\\) no fim da linha; para uma barra invertida escreva \\\\",
       "backslash (\\) at the end of the line; for a backslash write \\\\"},
      {[] { return tokenRefusal("add-file \"a"); }, "aspas por fechar: falta o \" final",
       "unclosed quotes: the closing \" is missing"},
      {[&] {
         // Arguments are numbered from 1 in the message, so the long one, at index 1, is called
         // the second.
         std::string out, err;
         EXPECT_FALSE(encodeRequest(CMD_REMOVE_STRING, {"/a", longArg}, out, err));
         return err;
       },
       "o 2º argumento tem 300 bytes; o máximo é 255 (nada foi enviado)",
       "argument 2 has 300 bytes; the most is 255 (nothing was sent)"},
      {[] {
         // An empty command is refused just as a missing one would be, by the option itself and
         // before any check of the combination.
         return actionOptionRefusal({"--exec", ""});
       },
       "--exec precisa de um comando", "--exec needs a command"},
      {[] {
         return actionOptionRefusal({"--exec", "x", "--throttle", "0"});
       },
       "--throttle precisa de um número de segundos maior que 0, não \"0\"",
       "--throttle needs a number of seconds greater than 0, not \"0\""},
      {[] {
         // A count without its /SECONDS part is refused whole; no default window is assumed.
         return actionOptionRefusal({"--exec", "x", "--threshold", "3"});
       },
       "--threshold precisa de N/SEGUNDOS (N de 1 a 100000, SEGUNDOS maior que 0), não \"3\"",
       "--threshold needs N/SECONDS (N from 1 to 100000, SECONDS greater than 0), not \"3\""},
      {[] {
         return actionOptionRefusal({"--exec", "x", "--jobs", "0"});
       },
       "--jobs precisa de um número de 1 a 256, não \"0\"",
       "--jobs needs a number from 1 to 256, not \"0\""},
      {[] {
         // Each of the four options depends on --exec, so the message names them all, whichever
         // one was given.
         return actionOptionRefusal({"--jobs", "2"});
       },
       "--throttle, --threshold, --jobs e --exec-timeout só valem com --exec",
       "--throttle, --threshold, --jobs and --exec-timeout only apply with --exec"},
      {[] {
         return printerOptionRefusal({"-n", "x"});
       },
       "-n precisa de um número de linhas, não \"x\"", "-n needs a number of lines, not \"x\""},
      {[] { return printerOptionRefusal({"--bogus"}); }, "opção desconhecida \"--bogus\"",
       "unknown option \"--bogus\""},
      {[] { return printerOptionRefusal({"x"}); }, "não aceita argumentos (\"x\")",
       "takes no arguments (\"x\")"},
      {[] { return dropped(1); },
       "printer: --exec: fila de ações cheia: 1 registo ficou sem ação (a janela mostrou-os)\n",
       "printer: --exec: the action queue is full: 1 record was left without an action (the "
       "window showed it)\n"},
      {[] { return dropped(3); },
       "printer: --exec: fila de ações cheia: 3 registos ficaram sem ação (a janela mostrou-os)\n",
       "printer: --exec: the action queue is full: 3 records were left without an action (the "
       "window showed them)\n"},
      {[] { return actionFailure(run("7"), 3 << 8, 0); },
       "printer: --exec: a ação da linha 7 de \"/var/log/a.log\" (\"erro\") terminou com o "
       "estado 3\n",
       "printer: --exec: the action of line 7 of \"/var/log/a.log\" (\"erro\") ended with status "
       "3\n"},
      {[] { return actionFailure(run("7"), SIGKILL, 0); },
       "printer: --exec: a ação da linha 7 de \"/var/log/a.log\" (\"erro\") terminou pelo sinal "
       "9 (SIGKILL)\n",
       "printer: --exec: the action of line 7 of \"/var/log/a.log\" (\"erro\") ended by signal 9 "
       "(SIGKILL)\n"},
      {[] { return actionFailure(run("7"), 0, 1500); },
       "printer: --exec: a ação da linha 7 de \"/var/log/a.log\" (\"erro\") passou "
       "--exec-timeout (1.5 s) e terminou com o estado 0\n",
       "printer: --exec: the action of line 7 of \"/var/log/a.log\" (\"erro\") passed "
       "--exec-timeout (1.5 s) and ended with status 0\n"},
      {[] { return actionFailure(run("7"), SIGTERM, 30000); },
       "printer: --exec: a ação da linha 7 de \"/var/log/a.log\" (\"erro\") passou "
       "--exec-timeout (30 s) e terminou pelo sinal 15 (SIGTERM)\n",
       "printer: --exec: the action of line 7 of \"/var/log/a.log\" (\"erro\") passed "
       "--exec-timeout (30 s) and ended by signal 15 (SIGTERM)\n"},
      {[] { return actionStartFailure("fork: Resource temporarily unavailable"); },
       "printer: --exec: o comando não pôde ser iniciado (fork: Resource temporarily "
       "unavailable); não se volta a dizer\n",
       "printer: --exec: the command could not be started (fork: Resource temporarily "
       "unavailable); this is not said again\n"},
      {[] { return actionsLeftAtEnd(1); },
       "printer: --exec: ao terminar, 1 ação em fila ficou por correr\n",
       "printer: --exec: at the end, 1 queued action was left unrun\n"},
      {[] { return actionsLeftAtEnd(4); },
       "printer: --exec: ao terminar, 4 ações em fila ficaram por correr\n",
       "printer: --exec: at the end, 4 queued actions were left unrun\n"},
      {[] { return std::string(fixedPathStrerror(kFixedOpenDir)); },
       "outros utilizadores podem escrever no diretório", "other users can write to the directory"},
      {[] { return std::string(fixedPathStrerror(kFixedLocked)); },
       "já há outro a correr (o ficheiro está trancado)",
       "another one is running already (the file is locked)"},
      // A report block's headers, plain and in colour (bold, the quoted
      // part coloured), every byte of the quoted part as it came.
      {[] { return translateLine("Ocorrências nos últimos 60 segundos da string \"a%sb\""); },
       "Ocorrências nos últimos 60 segundos da string \"a%sb\"",
       "Occurrences in the last 60 seconds of the string \"a%sb\""},
      {[] { return translateLine("no ficheiro \"/v\":"); },
       "no ficheiro \"/v\":", "in the file \"/v\":"},
      {[] { return highlightLine("no ficheiro \"/v\0w\":"s); },
       "\033[1mno ficheiro \"\033[36m/v\0w\033[0m\033[1m\":\033[0m"s,
       "\033[1min the file \"\033[36m/v\0w\033[0m\033[1m\":\033[0m"s},
      {[] { return highlightLine("Ocorrências nos últimos 60 segundos da string \"x\""); },
       "\033[1mOcorrências nos últimos 60 segundos da string \"\033[1;31mx\033[0m\033[1m\"\033[0m",
       "\033[1mOccurrences in the last 60 seconds of the string "
       "\"\033[1;31mx\033[0m\033[1m\"\033[0m"},
  };
  // Every row is built twice, once in each language. The "a%sb" row shows that quoted text is not
  // read as a format. The row with a zero byte needs the s suffix on its input and on both
  // expected texts, as a plain literal would end at the zero.
  for (const auto& c : cases) {
    chooseWith("pt", "C.UTF-8", nullptr, nullptr);
    EXPECT_EQ(c.message(), c.portuguese);
    chooseWith(nullptr, "C.UTF-8", nullptr, nullptr);
    // Separates a missing catalog from a wrong translation; otherwise the Portuguese text would
    // come back and the comparison below would blame the wording.
    ASSERT_TRUE(i18nTranslating()) << "no catalog in " << VIGILOG_TEST_LOCALEDIR;
    EXPECT_EQ(c.message(), c.english) << c.portuguese;
  }
  // The help's examples, in a line each.
  EXPECT_NE(helpText().find("\n      example: add-file /var/log/app.log\n"), std::string::npos)
      << helpText();
}

}  // namespace
