/*
 * Turns a seed into repeatable benchmark text. makeWorkload first gets its strings from
 * makeStrings, then writes numbered, clocked lines, padding them through Filler to the fixed width
 * and noting in match which string went in. Filler keeps a reference to makeWorkload's generator,
 * so vocabulary, padding and line choices draw from one sequence: adding or moving a draw changes
 * the text after it.
 */
#include "workload.h"

#include <cstdio>

uint64_t Rng::next() {
  uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

namespace {

constexpr const char* kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr const char* kLowerDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr const char* kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Fills out with exactly n filler bytes: words of a small vocabulary
// separated by blanks.
class Filler {
 public:
  explicit Filler(Rng& rng) : rng_(rng) {
    for (auto& w : words_) {
      size_t len = 2 + rng_.below(8);
      for (size_t i = 0; i < len; ++i) w += kLower[rng_.below(26)];
    }
  }
  void fill(std::string& out, size_t n) {
    size_t end = out.size() + n;
    while (out.size() < end) {
      const std::string& w = words_[rng_.below(kWords)];
      size_t room = end - out.size();
      // The last word is clipped to the room left, so the size comes out exact: with 5 bytes to
      // fill and the word "abcdefg", "abcde" goes in and no blank follows.
      out.append(w, 0, room);
      if (out.size() < end) out += ' ';
    }
  }

 private:
  static constexpr uint32_t kWords = 512;
  Rng& rng_;
  std::string words_[kWords];
};

}  // namespace

std::vector<std::string> makeStrings(size_t k, uint64_t seed) {
  Rng rng(seed);
  std::vector<std::string> all;
  while (all.size() < k) {
    size_t len = 8 + rng.below(9);
    std::string s;
    for (size_t i = 0; i < len; ++i) s += kLowerDigits[rng.below(36)];
    // Filler and line heads hold no upper-case letter, so this one keeps them from ever spelling a
    // watched string.
    s[rng.below(static_cast<uint32_t>(len))] = kUpper[rng.below(26)];
    bool apart = true;
    // A duplicate fails too, as equal strings contain each other; a refused candidate is dropped
    // and another drawn.
    for (const auto& t : all)
      if (t.find(s) != std::string::npos || s.find(t) != std::string::npos) apart = false;
    if (apart) all.push_back(s);
  }
  return all;
}

Workload makeWorkload(size_t lines, size_t k, double share, uint64_t seed) {
  Workload w;
  w.strings = makeStrings(k, seed);
  Rng rng(seed ^ 0x5bd1e995u);
  Filler filler(rng);
  w.data.reserve(lines * kLineBytes);
  w.match.assign(lines, -1);
  uint64_t cut = static_cast<uint64_t>(share * 18446744073709551615.0);
  for (size_t i = 0; i < lines; ++i) {
    size_t start = w.data.size();
    char head[40];
    uint64_t ms = i * 7;  // a clock that moves on a little with every line
    std::snprintf(head, sizeof head, "%010zu %02u:%02u:%02u.%03u ", i,
                  static_cast<unsigned>(ms / 3600000 % 24), static_cast<unsigned>(ms / 60000 % 60),
                  static_cast<unsigned>(ms / 1000 % 60), static_cast<unsigned>(ms % 1000));
    w.data += head;
    size_t body = kLineBytes - 1 - (w.data.size() - start);
    if (rng.next() < cut || i + 1 == lines) {
      // k must be above zero here, since below divides by it.
      int32_t s = static_cast<int32_t>(rng.below(static_cast<uint32_t>(k)));
      const std::string& str = w.strings[static_cast<size_t>(s)];
      // With a line number of up to ten digits the head is 24 bytes, so body is 75; an 8-byte
      // string and its two blanks leave room 65, split into before and 65 - before.
      size_t room = body - str.size() - 2;
      size_t before = rng.below(static_cast<uint32_t>(room + 1));
      filler.fill(w.data, before);
      w.data += ' ';
      w.data += str;
      w.data += ' ';
      filler.fill(w.data, room - before);
      w.match[i] = s;
      ++w.matching;
    } else {
      filler.fill(w.data, body);
    }
    w.data += '\n';
  }
  return w;
}

std::string probeLine(std::string_view s, size_t n) {
  char head[32];
  std::snprintf(head, sizeof head, "probe %08zu ", n);
  std::string l = head;
  l.append(s);
  l += " ready\n";
  return l;
}
