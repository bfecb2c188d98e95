// The status listing, byte for byte.
#include "status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "answers.h"
#include "registry.h"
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
      {"quotes and line feeds escaped",
       {{2, "f", {"say \"hi\", ok", "two\nlines", ""}}},
       "PID: 2\nFILEPATH: f\nSTRINGS: \"\", \"say \\\"hi\\\", ok\", \"two\\nlines\"\n\n"},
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

// A string as the listing shows it, between its quotes.
std::string listed(const std::string& s) {
  Built b({{1, "f", {s}}});
  std::string l = statusListing(b.list);
  const std::string head = "PID: 1\nFILEPATH: f\nSTRINGS: \"", tail = "\"\n\n";
  if (l.compare(0, head.size(), head) != 0 || l.size() < head.size() + tail.size() ||
      l.compare(l.size() - tail.size(), tail.size(), tail) != 0)
    return "(not one entry of one string: " + l + ")";
  return l.substr(head.size(), l.size() - head.size() - tail.size());
}

TEST(StatusListing, AStringReadsBackAsItselfAndNoneAddsALine) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      // Shown as they are.
      {"erro grave", "erro grave"},
      {"", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5"},
      {"\xc2\xa0nbsp \xc2\xbf", "\xc2\xa0nbsp \xc2\xbf"},  // U+00A0 on: no control
      {"\xff\xc2 x", "\xff\xc2 x"},                        // no UTF-8: as it is
      {"[x] ' ` $", "[x] ' ` $"},
      // Escaped: what would end the quotes, an escape's own backslash, and
      // control bytes.
      {"a\", \"b", "a\\\", \\\"b"},
      {"C:\\dir\\n", "C:\\\\dir\\\\n"},
      {"two\nlines\n", "two\\nlines\\n"},
      {"a\tb\rc", "a\\tb\\rc"},
      {"\x01sync\x01", "\\x01sync\\x01"},
      {"\x1b[2J\x1f\x7f", "\\x1b[2J\\x1f\\x7f"},
      // C1 controls (CSI, OSC, U+0080, U+009F), which a terminal could obey.
      {"\xc2\x9b"
       "2J \xc2\x9d"
       "0;t \xc2\x80\xc2\x9f",
       "\\xc2\\x9b2J \\xc2\\x9d0;t \\xc2\\x80\\xc2\\x9f"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.text), c.shown) << c.text;

  // One string never passes for two, nor lists a line of its own.
  Built one({{1, "f", {"a\", \"b"}}});
  Built two({{1, "f", {"a", "b"}}});
  EXPECT_NE(statusListing(one.list), statusListing(two.list));
  Built forged({{1, "f", {"x\"\n\nPID: 9\nFILEPATH: /etc/shadow\nSTRINGS: \"y"}}});
  EXPECT_EQ(statusListing(forged.list),
            "PID: 1\nFILEPATH: f\nSTRINGS: \"x\\\"\\n\\nPID: 9\\nFILEPATH: /etc/shadow\\nSTRINGS: "
            "\\\"y\"\n\n");
}

}  // namespace
