// The printer's options, its colour rule, its time stamps and its JSON
// records, parsed back and compared field by field.
#include "records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "json_value.h"

namespace {

using testsys::Json;
using testsys::parseJson;

TEST(PrinterOptions, AreReadOrRefused) {
  struct Case {
    std::vector<const char*> argv;
    bool ok, time, json;
    long backlog;
  } cases[] = {
      {{}, true, false, false, 0},
      {{"--time"}, true, true, false, 0},
      {{"--json", "--time"}, true, true, true, 0},
      {{"-n", "20"}, true, false, false, 20},
      {{"-n5", "--json"}, true, false, true, 5},
      {{"-n", "0"}, true, false, false, 0},
      {{"-n"}, false, false, false, 0},
      {{"-n", "-3"}, false, false, false, 0},
      {{"-n", "2x"}, false, false, false, 0},
      {{"-n", "99999999999"}, false, false, false, 0},
      {{"--colour"}, false, false, false, 0},
      {{"extra"}, false, false, false, 0},
  };
  for (const auto& c : cases) {
    // The first element stands for the program name. The parser has to skip it, as the empty row
    // succeeds while a stray "extra" is refused.
    std::vector<const char*> argv = {"printer"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    sPrinterOptions o;
    std::string error;
    // Unlike main's argv, this array has no null after its last element, so the parser must go by
    // the count. The row with a lone "-n" depends on that.
    bool ok = parsePrinterOptions(static_cast<int>(argv.size()), argv.data(), o, error);
    std::string what = argv.size() > 1 ? argv[1] : "(none)";
    ASSERT_EQ(ok, c.ok) << what;
    // The message is filled exactly when parsing fails; a successful parse leaves it empty.
    EXPECT_EQ(error.empty(), c.ok) << what;
    // After a refusal the options are not compared, so the values in those rows carry no meaning.
    if (!ok) continue;
    EXPECT_EQ(o.time, c.time) << what;
    EXPECT_EQ(o.json, c.json) << what;
    EXPECT_EQ(o.backlog, c.backlog) << what;
  }
}

// A terminal is required first. After that, either a non-empty NO_COLOR or a TERM of "dumb" turns
// colour off, while an unset TERM does not.
TEST(PrinterColour, OnlyAtATerminalThatWantsIt) {
  struct Case {
    bool terminal;
    const char *noColor, *term;
    bool want;
  } cases[] = {
      {true, nullptr, "xterm-256color", true},
      {true, "", "xterm", true},  // an empty NO_COLOR asks for nothing
      {true, nullptr, nullptr, true},
      {true, "1", "xterm", false},
      {true, nullptr, "dumb", false},
      {true, "", "dumb", false},
      {false, nullptr, "xterm", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(colourWanted(c.terminal, c.noColor, c.term), c.want)
        << c.terminal << " " << (c.noColor ? c.noColor : "unset") << " "
        << (c.term ? c.term : "unset");
}

TEST(PrinterTime, IsLocalIso8601WithMillisecondsAndOffset) {
  const char* old = std::getenv("TZ");
  // The value is copied because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    timespec t;
    const char* want;
  } cases[] = {
      {"UTC0", {0, 42000000}, "1970-01-01T00:00:00.042+00:00"},
      {"UTC0", {1798150203, 999999999}, "2026-12-24T22:10:03.999+00:00"},
      {"<+0130>-1:30", {1798150203, 5000000}, "2026-12-24T23:40:03.005+01:30"},
      {"<-03>3", {1798150203, 0}, "2026-12-24T19:10:03.000-03:00"},
  };
  for (const auto& c : cases) {
    // POSIX zone strings count west as positive, so "<+0130>-1:30" lies east of UTC and 22:10:03
    // becomes 23:40:03+01:30. Fractions are cut, not rounded: 999999999 ns gives .999, which keeps
    // the second from running over.
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(isoLocalTime(c.t), c.want) << c.tz;
  }
  // TZ belongs to the whole process, so it is put back for later tests, and an unset variable is
  // unset again rather than left empty. The loop uses EXPECT, not ASSERT, so a mismatch still
  // reaches this point.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(PrinterJson, StringsAreValidJsonAndSafeAtATerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\u0000\\u001b\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x9b"
       "31m",
       "\"\\u009b31m\""},                                          // a C1 control
      {"\xff\xc3(\xe2\x82", "\"\\ufffd\\ufffd(\\ufffd\\ufffd\""},  // not UTF-8
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},               // a surrogate
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                          // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.want) << c.in;
    ASSERT_TRUE(parseJson(jsonString(c.in))) << c.in;
  }
}

// Every record of out, parsed; a record that is no JSON object fails.
std::vector<Json> parsed(const std::string& out) {
  std::vector<Json> r;
  size_t from = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', from)) {
    auto j = parseJson(std::string_view(out).substr(from, nl - from));
    EXPECT_TRUE(j && j->kind == Json::Kind::Object) << out.substr(from, nl - from);
    // A record that does not parse is left out, so the count check in expectRecords fails as well.
    if (j) r.push_back(*j);
    from = nl + 1;
  }
  // from stands just past the last line feed, so it equals the size only when nothing trails it.
  // Empty output passes as 0 == 0.
  EXPECT_EQ(from, out.size()) << "every record ends with a line feed";
  return r;
}

// One expected record: its type, and its fields as text ("" for absent).
struct Want {
  // line and lines are kept as text and converted with std::stod, which throws on an empty string.
  // A match or report-line therefore needs line, and a report needs lines.
  std::string type, path, line, string, text;
  bool cut = false;
  std::string lines = "";  // a "report" record's count
};

// Feeds the lines through one JsonRecords, joins whatever take and finish return, and compares the
// parsed records in order. One input line need not give one record: blank lines and report headers
// may give none, and a broken block gives several.
void expectRecords(const std::vector<std::string>& input, const std::vector<Want>& want) {
  JsonRecords rec;
  std::string out;
  for (const auto& l : input) out += rec.take(l, "2026-12-24T22:10:03.042+00:00");
  // A header still waiting for the rest of its block comes out only here, as the last record of
  // the final test shows.
  out += rec.finish("2026-12-24T22:10:04.000+00:00");
  std::vector<Json> got = parsed(out);
  ASSERT_EQ(got.size(), want.size()) << out;
  for (size_t i = 0; i < want.size(); ++i) {
    const Json& j = got[i];
    const Want& w = want[i];
    SCOPED_TRACE(out);
    EXPECT_EQ(j["type"].text, w.type);
    EXPECT_EQ(j["time"].kind, Json::Kind::String);
    // Only the date is compared, because records may carry either the stamp given to take or the
    // later one given to finish.
    EXPECT_EQ(j["time"].text.substr(0, 11), "2026-12-24T");
    if (w.type == "text") {
      EXPECT_EQ(j["text"].text, w.text);
      continue;
    }
    EXPECT_EQ(j["path"].text, w.path);
    EXPECT_EQ(j["string"].text, w.string);
    if (w.type == "report") {
      EXPECT_EQ(j["lines"].number, std::stod(w.lines));
      continue;
    }
    EXPECT_EQ(j["line"].kind, Json::Kind::Number);
    EXPECT_EQ(j["line"].number, std::stod(w.line));
    // A match without text must lack the key altogether, not hold an empty string.
    EXPECT_EQ(j.has("text"), !w.text.empty() || w.cut);
    if (j.has("text")) {
      EXPECT_EQ(j["text"].text, w.text);
    }
    EXPECT_EQ(j.has("cut"), w.cut);
  }
}

TEST(PrinterJson, MatchLinesWithAndWithoutText) {
  expectRecords(
      {"/tmp/w/app.log:     3 [erro]", "/tmp/a: b.log: 123456 [x y] x y \\x1b[2J\\x00 \\\\ end",
       "/v:     1 [a] " + std::string(2048, 'z') + "\\[...]",
       "/v:     2 [erro] erro \"grave\" \xff"},
      {{"match", "/tmp/w/app.log", "3", "erro", ""},
       {"match", "/tmp/a: b.log", "123456", "x y", std::string("x y \x1b[2J\0 \\ end", 15)},
       {"match", "/v", "1", "a", std::string(2048, 'z'), true},
       {"match", "/v", "2", "erro", "erro \"grave\" \xef\xbf\xbd"}});
}

TEST(PrinterJson, AReportBlockIsRecordsOfItsOwn) {
  const std::string p = "/tmp/w/app.log";
  // Only lines with the header's path and string belong to the block. The /other line in the
  // middle stays a plain match and is not counted, so the closing report record says 2.
  std::vector<std::string> block = {
      "",
      "Ocorrências nos últimos 60 segundos da string \"erro\"",
      "no ficheiro \"" + p + "\":",
      "",
      p + ":     4 [erro] erro: disco",
      "/other:     9 [x]",  // another watcher's line between the block's
      p + ":     7 [erro]",
      "",
      "",
      "/other:    10 [x]",
  };
  expectRecords(block, {{"report-line", p, "4", "erro", "erro: disco"},
                        {"match", "/other", "9", "x", ""},
                        {"report-line", p, "7", "erro", ""},
                        {"report", p, "", "erro", "", false, "2"},
                        {"match", "/other", "10", "x", ""}});
}

// The header's string may contain a line feed, so the first block's header spans two input lines
// and yields "a] b\n". In the second block, cutting at the first "] " would give the string "a";
// knowing the header's string gives "a] b" with the text "a] b c".
TEST(PrinterJson, AnEmptyReportAndAStringWithALineFeed) {
  expectRecords({"", "Ocorrências nos últimos 60 segundos da string \"a] b", "\"",
                 "no ficheiro \"/p\":", "", "Não houve ocorrências.", "", ""},
                {{"report", "/p", "", "a] b\n", "", false, "0"}});
  // The block's lines are read with its own string, "] " and all.
  expectRecords(
      {"", "Ocorrências nos últimos 60 segundos da string \"a] b\"", "no ficheiro \"/p\":", "",
       "/p:     1 [a] b] a] b c", "", ""},
      {{"report-line", "/p", "1", "a] b", "a] b c"}, {"report", "/p", "", "a] b", "", false, "1"}});
}

TEST(PrinterJson, WhatIsNoMatchNorBlockIsKeptAsText) {
  // When the line after a header does not fit, both are released as text in their original order,
  // and the next match line is read as usual. The blank lines leave no record.
  expectRecords(
      {"PID: 812", "", "Ocorrências nos últimos 60 segundos da string \"x\"", "broken header",
       "/v:     1 [x]", "", "Ocorrências nos últimos 60 segundos da string \"x\""},
      {{"text", "", "", "", "PID: 812"},
       {"text", "", "", "", "Ocorrências nos últimos 60 segundos da string \"x\""},
       {"text", "", "", "", "broken header"},
       {"match", "/v", "1", "x", ""},
       {"text", "", "", "", "Ocorrências nos últimos 60 segundos da string \"x\""}});
}

}  // namespace
