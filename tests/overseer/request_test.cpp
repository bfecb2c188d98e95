// Decoding of the request framing on PIPE_FROM_INT.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "request_decoder.h"

namespace {

// The texts are copies, so a Decoded stays valid after decode() lets the request go with next().
// They are read as NUL-terminated strings: bytes after a NUL do not take part in the comparison,
// and neither do flags and len2, which the pattern test checks on the Request itself.
struct Decoded {
  int cmd;
  std::string buf1, buf2;
  bool operator==(const Decoded&) const = default;
};

// Lets gtest show a mismatch as readable requests; it has to stay in Decoded's namespace to be
// found there.
std::ostream& operator<<(std::ostream& o, const Decoded& d) {
  return o << "{" << d.cmd << ", \"" << d.buf1 << "\", \"" << d.buf2 << "\"}";
}

// Needed above all for code 0: a "\x00" literal turned into a std::string ends at its NUL and
// would yield no byte at all.
std::string code(int c) { return std::string(1, static_cast<char>(c)); }

// One length byte, then the bytes: field("a.log") is 6 bytes, the first being 5. The argument may
// hold at most 255 bytes; 256 would wrap the length to 0.
std::string field(const std::string& bytes) {
  return std::string(1, static_cast<char>(bytes.size())) + bytes;
}

// Feeds stream in the given piece sizes (cycled); the requests it yields,
// and whether a request was left begun at the end.
std::vector<Decoded> decode(const std::string& stream, const std::vector<size_t>& pieces,
                            bool* partial = nullptr) {
  RequestDecoder d;
  std::vector<Decoded> out;
  size_t off = 0, i = 0;
  while (off < stream.size()) {
    // pieces must hold at least one nonzero size, or the modulo or the loop breaks. The last piece
    // is cut to what is left of the stream.
    size_t len = std::min(pieces[i++ % pieces.size()], stream.size() - off);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(stream.data()) + off;
    while (len > 0) {
      size_t used = d.feed(p, len);
      p += used;
      off += used;
      len -= used;
      // One piece can hold several requests, so this is checked after each feed. Without next()
      // the decoder would take no more bytes and the inner loop would never end.
      if (d.complete()) {
        out.push_back({d.request().cmd, d.request().buf1, d.request().buf2});
        d.next();
      }
    }
  }
  if (partial) *partial = d.partial();
  return out;
}

struct Case {
  const char* what;
  std::string bytes;
  std::vector<Decoded> want;
};

// The longest argument a one-byte length can announce. Defined ahead of cases, whose initialiser
// copies it.
const std::string b255(255, 'x');

// Each entry must end on a request boundary, because the chunking test joins them into one stream.
// In the NUL entry the length 5 covers "pa\0th": buf1 reads "pa", yet "th" is still consumed, so
// the next length byte is found in its place.
const std::vector<Case> cases = {
    {"add file", code(0) + field("/var/log/x"), {{0, "/var/log/x", ""}}},
    {"empty path", std::string("\x00\x00", 2), {{0, "", ""}}},
    {"remove file", "\x01" + field("a.log"), {{1, "a.log", ""}}},
    {"add string", "\x02" + field("a.log") + field("erro"), {{2, "a.log", "erro"}}},
    {"remove string, empty string", "\x03" + field("a") + field(""), {{3, "a", ""}}},
    {"report", "\x04" + field("a") + field("x y\n"), {{4, "a", "x y\n"}}},
    {"status and shutdown are one byte", "\x05\x06", {{5, "", ""}, {6, "", ""}}},
    {"unknown codes are one byte each",
     "\x40\x80\xff\x02" + field("p") + field("s"),
     {{64, "", ""}, {128, "", ""}, {255, "", ""}, {2, "p", "s"}}},
    {"NUL cuts the text, the field runs on",
     "\x02" + field(std::string("pa\0th", 5)) + field(std::string("\0s", 2)) + "\x01" + field("n"),
     {{2, "pa", ""}, {1, "n", ""}}},
    {"255-byte arguments", "\x03" + field(b255) + field(b255), {{3, b255, b255}}},
    {"UTF-8 and high bytes unchanged",
     code(0) + field("/tmp/ficheiro\xc3\xa7\xff"),
     {{0, "/tmp/ficheiro\xc3\xa7\xff", ""}}},
};

TEST(RequestDecoder, DecodesEachFraming) {
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes, {c.bytes.size()}), c.want) << c.what;
    EXPECT_EQ(decode(c.bytes, {1}), c.want) << c.what << " (byte by byte)";
  }
}

TEST(RequestDecoder, AnyChunkingYieldsTheSameRequests) {
  std::string stream;
  std::vector<Decoded> want;
  for (const auto& c : cases) {
    stream += c.bytes;
    want.insert(want.end(), c.want.begin(), c.want.end());
  }
  // A fixed seed, so that a failing round fails again with the same pieces.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::vector<size_t> pieces;
    // Odd rounds use pieces of 1 to 7 bytes, which split fields; even rounds go up to 600, enough
    // to span the 513-byte request with two full arguments and its neighbours.
    for (int i = 0; i < 50; ++i) pieces.push_back(1 + rng() % (round % 2 ? 7 : 600));
    ASSERT_EQ(decode(stream, pieces), want) << "round " << round;
  }
}

TEST(RequestDecoder, NeedNeverReachesIntoTheNextRequest) {
  // A reader that reads at most need() bytes takes exactly one request's
  // bytes per request, so what follows stays unread.
  std::string stream = code(2) + field("path") + field("s") + code(64) + code(0) + field("q");
  RequestDecoder d;
  size_t off = 0;
  std::vector<size_t> ends;
  while (off < stream.size()) {
    size_t n = d.need();
    // A need() of 0 in mid-request would feed nothing and loop forever.
    ASSERT_GE(n, 1u);
    size_t used = d.feed(reinterpret_cast<const unsigned char*>(stream.data()) + off, n);
    ASSERT_EQ(used, n);
    off += used;
    if (d.complete()) {
      EXPECT_EQ(d.need(), 0u);
      ends.push_back(off);
      d.next();
    }
  }
  // 1 + 5 + 2 bytes end at 8, the lone code 64 at 9, and 1 + 2 more at 12.
  EXPECT_EQ(ends, (std::vector<size_t>{8, 9, 12}));
}

// A pattern request has a flags field first: its first byte is the
// flags, the field runs on; the text's whole length is kept beside it.
TEST(RequestDecoder, PatternRequestsTakeTheirFlagsField) {
  struct sWant {
    int cmd;
    unsigned flags;
    std::string a, b;
    unsigned len2;
  };
  // The second request's flags field is 5 bytes long: 3 is taken as the flags and "junk" is
  // skipped. The empty flags field after it must give 0, not the 3 from before.
  std::string stream = code(7) + field("\x02") + field("p") + field("e.r") + code(8) +
                       field("\x03junk") + field("q") + field(std::string("x\0y", 3)) + code(9) +
                       field("") + field("r") + field("") + code(2) + field("p") + field("s");
  std::vector<sWant> want = {
      {7, 2, "p", "e.r", 3}, {8, 3, "q", "x", 3}, {9, 0, "r", "", 0}, {2, 0, "p", "s", 1}};
  RequestDecoder d;
  size_t k = 0;
  for (size_t off = 0; off < stream.size();) {
    off += d.feed(reinterpret_cast<const unsigned char*>(stream.data()) + off, d.need());
    if (!d.complete()) continue;
    // Guards want[k] against surplus requests; the check after the loop catches missing ones.
    ASSERT_LT(k, want.size());
    const Request& r = d.request();
    EXPECT_EQ(r.cmd, want[k].cmd);
    EXPECT_EQ(r.flags, want[k].flags);
    EXPECT_EQ(std::string(r.buf1), want[k].a);
    EXPECT_EQ(std::string(r.buf2), want[k].b);
    EXPECT_EQ(r.len2, want[k].len2);
    ++k;
    d.next();
  }
  EXPECT_EQ(k, want.size());
}

TEST(RequestDecoder, FeedStopsAtTheEndOfARequest) {
  std::string two = "\x01" + field("a") + "\x01" + field("b");
  RequestDecoder d;
  // Six bytes are offered, but the first request is only three: code, length and "a".
  EXPECT_EQ(d.feed(reinterpret_cast<const unsigned char*>(two.data()), two.size()), 3u);
  ASSERT_TRUE(d.complete());
  EXPECT_STREQ(d.request().buf1, "a");
  // Nothing more is taken until the request is let go.
  EXPECT_EQ(d.feed(reinterpret_cast<const unsigned char*>(two.data()) + 3, 3), 0u);
}

TEST(RequestDecoder, CutShortRequestIsDroppedOnReset) {
  // The cuts fall after the code, after a length, inside the first text, between the fields and
  // inside the second text. "ab" is a literal of its own because \x05ab would be read as a single
  // hex escape.
  for (std::string cut : {std::string("\x00", 1), std::string("\x02\x05", 2),
                          std::string("\x02\x05"
                                      "ab"),
                          "\x03" + field("p"), code(4) + field("p") + code(3) + "xy"}) {
    bool partial = false;
    EXPECT_TRUE(decode(cut, {1}, &partial).empty());
    EXPECT_TRUE(partial) << cut.size();
    // decode() keeps its decoder to itself, so the cut is fed again to one that can be reset here.
    RequestDecoder d;
    d.feed(reinterpret_cast<const unsigned char*>(cut.data()), cut.size());
    d.reset();
    EXPECT_FALSE(d.partial());
    // Any state left from the cut would take this code byte for a length or for text.
    std::string next = "\x01" + field("z");
    d.feed(reinterpret_cast<const unsigned char*>(next.data()), next.size());
    ASSERT_TRUE(d.complete());
    EXPECT_EQ(d.request().cmd, 1);
    EXPECT_STREQ(d.request().buf1, "z");
  }
}

}  // namespace
