// Watched patterns (-r, -i) end to end: the real interp and printer
// against the real overseer and daemon, each test in a private /tmp.  The
// same source runs in the build with Hyperscan and in the one without
// (PCRE2): one table of cases, the same answers, lines and records.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "answers.h"
#include "clients_fixture.h"
#include "fifo_peers.h"
#include "fixed_path.h"
#include "json_value.h"
#include "match_line.h"
#include "paths.h"
#include "system.h"

namespace {

using namespace testsys;

using clients_sys::bin;
using clients_sys::runToEnd;
using clients_sys::sRun;

// interp with args, its standard input script (none when empty).
sRun interp(const std::vector<std::string>& args, const std::string& script = "") {
  std::vector<std::string> argv{bin("interp"), "--timeout", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runToEnd(argv, script);
}

// The command words, the flags right after the command word.
std::vector<std::string> words(const char* cmd, const std::vector<std::string>& flags,
                               const std::string& path, const std::string& text) {
  std::vector<std::string> w{cmd};
  w.insert(w.end(), flags.begin(), flags.end());
  w.push_back(path);
  w.push_back(text);
  return w;
}

// The printer window, as it is or with --json, and an overseer.
class Patterns : public ::testing::Test {
 protected:
  void start(bool json) {
    json_ = json;
    std::vector<std::string> argv{bin("printer")};
    if (json) argv.push_back("--json");
    printerSession_ = std::make_unique<Session>(argv, binDir(), Stdio{-1, out_.w, out_.w});
    out_.closeWrite();
    ASSERT_TRUE(printerListening());
    overseer_ = std::make_unique<Session>(std::vector<std::string>{bin("overseer")});
    ASSERT_TRUE(waitFor([] { return fixedLockHeld(OVERSEER_LOCK) == 1; }, 5000ms));
  }

  // Watches a new file path for the literal "sentinela", which ends each
  // batch of lines: once its line is shown, every line before it was.
  void watch(const std::string& path) {
    writeFile(path, "");
    sRun r = interp({"add-file", path});
    ASSERT_EQ(r.out, answers::FILE_ADDED) << r.err;
    ASSERT_EQ(interp({"add-string", path, "sentinela"}).out, answers::STRING_ADDED);
    lines_ = 0;
    // The watcher reads its file shortly after it starts.
    for (int k = 0; k < 40; ++k) {
      std::string got;
      if (appendBatch(path, {}, got, 250ms)) return;
    }
    FAIL() << "the watcher reported none of the sentinel lines";
  }

  // Appends lines (each may hold line feeds: several lines), then a
  // sentinel line, in one write; true once the sentinel's line is shown,
  // with what the printer showed since the last batch in got.
  bool appendBatch(const std::string& path, const std::vector<std::string>& lines, std::string& got,
                   Millis t = 10000ms) {
    std::string bytes;
    for (const auto& l : lines) {
      bytes += l + "\n";
      lines_ += 1 + count(l, "\n");
    }
    bytes += "sentinela\n";
    ++lines_;
    appendFile(path, bytes);
    std::string want = json_ ? "\"line\":" + std::to_string(lines_) + ",\"string\":\"sentinela\""
                             : matchLine(path, lines_, "sentinela");
    bool seen = readUntil(
        out_.r, text_,
        [&](const std::string& d) { return d.find(want, seen_) != std::string::npos; }, t);
    if (!seen) return false;
    size_t end = text_.find(want, seen_);
    end = text_.find('\n', end) + 1;
    got = text_.substr(seen_, end - seen_);
    seen_ = end;
    return true;
  }

  // Waits for a report block (plain: its bytes; JSON: its end record).
  bool awaitBlock(const std::string& want, std::string& got) {
    bool ok = readUntil(
        out_.r, text_,
        [&](const std::string& d) { return d.find(want, seen_) != std::string::npos; }, 10000ms);
    if (!ok) return false;
    size_t end = text_.find(want, seen_) + want.size();
    got = text_.substr(seen_, end - seen_);
    seen_ = end;
    return true;
  }

  std::string listing() { return interp({"status"}).out; }

  bool json_ = false;
  long long lines_ = 0;  // lines of the file watched last

 private:
  sPipe out_;
  std::unique_ptr<Session> printerSession_;
  std::unique_ptr<Session> overseer_;
  std::string text_;
  size_t seen_ = 0;
};

// The JSON records of text, one per line.
std::vector<Json> records(const std::string& text) {
  std::vector<Json> r;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    if (auto j = parseJson(text.substr(at, lf - at))) r.push_back(*j);
    at = lf + 1;
  }
  return r;
}

struct sCase {
  std::vector<std::string> flags;
  std::string text;
  std::string hit;    // a line it matches
  std::string miss;   // lines (line feeds between) it matches none of
  std::string shown;  // in the match line's brackets
  std::string listed;
  bool regex, ignoreCase;
};

// Each kind and each way of giving the flags; what -i folds (an
// expression: Unicode; a literal: ASCII letters alone); anchors; a class
// that takes a line feed, which never makes two lines one.
const std::vector<sCase> kCases = {
    {{}, "erro", "um erro aqui", "ERRO grande", "erro", "\"erro\"", false, false},
    {{"-i"}, "erro", "ERRO grande", "er ro", "\"erro\"i", "\"erro\"i", false, true},
    {{"--ignore-case"},
     "Disk É",
     "DISK É cheio",
     "disk é cheio",
     "\"Disk É\"i",
     "\"Disk É\"i",
     false,
     true},
    {{"-r"},
     "disk 9[0-9]% full",
     "sda1: disk 95% full",
     "sda1: disk 85% full\nDISK 95% FULL",
     "/disk 9[0-9]% full/",
     "/disk 9[0-9]% full/",
     true,
     false},
    {{"-r", "-i"},
     "fa(il|lh)ed",
     "login FAILED for root",
     "login failure",
     "/fa(il|lh)ed/i",
     "/fa(il|lh)ed/i",
     true,
     true},
    {{"--regex"},
     "^kernel: [a-z]+ error$",
     "kernel: usb error",
     "x kernel: usb error\nkernel: usb error x",
     "/^kernel: [a-z]+ error$/",
     "/^kernel: [a-z]+ error$/",
     true,
     false},
    {{"-ri"}, "ação", "NOVA AÇÃO", "acao", "/ação/i", "/ação/i", true, true},
    {{"-r"},
     "user [a-z]{3,8} from [0-9]+\\.[0-9]+",
     "sshd: user root from 10.0.0.1",
     "sshd: user r from 10.0.0.1",
     "/user [a-z]{3,8} from [0-9]+\\.[0-9]+/",
     "/user [a-z]{3,8} from [0-9]+\\\\.[0-9]+/",
     true,
     false},
    {{"-r"}, "a[^z]*q", "a to q", "ab\ncq", "/a[^z]*q/", "/a[^z]*q/", true, false},
};

// Every case through add, status, match line, report and remove, in the
// printer window as it is, byte for byte; then as JSON records.
TEST_F(Patterns, EachKindIsAddedListedMatchedReportedAndRemoved) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  for (size_t i = 0; i < kCases.size(); ++i) {
    const sCase& c = kCases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.shown);
    std::string path = "/tmp/case" + std::to_string(i) + ".log";
    ASSERT_NO_FATAL_FAILURE(watch(path));
    sRun r = interp(words("add-string", c.flags, path, c.text));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, answers::STRING_ADDED) << r.err;
    EXPECT_EQ(interp(words("add-string", c.flags, path, c.text)).out, answers::STRING_ALREADY);
    std::string strings =
        c.flags.empty() ? c.listed + ", \"sentinela\"" : "\"sentinela\", " + c.listed;
    EXPECT_NE(listing().find("FILEPATH: " + path + "\nSTRINGS: " + strings + "\n\n"),
              std::string::npos)
        << listing();

    std::string got;
    ASSERT_TRUE(appendBatch(path, {c.hit, c.miss}, got));
    long long hitLine = lines_ - 1 - static_cast<long long>(count(c.miss, "\n")) - 1;
    EXPECT_EQ(got, matchLine(path, hitLine, c.shown) + matchLine(path, lines_, "sentinela"));

    r = interp(words("report", c.flags, path, c.text));
    EXPECT_EQ(r.out, answers::REPORTED) << r.err;
    std::string block = reportHeader(c.shown, path) + matchLine(path, hitLine, c.shown) + "\n\n";
    EXPECT_TRUE(awaitBlock(block, got));

    r = interp(words("remove-string", c.flags, path, c.text));
    EXPECT_EQ(r.out, answers::STRING_REMOVED) << r.err;
    r = interp(words("remove-string", c.flags, path, c.text));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, answers::STRING_NOT_WATCHED);
    EXPECT_NE(listing().find("FILEPATH: " + path + "\nSTRINGS: \"sentinela\"\n\n"),
              std::string::npos);
    ASSERT_TRUE(appendBatch(path, {c.hit}, got));
    EXPECT_EQ(got, matchLine(path, lines_, "sentinela"));
  }
}

TEST_F(Patterns, JsonRecordsCarryTheTextAndItsFlags) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  for (size_t i = 0; i < kCases.size(); ++i) {
    const sCase& c = kCases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.shown);
    std::string path = "/tmp/case" + std::to_string(i) + ".log";
    ASSERT_NO_FATAL_FAILURE(watch(path));
    ASSERT_EQ(interp(words("add-string", c.flags, path, c.text)).out, answers::STRING_ADDED);
    std::string got;
    ASSERT_TRUE(appendBatch(path, {c.hit, c.miss}, got));
    long long hitLine = lines_ - 1 - static_cast<long long>(count(c.miss, "\n")) - 1;
    auto expectRecord = [&](const Json& j, const char* type, long long line) {
      EXPECT_EQ(j["type"].text, type);
      EXPECT_EQ(j["path"].text, path);
      if (line > 0) {
        EXPECT_EQ(j["line"].number, static_cast<double>(line));
      }
      EXPECT_EQ(j["string"].text, c.text);
      EXPECT_EQ(j["regex"].boolean, c.regex);
      EXPECT_EQ(j["ignore_case"].boolean, c.ignoreCase);
      EXPECT_EQ(j["regex"].kind, Json::Kind::Bool);
    };
    std::vector<Json> rs = records(got);
    ASSERT_EQ(rs.size(), 2u) << got;
    expectRecord(rs[0], "match", hitLine);
    EXPECT_EQ(rs[1]["string"].text, "sentinela");
    EXPECT_FALSE(rs[1]["regex"].boolean);
    EXPECT_FALSE(rs[1]["ignore_case"].boolean);

    ASSERT_EQ(interp(words("report", c.flags, path, c.text)).out, answers::REPORTED);
    ASSERT_TRUE(awaitBlock("\"lines\":1}\n", got)) << got;
    rs = records(got);
    ASSERT_EQ(rs.size(), 2u) << got;
    expectRecord(rs[0], "report-line", hitLine);
    expectRecord(rs[1], "report", 0);
  }
}

// `error`, `error` with -i, the expression `error` and the expression
// with -i are four entries, in their documented order; remove-string with
// the same flags removes that one alone.
TEST_F(Patterns, KindAndFlagsTellEntriesApart) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const std::string path = "/tmp/ident.log";
  ASSERT_NO_FATAL_FAILURE(watch(path));
  const std::vector<std::vector<std::string>> kinds = {{"-r", "-i"}, {"-r"}, {"-i"}, {}};
  for (const auto& f : kinds)
    EXPECT_EQ(interp(words("add-string", f, path, "error")).out, answers::STRING_ADDED);
  EXPECT_NE(listing().find("STRINGS: \"error\", \"sentinela\", \"error\"i, /error/, /error/i\n"),
            std::string::npos)
      << listing();
  std::string got;
  ASSERT_TRUE(appendBatch(path, {"an error"}, got));
  long long n = lines_ - 1;
  EXPECT_EQ(got, matchLine(path, n, "error") + matchLine(path, n, "\"error\"i") +
                     matchLine(path, n, "/error/") + matchLine(path, n, "/error/i") +
                     matchLine(path, lines_, "sentinela"));
  EXPECT_EQ(interp(words("remove-string", {"-i"}, path, "error")).out, answers::STRING_REMOVED);
  EXPECT_NE(listing().find("STRINGS: \"error\", \"sentinela\", /error/, /error/i\n"),
            std::string::npos)
      << listing();
  ASSERT_TRUE(appendBatch(path, {"AN ERROR"}, got));
  EXPECT_EQ(got, matchLine(path, lines_ - 1, "/error/i") + matchLine(path, lines_, "sentinela"));
}

// An expression the engine refuses changes nothing, and says why (exit
// status 1); one longer than a request's field is refused by interp
// before anything is sent (exit status 2), one of the longest length the
// field takes is watched.
TEST_F(Patterns, RefusedExpressionsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const std::string path = "/tmp/refused.log";
  ASSERT_NO_FATAL_FAILURE(watch(path));
  std::string before = listing();
  struct sRefusal {
    std::string text;
    std::string answer;  // whole, or (ending in ": ") its beginning
  };
  const std::vector<sRefusal> refusals = {
      {"a(", answers::PATTERN_INVALID + ", na posição "},
      {"x[", answers::PATTERN_INVALID + ", na posição "},
      {"a{2,1}", answers::PATTERN_INVALID + ", na posição "},
      {"(?=a)a", answers::PATTERN_INVALID + ", na posição 0: "},
      {"b(?<!a)c", answers::PATTERN_INVALID + ", na posição 1: "},
      {"(?>ab)c", answers::PATTERN_INVALID + ", na posição 0: "},
      {"ab++", answers::PATTERN_INVALID + ", na posição 3: "},
      {"a(?R)?b", answers::PATTERN_INVALID + ", na posição 1: "},
      {"(a)\\1", answers::PATTERN_BACKREF},
      {"(?<n>a)\\k<n>", answers::PATTERN_BACKREF},
      {"x*", answers::PATTERN_EMPTY},
      {"a|", answers::PATTERN_EMPTY},
      {"^", answers::PATTERN_EMPTY},
      {"\\b", answers::PATTERN_EMPTY},
      {"a\xff"
       "b",
       answers::PATTERN_INVALID + ", na posição 1: não é UTF-8 válido.\n"},
      {"\xc3(", answers::PATTERN_INVALID + ", na posição 0: não é UTF-8 válido.\n"},
  };
  for (const auto& c : refusals) {
    for (const char* cmd : {"add-string", "report"}) {
      SCOPED_TRACE(std::string(cmd) + " " + c.text);
      sRun r = interp(words(cmd, {"-r"}, path, c.text));
      EXPECT_EQ(r.status, 1);
      if (c.answer.back() == ' ') {
        EXPECT_EQ(r.out.rfind(c.answer, 0), 0u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
      } else {
        EXPECT_EQ(r.out, c.answer);
      }
    }
  }
  EXPECT_EQ(listing(), before);

  std::string longest = "q" + std::string(248, 'z') + "[0-9]+";
  ASSERT_EQ(longest.size(), 255u);
  EXPECT_EQ(interp(words("add-string", {"-r"}, path, longest)).out, answers::STRING_ADDED);
  std::string got;
  ASSERT_TRUE(appendBatch(path, {"q" + std::string(248, 'z') + "7"}, got));
  EXPECT_EQ(
      got, matchLine(path, lines_ - 1, "/" + longest + "/") + matchLine(path, lines_, "sentinela"));
  sRun r = interp(words("add-string", {"-r"}, path, longest + "x"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(
      r.err.find("a expressão tem 256 bytes; um pedido leva no máximo 255 (nada foi enviado)"),
      std::string::npos)
      << r.err;
}

// A path named like a flag is still a path when the words are the
// command's arguments alone: today's lines keep their meaning.
TEST_F(Patterns, FlagsAreReadOnlyBeyondTheArguments) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  sRun r = interp({"add-string", "-r", "x"});
  EXPECT_EQ(r.out, answers::NO_FILE) << r.err;
  r = interp({"add-string", "-r", "-i", "x"});
  EXPECT_EQ(r.out, answers::NO_FILE) << r.err;  // the path "-i", with -r
  const std::string path = "/tmp/dash.log";
  ASSERT_NO_FATAL_FAILURE(watch(path));
  EXPECT_EQ(interp({"add-string", "--", path, "-r"}).out, answers::STRING_ADDED);
  EXPECT_NE(listing().find("STRINGS: \"-r\", \"sentinela\"\n"), std::string::npos) << listing();
}

// The same flags in a script (words as interp tokenizes a line).
TEST_F(Patterns, AScriptTakesTheFlags) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const std::string path = "/tmp/script.log";
  ASSERT_NO_FATAL_FAILURE(watch(path));
  sRun r = interp({}, "add-string -r -i " + path + " \"fa(il|lh)ed \\\"x\\\"\"\n" +
                          "add-string --ignore-case " + path + " erro\nadd-string -r " + path +
                          " \"a(\"\nstatus\n");
  EXPECT_EQ(r.status, 1);  // the highest of its lines: the refused expression
  EXPECT_EQ(count(r.out, answers::STRING_ADDED), 2u) << r.out;
  EXPECT_NE(r.out.find(answers::PATTERN_INVALID), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("STRINGS: \"sentinela\", \"erro\"i, /fa(il|lh)ed \\\"x\\\"/i\n"),
            std::string::npos)
      << r.out;
  std::string got;
  ASSERT_TRUE(appendBatch(path, {"Login FAILED \"x\""}, got));
  EXPECT_EQ(got, matchLine(path, lines_ - 1, "/fa(il|lh)ed \"x\"/i") +
                     matchLine(path, lines_, "sentinela"));
}

}  // namespace
