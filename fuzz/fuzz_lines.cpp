// Fuzz target: the watcher's line scanning and matching.
//
// The input describes a growing file and the strings it is watched for:
//   byte 0, 1      where the scanner starts: offset 4097 * b0, b1 lines before
//   byte 2         number of patterns, modulo 6
//   per pattern    a length byte (modulo 33) and that many bytes
//   then ops       each an op byte and its operands, until the input ends:
//     op & 3 == 0  feed the next (next byte + 1) bytes of the input
//     op & 3 == 1  count them (lines counted, none yielded: the start-up count)
//     op & 3 == 2  a run of (two bytes, little-endian, + 1) copies of a byte
//     op & 3 == 3  a run that brings the unfinished line to the tested limit
//                  plus -2 .. +2 bytes, then a line feed (once per input:
//                  later ones are short runs)
//     for runs, op bit 2 chooses count over feed.
// Every byte may be a NUL or a line feed.  Two scanners read the same file:
// one in the input's appends, one with each append cut again at random
// points.  Both must yield exactly the complete lines of a plain reference,
// with true numbers and offsets, the tested head of a long line, and no
// line from a counted append; every yielded line is tested against the
// patterns by the Matcher and by containsString, and both must agree with a
// plain substring test written here.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "matcher.h"
#include "scanner.h"

namespace {

// What the run compared, printed as it ends: lines and line/pattern tests.
uint64_t linesChecked = 0;
uint64_t patternTests = 0;

void printTotals() {
  std::fprintf(stderr, "checked: %llu lines, %llu line/pattern tests\n",
               static_cast<unsigned long long>(linesChecked),
               static_cast<unsigned long long>(patternTests));
}

// Bytes one input may append in all: long lines cost time.
constexpr size_t kMaxFileBytes = size_t{3} << 20;

// 1 when s occurs in o at any position, the end included; the empty pattern
// everywhere.
FUZZ_REFERENCE bool plainContains(std::string_view o, std::string_view s) {
  if (s.size() > o.size()) return false;
  for (size_t j = 0; j + s.size() <= o.size(); ++j) {
    size_t i = 0;
    while (i < s.size() && o[j + i] == s[i]) ++i;
    if (i == s.size()) return true;
  }
  return false;
}

// One line the scanner must yield.
struct sLine {
  std::string text;  // the tested head: the first kMaxTestedLine bytes
  int64_t number;
  int64_t start;
};

// The lines one append completes.  Its buffers are kept from one append and
// one input to the next: fresh megabyte buffers for every long line would
// cost the run more than the checks.
struct sLines {
  std::vector<sLine> pool;
  size_t n = 0;  // lines in use at the head of pool
  void clear() { n = 0; }
  sLine& add() {
    if (n == pool.size()) pool.emplace_back();
    return pool[n++];
  }
};

// The file read plainly: lines are the bytes before each line feed.
class Reference {
 public:
  Reference(int64_t offset, int64_t line, std::string& buffer)
      : offset_(offset), lines_(line), lineStart_(offset), cur_(buffer) {
    cur_.clear();
  }

  // Appends bytes; the lines they complete, when the append is fed, are
  // added to out.
  FUZZ_REFERENCE void append(const char* p, size_t n, bool fed, sLines& out) {
    const char* end = p + n;
    while (p < end) {
      const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = lf != nullptr ? lf : end;
      cur_.append(p, static_cast<size_t>(stop - p));
      offset_ += stop - p;
      if (lf == nullptr) break;
      ++lines_;
      ++offset_;
      if (fed) {
        sLine& l = out.add();
        l.text.assign(cur_, 0, kMaxTestedLine);
        l.number = lines_;
        l.start = lineStart_;
      }
      cur_.clear();
      lineStart_ = offset_;
      p = lf + 1;
    }
  }
  size_t unfinished() const { return cur_.size(); }
  int64_t offset() const { return offset_; }
  int64_t lines() const { return lines_; }
  int64_t lineStart() const { return lineStart_; }

 private:
  int64_t offset_;     // file offset past the last byte
  int64_t lines_;      // complete lines
  int64_t lineStart_;  // offset where the unfinished line begins
  std::string& cur_;   // the unfinished line, whole
};

// Checks a yielded line against the reference and, with a matcher, the
// patterns.
void checkLine(const Line& got, const sLine& want, const std::vector<std::string>& patterns,
               const Matcher* matcher, std::vector<uint32_t>& hits) {
  FUZZ_CHECK(got.number == want.number);
  FUZZ_CHECK(got.start == want.start);
  FUZZ_CHECK(got.len == want.text.size());
  FUZZ_CHECK(got.len == 0 || std::memcmp(got.text, want.text.data(), got.len) == 0);
  ++linesChecked;
  if (matcher == nullptr) return;
  patternTests += patterns.size();
  std::string_view line(got.text, got.len);
  matcher->matches(line, hits);
  size_t h = 0;
  for (size_t i = 0; i < patterns.size(); ++i) {
    bool in = plainContains(line, patterns[i]);
    FUZZ_CHECK(containsString(got.text, got.len, patterns[i].data(), patterns[i].size()) ==
               (in ? 1 : 0));
    if (in) {
      FUZZ_CHECK(h < hits.size() && hits[h] == i);
      ++h;
    }
  }
  FUZZ_CHECK(h == hits.size());
}

// A scanner under test with the lines it still has to yield.
struct sScan {
  LineScanner scanner;
  std::vector<uint32_t> hits;
};

// Hands one append to a scanner, in pieces cut at the given points, and
// checks every line that comes out (with matcher: its matches too); want
// holds the lines of the append.
void give(sScan& s, const char* p, size_t n, bool fed, const std::vector<size_t>& cuts,
          const sLines& want, const std::vector<std::string>& patterns, const Matcher* matcher) {
  size_t w = 0;
  size_t from = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    size_t to = k < cuts.size() ? cuts[k] : n;
    FUZZ_CHECK(s.scanner.drained());
    if (fed) {
      s.scanner.feed(p + from, to - from);
      Line line;
      while (s.scanner.next(line)) {
        FUZZ_CHECK(w < want.n);
        checkLine(line, want.pool[w++], patterns, matcher, s.hits);
      }
    } else {
      s.scanner.count(p + from, to - from);
    }
    from = to;
  }
  FUZZ_CHECK(w == want.n);
  FUZZ_CHECK(s.scanner.drained());
}

void checkTotals(const sScan& s, const Reference& ref) {
  FUZZ_CHECK(s.scanner.lines() == ref.lines());
  FUZZ_CHECK(s.scanner.lineStart() == ref.lineStart());
  FUZZ_CHECK(s.scanner.consumed() == ref.offset());
}

// Reads input bytes in order; past the end it yields zeros.
struct sInput {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  // Up to n bytes from here.
  std::string_view take(size_t n) {
    if (n > size - pos) n = size - pos;
    std::string_view v(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    return v;
  }
};

// The bytes of the next op, in run when it makes them; fed tells feed
// from count.
std::string_view nextAppend(sInput& in, size_t unfinished, bool& longLineMade, std::string& run,
                            bool& fed) {
  uint8_t op = in.byte();
  if ((op & 3) < 2) {
    fed = (op & 3) == 0;
    return in.take(size_t{in.byte()} + 1);
  }
  fed = (op & 4) == 0;
  if ((op & 3) == 3 && !longLineMade) {
    longLineMade = true;
    size_t target = kMaxTestedLine + in.byte() % 5 - 2;
    char fill = static_cast<char>(in.byte());
    if (fill == '\n') fill = 'x';
    run.assign(target > unfinished ? target - unfinished : 0, fill);
    run.push_back('\n');
    return run;
  }
  size_t n = in.byte();
  n |= size_t{in.byte()} << 8;
  run.assign(n + 1, static_cast<char>(in.byte()));
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kTotalsAtExit = std::atexit(printTotals) == 0;
  (void)kTotalsAtExit;
  sInput in{data, size};
  int64_t offset = int64_t{4097} * in.byte();
  int64_t line = in.byte();
  std::vector<std::string> patterns(in.byte() % 6);
  for (auto& p : patterns) p = std::string(in.take(in.byte() % 33));
  Matcher matcher(patterns);
  FUZZ_CHECK(matcher.size() == patterns.size());

  Rng rng(data, size);
  static std::string unfinished;
  static std::string run;
  static sLines want;
  Reference ref(offset, line, unfinished);
  sScan whole{LineScanner(offset, line), {}};
  sScan cut{LineScanner(offset, line), {}};
  size_t total = 0;
  bool longLineMade = false;
  while (in.more() && total < kMaxFileBytes) {
    bool fed = true;
    std::string_view bytes = nextAppend(in, ref.unfinished(), longLineMade, run, fed);
    total += bytes.size();
    want.clear();
    ref.append(bytes.data(), bytes.size(), fed, want);
    // The stored bytes of an append stay in place while it is scanned, as
    // the watcher's read buffer does.
    give(whole, bytes.data(), bytes.size(), fed, {}, want, patterns, &matcher);
    std::vector<size_t> cuts;
    size_t at = 0;
    while (!bytes.empty() && rng.below(3) != 0) {
      at += 1 + rng.below(rng.below(2) == 0 ? 16 : bytes.size());
      if (at >= bytes.size()) break;
      cuts.push_back(at);
    }
    // The same lines: their matches were checked above.
    give(cut, bytes.data(), bytes.size(), fed, cuts, want, patterns, nullptr);
    checkTotals(whole, ref);
    checkTotals(cut, ref);
  }
  return 0;
}
