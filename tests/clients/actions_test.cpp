// The plain logic of --exec: its options, the throttle and threshold gate
// on a clock of the test's own, the bounded queue, the environment a run
// gets, and the lines said about runs.
#include "actions.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "records.h"

namespace {

struct sParsed {
  bool ok;
  sActionOptions o;
  std::string error;
};

// argv through parseActionOption as the printer's main takes it: the
// window's own options are left alone.
sParsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "printer");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  sParsed p{true, {}, ""};
  int argc = static_cast<int>(argv.size());
  for (int i = 1; i < argc && p.ok; ++i) {
    int taken = parseActionOption(argc, argv.data(), i, p.o, p.error);
    if (taken > 1) ++i;
    p.ok = taken >= 0;
  }
  if (p.ok) p.ok = checkActionOptions(p.o, p.error);
  return p;
}

TEST(ActionOptions, GoodCommandLines) {
  sParsed p = parse({"--exec", "echo $VIGILOG_PATH"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.o.command, "echo $VIGILOG_PATH");
  EXPECT_EQ(p.o.jobs, 4);
  EXPECT_EQ(p.o.timeoutMs, 30000);
  EXPECT_EQ(p.o.throttleMs, 0);
  EXPECT_EQ(p.o.thresholdCount, 0);

  p = parse({"--json", "--exec=cat", "--throttle", "0.5", "--threshold=5/60", "--jobs", "2",
             "--exec-timeout", "1.25", "-n", "3"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.o.command, "cat");
  EXPECT_EQ(p.o.throttleMs, 500);
  EXPECT_EQ(p.o.thresholdCount, 5);
  EXPECT_EQ(p.o.thresholdMs, 60000);
  EXPECT_EQ(p.o.jobs, 2);
  EXPECT_EQ(p.o.timeoutMs, 1250);

  EXPECT_FALSE(parse({"--json", "-n", "5"}).o.on());  // no actions: the window as it was
}

TEST(ActionOptions, BadValuesAreUsageErrorsThatSayWhat) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--exec"}, "--exec precisa de um comando"},
      {{"--exec", ""}, "--exec precisa de um comando"},
      {{"--exec", "x", "--throttle", "0"}, "--throttle precisa de um número de segundos"},
      {{"--exec", "x", "--throttle", "-1"}, "--throttle precisa"},
      {{"--exec", "x", "--throttle", "1."}, "--throttle precisa"},
      {{"--exec", "x", "--throttle", "0.0001"}, "--throttle precisa"},
      {{"--exec", "x", "--throttle"}, "--throttle precisa"},
      {{"--exec", "x", "--threshold", "5"}, "--threshold precisa de N/SEGUNDOS"},
      {{"--exec", "x", "--threshold", "0/10"}, "--threshold precisa"},
      {{"--exec", "x", "--threshold", "5/0"}, "--threshold precisa"},
      {{"--exec", "x", "--threshold", "/10"}, "--threshold precisa"},
      {{"--exec", "x", "--threshold", "5/x"}, "--threshold precisa"},
      {{"--exec", "x", "--threshold", "100001/1"}, "--threshold precisa"},
      {{"--exec", "x", "--jobs", "0"}, "--jobs precisa de um número de 1 a 256"},
      {{"--exec", "x", "--jobs", "257"}, "--jobs precisa"},
      {{"--exec", "x", "--exec-timeout", "0"}, "--exec-timeout precisa"},
      {{"--exec", "x", "--exec-timeout", "86401"}, "--exec-timeout precisa"},
      {{"--throttle", "1"}, "só valem com --exec"},
      {{"--jobs", "2", "--json"}, "só valem com --exec"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    sParsed p = parse(c.args);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
  }
}

// A paced workload on the test's clock: one record every stepMs from 0
// to endMs (excluded), for one path and string.  What ran, and when.
struct sRan {
  int64_t at;
  long suppressed;
};
std::vector<sRan> pace(ActionGate& g, int64_t stepMs, int64_t endMs, const std::string& path = "/v",
                       const std::string& s = "erro") {
  std::vector<sRan> ran;
  for (int64_t t = 0; t < endMs; t += stepMs) {
    long suppressed = -1;
    if (g.admit(path, s, t, suppressed)) ran.push_back({t, suppressed});
  }
  return ran;
}

TEST(ActionGate, WithoutThrottleOrThresholdEveryRecordRuns) {
  sActionOptions o;
  o.command = "x";
  ActionGate g(o);
  auto ran = pace(g, 1, 1000);
  ASSERT_EQ(ran.size(), 1000u);
  for (const auto& r : ran) EXPECT_EQ(r.suppressed, 0);
}

TEST(ActionGate, ThrottleRunsOncePerIntervalAndCountsWhatItHeldBack) {
  sActionOptions o;
  o.command = "x";
  o.throttleMs = 1000;
  ActionGate g(o);
  // Ten records a second for ten seconds: one run a second, each after
  // the first told of the nine held back since the one before.
  auto ran = pace(g, 100, 10000);
  ASSERT_EQ(ran.size(), 10u);
  for (size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].at, static_cast<int64_t>(i) * 1000);
    EXPECT_EQ(ran[i].suppressed, i == 0 ? 0 : 9);
  }
  // Quiet for longer than the interval: the next runs at once and tells
  // of what was held back before the quiet.
  long suppressed = -1;
  EXPECT_TRUE(g.admit("/v", "erro", 20000, suppressed));
  EXPECT_EQ(suppressed, 9);
  EXPECT_FALSE(g.admit("/v", "erro", 20999, suppressed));
  EXPECT_TRUE(g.admit("/v", "erro", 21000, suppressed));
  EXPECT_EQ(suppressed, 1);
}

TEST(ActionGate, EachPathAndStringHasItsOwnCount) {
  sActionOptions o;
  o.command = "x";
  o.throttleMs = 1000;
  ActionGate g(o);
  long s = 0;
  EXPECT_TRUE(g.admit("/v", "erro", 0, s));
  EXPECT_TRUE(g.admit("/v", "aviso", 1, s));
  EXPECT_TRUE(g.admit("/w", "erro", 2, s));
  EXPECT_FALSE(g.admit("/v", "erro", 3, s));
  EXPECT_FALSE(g.admit("/w", "erro", 4, s));
  EXPECT_FALSE(g.admit("/w", "erro", 5, s));
  EXPECT_TRUE(g.admit("/w", "erro", 1002, s));
  EXPECT_EQ(s, 2);
  EXPECT_TRUE(g.admit("/v", "erro", 1003, s));
  EXPECT_EQ(s, 1);
  EXPECT_TRUE(g.admit("/v", "aviso", 1003, s));
  EXPECT_EQ(s, 0);
}

TEST(ActionGate, ThresholdRunsOnTheNthWithinTheIntervalThenCountsAgain) {
  sActionOptions o;
  o.command = "x";
  o.thresholdCount = 3;
  o.thresholdMs = 1000;
  {
    // One record every 100 ms: every third one runs.
    ActionGate g(o);
    auto ran = pace(g, 100, 3000);
    ASSERT_EQ(ran.size(), 10u);
    for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i].at, 200 + 300 * i);
  }
  {
    // One every 500 ms: three span 1000 ms, within the interval.
    ActionGate g(o);
    auto ran = pace(g, 500, 3000);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0].at, 1000);
    EXPECT_EQ(ran[1].at, 2500);
  }
  {
    // One every 501 ms: never three within a second.
    ActionGate g(o);
    EXPECT_TRUE(pace(g, 501, 60000).empty());
  }
}

TEST(ActionGate, ThresholdBurstsCountOnlyWhatIsWithinTheInterval) {
  sActionOptions o;
  o.command = "x";
  o.thresholdCount = 3;
  o.thresholdMs = 1000;
  ActionGate g(o);
  long s = 0;
  EXPECT_FALSE(g.admit("/v", "erro", 0, s));
  EXPECT_FALSE(g.admit("/v", "erro", 900, s));
  EXPECT_FALSE(g.admit("/v", "erro", 1901, s));  // 0 left the interval
  EXPECT_FALSE(g.admit("/v", "erro", 1950, s));  // 900 left it: 1901, 1950
  EXPECT_TRUE(g.admit("/v", "erro", 1960, s));
  EXPECT_FALSE(g.admit("/v", "erro", 1970, s));  // the count starts again
  EXPECT_FALSE(g.admit("/v", "erro", 1980, s));
  EXPECT_TRUE(g.admit("/v", "erro", 1990, s));
}

TEST(ActionGate, AThresholdRunIsThrottledLikeAnyOther) {
  sActionOptions o;
  o.command = "x";
  o.thresholdCount = 2;
  o.thresholdMs = 1000;
  o.throttleMs = 1000;
  ActionGate g(o);
  // One record every 100 ms for 5 s: a threshold run every 200 ms, of
  // which one a second goes through; the others are held back, 4 each.
  auto ran = pace(g, 100, 5000);
  ASSERT_EQ(ran.size(), 5u);
  for (size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].at, 100 + 1000 * static_cast<int64_t>(i));
    EXPECT_EQ(ran[i].suppressed, i == 0 ? 0 : 4);
  }
}

sAction action(long line, const std::string& path = "/v") {
  sAction a;
  a.record.path = path;
  a.record.line = std::to_string(line);
  a.record.string = "erro";
  a.time = "2026-12-24T22:10:03.042+00:00";
  return a;
}

TEST(ActionQueue, HoldsItsBoundInOrderAndCountsAndSaysWhatItDropped) {
  ActionQueue q(3);
  for (long n = 1; n <= 5; ++n) EXPECT_EQ(q.push(action(n)), n <= 3);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.droppedTotal(), 2);
  EXPECT_EQ(q.dropNoticeDue(), 0);  // the first is said at once
  EXPECT_EQ(q.dropNotice(100),
            "printer: --exec: fila de ações cheia: 2 registos ficaram sem ação (a janela "
            "mostrou-os)\n");
  EXPECT_EQ(q.dropNoticeDue(), -1);
  EXPECT_EQ(q.dropNotice(5000), "");  // nothing new
  EXPECT_FALSE(q.push(action(6)));
  // Then at most one a second.
  EXPECT_EQ(q.dropNoticeDue(), 1100);
  EXPECT_EQ(q.dropNotice(1099), "");
  EXPECT_FALSE(q.push(action(7)));
  EXPECT_EQ(q.dropNotice(1100),
            "printer: --exec: fila de ações cheia: 2 registos ficaram sem ação (a janela "
            "mostrou-os)\n");
  EXPECT_FALSE(q.push(action(8)));
  EXPECT_EQ(q.dropNotice(1200, true),
            "printer: --exec: fila de ações cheia: 1 registo ficou sem ação (a janela "
            "mostrou-os)\n");
  EXPECT_EQ(q.droppedTotal(), 5);
  for (long n = 1; n <= 3; ++n) EXPECT_EQ(q.pop().record.line, std::to_string(n));
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.push(action(9)));
}

TEST(ActionEnvironment, TheRecordReplacesInheritedNamesAndKeepsTheRest) {
  sAction a = action(42, std::string("/v/a\0b", 6));
  a.suppressed = 7;
  const char* env[] = {"PATH=/usr/bin",      "VIGILOG_PATH=/stale", "VIGILOG_TEXT=stale",
                       "VIGILOG_DIR=/tmp/x", "VIGILOG_PATHS=kept",  nullptr};
  std::vector<std::string> want = {
      "PATH=/usr/bin",        "VIGILOG_DIR=/tmp/x",
      "VIGILOG_PATHS=kept",
      "VIGILOG_PATH=/v/a",  // a value ends at its NUL
      "VIGILOG_LINE=42",      "VIGILOG_STRING=erro",
      "VIGILOG_KIND=literal", "VIGILOG_TIME=2026-12-24T22:10:03.042+00:00",
      "VIGILOG_SUPPRESSED=7"};
  EXPECT_EQ(actionEnvironment(env, a), want);
  a.record.hasText = true;
  a.record.text = std::string("x$(id)\n\xff\0y", 10);
  want.push_back("VIGILOG_TEXT=x$(id)\n\xff");
  EXPECT_EQ(actionEnvironment(env, a), want);
}

int exited(int code) { return code << 8; }

TEST(ActionTexts, FailuresSayTheRunAndHowItEnded) {
  sAction a = action(7, "/var/log/a\033[31m");
  EXPECT_EQ(actionFailure(a, exited(0), 0), "");
  EXPECT_EQ(actionFailure(a, exited(3), 0),
            "printer: --exec: a ação da linha 7 de \"/var/log/a\\u001b[31m\" (\"erro\") terminou "
            "com o estado 3\n");
  EXPECT_EQ(actionFailure(a, SIGKILL, 0),
            "printer: --exec: a ação da linha 7 de \"/var/log/a\\u001b[31m\" (\"erro\") terminou "
            "pelo sinal 9 (SIGKILL)\n");
  EXPECT_EQ(actionFailure(a, SIGTERM, 1500),
            "printer: --exec: a ação da linha 7 de \"/var/log/a\\u001b[31m\" (\"erro\") passou "
            "--exec-timeout (1.5 s) e terminou pelo sinal 15 (SIGTERM)\n");
  EXPECT_EQ(actionFailure(a, exited(0), 30000),
            "printer: --exec: a ação da linha 7 de \"/var/log/a\\u001b[31m\" (\"erro\") passou "
            "--exec-timeout (30 s) e terminou com o estado 0\n");
  EXPECT_TRUE(actionCouldNotStart(exited(127)));
  EXPECT_TRUE(actionCouldNotStart(exited(126)));
  EXPECT_FALSE(actionCouldNotStart(exited(1)));
  EXPECT_FALSE(actionCouldNotStart(SIGKILL));
  EXPECT_EQ(actionsLeftAtEnd(1), "printer: --exec: ao terminar, 1 ação em fila ficou por correr\n");
  EXPECT_EQ(actionsLeftAtEnd(3),
            "printer: --exec: ao terminar, 3 ações em fila ficaram por correr\n");
}

// The records an action takes are those --json writes, from the same
// parsing: only "match" ones, never the lines of a report block.
TEST(ActionRecords, OnlyMatchRecordsAreCollectedAsJsonWritesThem) {
  JsonRecords r;
  std::vector<sMatchRecord> got;
  r.collectMatches(&got);
  const std::string time = "T";
  std::string out;
  for (const std::string line :
       {"/v:     1 [erro] a\\tb\\x00c", "",
        "Ocorrências nos últimos 60 segundos da string \"erro\"", "no ficheiro \"/v\":", "",
        "/v:     1 [erro]", "", "texto", "/w:   123 [aviso]"})
    out += r.take(line, time);
  ASSERT_EQ(got.size(), 2u) << out;
  EXPECT_EQ(got[0].path, "/v");
  EXPECT_EQ(got[0].line, "1");
  EXPECT_EQ(got[0].string, "erro");
  EXPECT_TRUE(got[0].hasText);
  EXPECT_EQ(got[0].text, std::string("a\tb\0c", 5));
  EXPECT_FALSE(got[0].cut);
  EXPECT_EQ(got[1].path, "/w");
  EXPECT_EQ(got[1].line, "123");
  EXPECT_FALSE(got[1].hasText);
  // Each record's JSON is the very line --json wrote for it.
  EXPECT_NE(out.find(got[0].json), std::string::npos);
  EXPECT_NE(out.find(got[1].json), std::string::npos);
  EXPECT_EQ(got[1].json,
            "{\"time\":\"T\",\"type\":\"match\",\"path\":\"/w\",\"line\":123,"
            "\"string\":\"aviso\",\"regex\":false,\"ignore_case\":false}\n");
}

}  // namespace
