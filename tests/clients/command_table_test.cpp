// The command table: names, argument counts, the modes, the help.
#include "command_table.h"

#include <gtest/gtest.h>

#include "request_encoder.h"

namespace {

// Each row is looked up by name, its code and argument count are compared, and the help is
// searched in the same pass. A command with no row here goes unnoticed by this test; the count of
// 11 in the completion test catches it.
TEST(CommandTable, EveryCommandHasItsCodeAndArguments) {
  struct Case {
    const char* name;
    int code;
    int nargs;
  } cases[] = {
      {"add-file", CMD_ADD_FILE, 1},
      {"remove-file", CMD_REMOVE_FILE, 1},
      {"add-string", CMD_ADD_STRING, 2},
      {"remove-string", CMD_REMOVE_STRING, 2},
      {"report", CMD_RECENT_REPORT, 2},
      {"status", CMD_STATUS, 0},
      {"shutdown", CMD_SHUTDOWN, 0},
      {"help", kLocalHelp, 0},
      {"quit", kLocalQuit, 0},
      {"add-glob", CMD_ADD_GLOB, 1},
      {"remove-glob", CMD_REMOVE_GLOB, 1},
  };
  for (const auto& c : cases) {
    Command cmd = findCommand(c.name);
    // Stops the test on a null result, since the next lines read through cmd.
    ASSERT_NE(cmd, nullptr) << c.name;
    EXPECT_EQ(cmd->code, c.code) << c.name;
    EXPECT_EQ(cmd->nargs, c.nargs) << c.name;
    // The help names each command, with an example for each request.
    std::string help = helpText();
    // The two leading spaces ask for an indented entry, so a name met after a single space inside
    // a sentence is not enough.
    EXPECT_NE(help.find(std::string("  ") + c.name), std::string::npos) << c.name;
    if (c.code >= 0) {
      EXPECT_NE(help.find(cmd->example), std::string::npos) << c.name;
    }
  }
  // Names match exactly, case included, and an empty word finds nothing rather than the first
  // entry.
  EXPECT_EQ(findCommand("Status"), nullptr);
  EXPECT_EQ(findCommand(""), nullptr);
}

TEST(CommandTable, QuitSaysWhatItDoesWhereItRuns) {
  EXPECT_NE(helpText().find("o sistema continua a correr"), std::string::npos);
  // The two wordings contradict each other, so the first must be gone as well as the second
  // present. Both are Portuguese, which helpText gives only while no translation is in force.
  std::string underFront = helpText(true);
  EXPECT_EQ(underFront.find("o sistema continua a correr"), std::string::npos);
  EXPECT_NE(underFront.find("sai do interpretador e encerra o sistema"), std::string::npos);
}

TEST(CommandTable, CompletionOffersTheCommandNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(commandsStartingWith("add-"), (V{"add-file", "add-string", "add-glob"}));
  // The comparison counts order, and the names are not sorted: remove-glob comes after report.
  EXPECT_EQ(commandsStartingWith("re"),
            (V{"remove-file", "remove-string", "report", "remove-glob"}));
  EXPECT_EQ(commandsStartingWith("status"), (V{"status"}));
  EXPECT_EQ(commandsStartingWith("x"), V{});
  // An empty prefix matches every command, so this number must change whenever one is added or
  // removed.
  EXPECT_EQ(commandsStartingWith("").size(), 11u);
}

TEST(CommandTable, ParseChecksNameCountAndMode) {
  sParsed p;
  std::string err;
  ASSERT_TRUE(parseCommand({"add-string", "/f", "a b"}, false, p, err));
  EXPECT_STREQ(p.cmd->name, "add-string");
  EXPECT_EQ(p.args, (std::vector<std::string>{"/f", "a b"}));

  // No words at all is a success with a null cmd, so a caller must test p.cmd before using it. p
  // still held add-string from the parse above, which shows that the old command is cleared.
  ASSERT_TRUE(parseCommand({}, false, p, err));
  EXPECT_EQ(p.cmd, nullptr);

  struct Case {
    std::vector<std::string> words;
    bool oneShot;
    const char* inMessage;
  } bad[] = {
      {{"frobnicate"}, false, "comando desconhecido \"frobnicate\""},
      {{"add-file"}, false, "add-file leva 1 argumento, não 0"},
      {{"add-string", "/f", "a", "b"}, false, "entre aspas"},
      {{"status", "x"}, true, "status leva nenhum argumento, não 1"},
      {{"quit"}, true, "comando desconhecido \"quit\""},  // session only
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(parseCommand(c.words, c.oneShot, p, err)) << c.words[0];
    EXPECT_NE(err.find(c.inMessage), std::string::npos) << err;
  }
  EXPECT_TRUE(parseCommand({"quit"}, false, p, err));
  EXPECT_TRUE(parseCommand({"help"}, true, p, err));
}

// add-file --wait is its own request; the flag only right after add-file.
TEST(CommandTable, AddFileWaitIsItsOwnRequest) {
  sParsed p;
  std::string err;
  ASSERT_TRUE(parseCommand({"add-file", "--wait", "/f"}, true, p, err));
  EXPECT_EQ(p.cmd->code, CMD_ADD_FILE_WAIT);
  EXPECT_EQ(p.args, (std::vector<std::string>{"/f"}));
  ASSERT_TRUE(parseCommand({"add-file", "/f"}, true, p, err));
  EXPECT_EQ(p.cmd->code, CMD_ADD_FILE);
  EXPECT_FALSE(parseCommand({"add-file", "--wait"}, true, p, err));
  EXPECT_NE(err.find("add-file leva 1 argumento, não 0"), std::string::npos) << err;
  // After the path, --wait is an ordinary word, which makes two arguments where one is allowed.
  EXPECT_FALSE(parseCommand({"add-file", "/f", "--wait"}, true, p, err));
  EXPECT_TRUE(hasDotDot("/a/../b*"));
  EXPECT_TRUE(hasDotDot(".."));
  // Only a whole component equal to .. counts, not dots that begin or end a longer name.
  EXPECT_FALSE(hasDotDot("/a/..b/c*"));
  EXPECT_FALSE(hasDotDot("/a/b../*"));
}

// -r and -i right after the command word of add-string, remove-string
// and report, read as flags only beyond the command's own arguments.
TEST(CommandTable, PatternFlagsComeBeforeTheArguments) {
  struct Case {
    std::vector<std::string> words;
    // Bits: 1 is ignore case, 2 is regex, and both together give 3 in either order.
    unsigned flags;
    std::vector<std::string> args;
  } cases[] = {
      {{"add-string", "/f", "e"}, 0, {"/f", "e"}},
      {{"add-string", "-r", "/f", "e"}, 2, {"/f", "e"}},
      {{"remove-string", "--regex", "/f", "e"}, 2, {"/f", "e"}},
      {{"report", "-i", "/f", "e"}, 1, {"/f", "e"}},
      {{"add-string", "--ignore-case", "/f", "e"}, 1, {"/f", "e"}},
      {{"add-string", "-r", "-i", "/f", "e"}, 3, {"/f", "e"}},
      {{"add-string", "-ri", "/f", "e"}, 3, {"/f", "e"}},
      {{"add-string", "-ir", "/f", "e"}, 3, {"/f", "e"}},
      {{"add-string", "-r", "x"}, 0, {"-r", "x"}},          // the path "-r", as ever
      {{"add-string", "-r", "-i", "x"}, 2, {"-i", "x"}},    // then the path "-i"
      {{"add-string", "--", "/f", "-r"}, 0, {"/f", "-r"}},  // -- ends them
      {{"add-string", "-i", "--", "-r", "e"}, 1, {"-r", "e"}},
  };
  // A word is read as a flag only while more words remain than the command needs. With "-r", "x"
  // there are exactly two, so -r is the path; with "-r", "-i", "x" one is spare, so -r is a flag
  // and the two left are the arguments.
  for (const auto& c : cases) {
    sParsed p;
    std::string err;
    ASSERT_TRUE(parseCommand(c.words, true, p, err)) << err;
    EXPECT_EQ(p.flags, c.flags) << c.words[1];
    EXPECT_EQ(p.args, c.args) << c.words[1];
  }
  sParsed p;
  std::string err;
  EXPECT_FALSE(parseCommand({"add-file", "-r", "/f"}, true, p, err));  // no flags there
  // An unknown -x stays among the arguments, so the error is about three of them and not about the
  // flag.
  EXPECT_FALSE(parseCommand({"add-string", "-x", "/f", "e"}, true, p, err));
  EXPECT_NE(err.find("add-string leva 2 argumentos, não 3"), std::string::npos) << err;
}

}  // namespace
