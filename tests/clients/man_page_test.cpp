// man/vigilog.7 against the protocol it describes: the request codes and
// their commands, the answers, and the fixed paths of its FILES section.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_table.h"
#include "paths.h"
#include "protocol.h"

namespace {

// The page's text with the roff escapes it uses undone: \- and \(hy as
// "-", \e as "\", font changes (\fB, \fI, \fR, \fP) dropped, "\ " and
// \(em as themselves.
std::string unroff(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == '-') {
      out += '-';
    } else if (c == 'e' || c == '\\') {
      out += '\\';
    } else if (c == ' ') {
      out += ' ';
    } else if (c == 'f' && i + 1 < s.size()) {
      ++i;  // the font's letter
    } else if (c == '(' && i + 2 < s.size()) {
      std::string name = s.substr(i + 1, 2);
      out += name == "hy" ? "-" : name == "em" ? "\xe2\x80\x94" : "?";
      i += 2;
    } else if (c == '&') {
      // a zero-width break: nothing
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

std::vector<std::string> pageLines() {
  std::ifstream in(std::string(VIGILOG_SOURCE_DIR) + "/man/vigilog.7");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The page's lines (as written) from the one that is head up to the next
// line that begins with end.
std::vector<std::string> between(const std::vector<std::string>& lines, const std::string& head,
                                 const std::string& end) {
  std::vector<std::string> got;
  bool in = false;
  for (const auto& l : lines) {
    if (in && l.compare(0, end.size(), end) == 0) break;
    if (in) got.push_back(l);
    if (l == head) in = true;
  }
  return got;
}

TEST(ManPage, UndoesTheRoffEscapesItUses) {
  EXPECT_EQ(unroff("add\\-file \\-\\-wait"), "add-file --wait");
  EXPECT_EQ(unroff("\\fBcontém\\fR um \\fIbyte\\fP"), "contém um byte");
  EXPECT_EQ(unroff("a\\eb \\(hy\\&"), "a\\b -");
}

// Every code the request FIFO's entry names is a defined one, named by
// the command that sends it (a pattern's code by its literal command, the
// flags first; code 10 by add-file --wait), and every defined code is
// named once.
TEST(ManPage, NamesEveryRequestCodeWithItsCommand) {
  auto lines = pageLines();
  ASSERT_FALSE(lines.empty()) << "man/vigilog.7 not read";
  std::string entry;
  for (const auto& l : between(lines, ".I /tmp/mon_pipe_from_interp", ".TP")) entry += l + " ";
  entry = unroff(entry);
  ASSERT_FALSE(entry.empty());
  std::string list = entry.substr(0, entry.find(')'));
  std::map<int, std::string> named;
  std::regex pair(R"((\d+) ([a-z]+(-[a-z]+)*( --wait)?))");
  for (std::sregex_iterator it(list.begin(), list.end(), pair), end; it != end; ++it) {
    int code = std::stoi((*it)[1]);
    EXPECT_TRUE(named.emplace(code, (*it)[2]).second) << "code " << code << " named twice";
  }
  EXPECT_EQ(named.size(), static_cast<size_t>(ncommands)) << list;
  for (const auto& [code, name] : named) {
    ASSERT_LT(code, ncommands) << name;
    bool wait = name.size() > 7 && name.compare(name.size() - 7, 7, " --wait") == 0;
    Command c = findCommand(wait ? name.substr(0, name.size() - 7) : name);
    ASSERT_NE(c, nullptr) << name;
    int sent = code >= CMD_ADD_PATTERN && code <= CMD_PATTERN_REPORT
                   ? c->code + CMD_ADD_PATTERN - CMD_ADD_STRING
               : wait && c->code == CMD_ADD_FILE ? CMD_ADD_FILE_WAIT
                                                 : c->code;
    EXPECT_EQ(sent, code) << name;
  }
  // The pattern requests' field count, in words.
  const char* words[] = {"no", "one", "two", "three", "four"};
  EXPECT_NE(entry.find(std::string("Codes 7 to 9 have ") + words[fieldCount(CMD_ADD_PATTERN) - 1] +
                       " arguments"),
            std::string::npos)
      << entry;
}

// The answers' list holds every answer of kAnswerTable, each once, and the
// one that is no fixed text (an expression that does not compile, which
// begins with ANS_PATTERN_INVALID), and nothing else.
TEST(ManPage, ListsEveryAnswerAndNoOther) {
  auto lines = pageLines();
  std::vector<std::string> listed;
  bool in = false;
  for (const auto& l : between(lines, ".SH ANSWERS", ".SH")) {
    if (l == ".fi") break;
    if (in) listed.push_back(unroff(l));
    if (l == ".nf") in = true;
  }
  ASSERT_FALSE(listed.empty());
  std::multiset<std::string> page(listed.begin(), listed.end());
  for (const auto& a : kAnswerTable) {
    std::string text = a.text;
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    EXPECT_EQ(page.count(text), 1U) << text;
    page.erase(text);
  }
  ASSERT_EQ(page.size(), 1U) << "answers the page names but the protocol has not: "
                             << *page.begin();
  EXPECT_EQ(page.begin()->rfind(ANS_PATTERN_INVALID, 0), 0U) << *page.begin();
}

// Every fixed path has its entry in FILES, and FILES names no other
// path in /tmp.
TEST(ManPage, FilesHasAnEntryForEveryFixedPath) {
  auto lines = pageLines();
  std::set<std::string> entries;
  for (const auto& l : between(lines, ".SH FILES", ".SH"))
    if (l.compare(0, 8, ".I /tmp/") == 0) entries.insert(unroff(l.substr(3)));
  // The fallback file set aside at its size limit is named with it.
  const std::string fixed[] = {PIPE_FROM_INT,
                               PIPE_TO_INT,
                               PIPE_STATUS,
                               PIPE_STRING,
                               PIPE_PRINTER,
                               FILE_PRINTER,
                               std::string(FILE_PRINTER) + ".1",
                               OVERSEER_LOCK,
                               INTERP_LOCK,
                               INTERP_SOCKET};
  for (const auto& p : fixed) {
    EXPECT_EQ(entries.count(p), 1U) << p;
    entries.erase(p);
  }
  EXPECT_TRUE(entries.empty()) << *entries.begin();
}

}  // namespace
