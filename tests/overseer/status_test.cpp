// The status listing, byte for byte.
#include "status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "registry.h"
#include "support/answers.h"
#include "v_strcmp.h"

namespace {

// A registry built by hand: entries in the order given are pushed, so the
// last one comes first.  Strings go in with the ordered insertion.
struct Built {
  struct Entry {
    int pid;
    std::string path;
    std::vector<std::string> strings;
  };
  explicit Built(std::vector<Entry> entries) : entries_(std::move(entries)) {
    list = PLL_new();
    for (auto& e : entries_) {
      records_.push_back({e.pid, -1, PLL_new(), e.path.data()});
      for (auto& s : e.strings) PLL_insert(records_.back().strings, s.data(), v_strcmp);
    }
    for (auto& r : records_) PLL_push(list, &r);
  }
  ~Built() {
    for (auto& r : records_) {
      while (PLL_pop(r.strings)) {
      }
      std::free(r.strings);
    }
    while (PLL_pop(list)) {
    }
    std::free(list);
  }
  PLL list;

 private:
  std::vector<Entry> entries_;
  std::vector<sProcess> records_;
};

TEST(StatusListing, ByteForByte) {
  struct Case {
    const char* what;
    std::vector<Built::Entry> entries;
    std::string want;
  } cases[] = {
      {"empty registry", {}, answers::EMPTY_LISTING},
      {"entry without strings",
       {{7, "/a", {}}},
       "PID: 7\nFILEPATH: /a\nSTRINGS: " + answers::LISTING_NO_STRINGS + "\n"},
      {"one string",
       {{812, "/var/log/x", {"erro"}}},
       "PID: 812\nFILEPATH: /var/log/x\nSTRINGS: \"erro\"\n\n"},
      {"strings in byte order",
       {{812, "/var/log/x", {"erro", "aviso"}}},
       "PID: 812\nFILEPATH: /var/log/x\nSTRINGS: \"aviso\", \"erro\"\n\n"},
      {"c, a, b listed a, b, c",
       {{1, "f", {"c", "a", "b"}}},
       "PID: 1\nFILEPATH: f\nSTRINGS: \"a\", \"b\", \"c\"\n\n"},
      {"texts unescaped",
       {{2, "f", {"say \"hi\", ok", "two\nlines", ""}}},
       "PID: 2\nFILEPATH: f\nSTRINGS: \"\", \"say \"hi\", ok\", \"two\nlines\"\n\n"},
      {"newest entry first",
       {{10, "old", {"s"}}, {11, "new", {}}},
       "PID: 11\nFILEPATH: new\nSTRINGS: " + answers::LISTING_NO_STRINGS +
           "\n"
           "PID: 10\nFILEPATH: old\nSTRINGS: \"s\"\n\n"},
  };
  for (auto& c : cases) {
    Built b(c.entries);
    EXPECT_EQ(statusListing(b.list), c.want) << c.what;
  }
}

}  // namespace
