// The follower's decisions, over facts alone: what a look at the path
// means, which earlier file the budget lets go of, and when an earlier
// file is done.  No process, no file.
#include "follower.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "history.h"

namespace {

constexpr FileId kA{1, 10};
constexpr FileId kB{1, 11};
constexpr FileId kC{2, 10};  // kA's inode on another device

GenerationFacts gen(FileId file, bool current, bool reading) {
  GenerationFacts g;
  g.file = file;
  g.current = current;
  g.reading = reading;
  return g;
}

const char* checkName(PathCheck l) {
  switch (l) {
    case PathCheck::Same:
      return "Same";
    case PathCheck::Back:
      return "Back";
    case PathCheck::New:
      return "New";
  }
  return "?";
}

// A stat of the path against the generations held: the same file, one
// still read back at the path, or something else (a new file, or none).
TEST(FollowerPathCheck, WhatTheFileAtThePathIs) {
  const std::vector<GenerationFacts> held = {
      gen(kB, false, false),  // earlier, kept for reports only
      gen(kC, false, true),   // earlier, still read
      gen(kA, true, true),    // the path's
  };
  struct Case {
    const char* what;
    PathStat seen;
    std::vector<GenerationFacts> gens;
    PathCheck check;
    size_t at;  // for Same and Back
  };
  const Case cases[] = {
      {"the same file", {true, kA}, held, PathCheck::Same, 2},
      {"a file still read, back", {true, kC}, held, PathCheck::Back, 1},
      {"a file let go of, back: new again", {true, kB}, held, PathCheck::New, 0},
      {"same inode, other device: new", {true, {3, 10}}, held, PathCheck::New, 0},
      {"another file", {true, {9, 9}}, held, PathCheck::New, 0},
      {"nothing regular (or no stat)", {false, kA}, held, PathCheck::New, 0},
      {"the first file after none", {true, kA}, {gen(kA, false, true)}, PathCheck::Back, 0},
      {"no generation at all", {true, kA}, {}, PathCheck::New, 0},
  };
  for (const Case& c : cases) {
    PathVerdict v = judgePath(c.seen, c.gens);
    EXPECT_STREQ(checkName(v.check), checkName(c.check)) << c.what;
    if (c.check != PathCheck::New) {
      EXPECT_EQ(v.at, c.at) << c.what;
    }
  }
}

const char* noteName(PathNote n) {
  switch (n) {
    case PathNote::Followed:
      return "Followed";
    case PathNote::Gone:
      return "Gone";
    case PathNote::NotRegular:
      return "NotRegular";
    case PathNote::Unreadable:
      return "Unreadable";
    case PathNote::Refused:
      return "Refused";
  }
  return "?";
}

// The steps of one open of the path, and what became of the path.
TEST(FollowerPathCheck, WhatAnOpenOfThePathFound) {
  struct Case {
    const char* what;
    OpenFacts f;
    PathNote note;
  };
  auto facts = [](auto set) {
    OpenFacts f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"a regular file, opened", OpenFacts{}, PathNote::Followed},
      {"no entry", facts([](OpenFacts& f) { f.statErr = ENOENT; }), PathNote::Gone},
      {"a directory on the way is none", facts([](OpenFacts& f) { f.statErr = ENOTDIR; }),
       PathNote::Gone},
      {"stat refused, own rights", facts([](OpenFacts& f) { f.statErr = EACCES; }),
       PathNote::Unreadable},
      {"stat refused, the owner's", facts([](OpenFacts& f) {
         f.statErr = EACCES;
         f.switched = true;
       }),
       PathNote::Refused},
      {"stat failed otherwise, the owner's", facts([](OpenFacts& f) {
         f.statErr = ELOOP;
         f.switched = true;
       }),
       PathNote::Unreadable},
      {"a FIFO", facts([](OpenFacts& f) { f.statRegular = false; }), PathNote::NotRegular},
      {"gone between stat and open", facts([](OpenFacts& f) { f.openErr = ENOENT; }),
       PathNote::Gone},
      {"open refused, own rights", facts([](OpenFacts& f) { f.openErr = EACCES; }),
       PathNote::Unreadable},
      {"open refused, the owner's", facts([](OpenFacts& f) {
         f.openErr = EPERM;
         f.switched = true;
       }),
       PathNote::Refused},
      {"a FIFO took its place after the stat", facts([](OpenFacts& f) { f.openedRegular = false; }),
       PathNote::NotRegular},
      {"the owner's mode bits refuse it", facts([](OpenFacts& f) {
         f.ownerByMode = true;
         f.ownerMayRead = false;
       }),
       PathNote::Refused},
      {"the owner's mode bits allow it", facts([](OpenFacts& f) { f.ownerByMode = true; }),
       PathNote::Followed},
      {"mode bits not asked", facts([](OpenFacts& f) { f.ownerMayRead = false; }),
       PathNote::Followed},
  };
  for (const Case& c : cases) EXPECT_STREQ(noteName(judgeOpen(c.f)), noteName(c.note)) << c.what;
}

// The owner's rights by mode bits: its own bits when it owns the file,
// the group's when one of its groups is the file's, the others' else.
TEST(FollowerPathCheck, WhetherTheOwnerMayReadByModeBits) {
  Owner o;
  o.other = true;
  o.uid = 1000;
  o.gid = 100;
  o.groups = {100, 200};
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool may;
  };
  const Case cases[] = {
      {1000, 5, 0400, true}, {1000, 5, 0044, false},  // its own bits only
      {7, 100, 0040, true},  {7, 200, 0040, true},   {7, 200, 0404, false},
      {7, 5, 0004, true},    {7, 5, 0440, false},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    st.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(ownerMayRead(o, st), c.may) << c.uid << " " << c.gid << " " << std::oct << c.mode;
  }
}

GenerationFacts earlier(int64_t lastChangeMs, bool reading = true, bool busy = false,
                        bool touched = false) {
  GenerationFacts g = gen({1, static_cast<ino_t>(lastChangeMs)}, false, reading);
  g.lastChangeMs = lastChangeMs;
  g.busy = busy;
  g.touched = touched;
  return g;
}

// The budget's victim: one held for reports only, the oldest; then the
// one read to its end and quiet the longest; never the current one, nor
// one with bytes left to read or an event not yet measured.
TEST(FollowerBudget, TheVictimIsTheOneQuietTheLongest) {
  GenerationFacts cur = gen(kA, true, true);
  cur.lastChangeMs = 0;
  struct Case {
    const char* what;
    std::vector<GenerationFacts> gens;
    size_t victim;
  };
  const Case cases[] = {
      {"report-only before the quietest read",
       {earlier(1), earlier(50, false), earlier(60, false), cur},
       1},
      {"the longest quiet of those read to their end",
       {earlier(30), earlier(10), earlier(20), cur},
       1},
      {"a tie: the oldest", {earlier(10), earlier(10), cur}, 0},
      {"bytes left to read are never let go", {earlier(1, true, true), earlier(40), cur}, 1},
      {"an event not measured is not quiet", {earlier(1, true, false, true), earlier(40), cur}, 1},
      {"all busy: none", {earlier(1, true, true), earlier(2, true, true), cur}, kNoVictim},
      {"the current one never, however quiet", {cur}, kNoVictim},
      {"nothing held", {}, kNoVictim},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseVictim(c.gens), c.victim) << c.what;
  EXPECT_EQ(earlierHeld(cases[0].gens), 3U);
  EXPECT_EQ(earlierHeld({cur}), 0U);
}

// An earlier file's end: its reading ends once it is read to its end and
// quiet for kQuietMs; its descriptor goes once no report reaches its
// records; until then, the time to the next such moment.
TEST(FollowerEarlier, ReadingEndsWhenQuietAndTheFileGoesWithItsRecords) {
  constexpr time_t kNow = 1000000;
  constexpr int64_t kT = 50000;
  auto reading = [](int64_t lastChangeMs, time_t lastRecord, bool busy = false,
                    bool waiting = false) {
    GenerationFacts g = gen(kB, false, true);
    g.lastChangeMs = lastChangeMs;
    g.lastRecord = lastRecord;
    g.busy = busy;
    g.waiting = waiting;
    return g;
  };
  struct Case {
    const char* what;
    GenerationFacts g;
    bool endReading, close;
    int64_t dueInMs;
  };
  GenerationFacts cur = reading(0, 0);
  cur.current = true;
  GenerationFacts letGo = reading(0, kNow - 10);
  letGo.reading = false;
  GenerationFacts letGoOld = reading(0, kNow - 61);
  letGoOld.reading = false;
  const Case cases[] = {
      {"written lately: read on", reading(kT - 1000, kNow), false, false, kQuietMs - 1000},
      {"quiet, no record: ends and goes", reading(kT - kQuietMs, 0), true, true, -1},
      {"quiet, a record 10 s old: kept for reports", reading(kT - kQuietMs, kNow - 10), true, false,
       static_cast<int64_t>((kHistSeconds + 1 - 10) * 1000)},
      {"quiet, a record past the window: goes", reading(kT - kQuietMs, kNow - 61), true, true, -1},
      {"quiet but bytes left to read", reading(0, 0, true), false, false, -1},
      {"quiet but lines wait for a matcher", reading(0, 0, false, true), false, false, -1},
      {"let go of, its record in the window", letGo, false, false,
       static_cast<int64_t>((kHistSeconds + 1 - 10) * 1000)},
      {"let go of, its record past the window", letGoOld, false, true, -1},
      {"the path's own file: nothing", cur, false, false, -1},
  };
  for (const Case& c : cases) {
    EarlierDue due = earlierDue(c.g, kT, kNow);
    EXPECT_EQ(due.endReading, c.endReading) << c.what;
    EXPECT_EQ(due.close, c.close) << c.what;
    EXPECT_EQ(due.dueInMs, c.dueInMs) << c.what;
  }
}

}  // namespace
