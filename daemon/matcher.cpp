#include "matcher.h"

#include <string.h>

#if VIGILOG_HYPERSCAN
#include <hs/hs.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "expressions.h"
#include "pattern.h"

int containsString(const char* o, size_t olen, const char* s, size_t slen) {
  if (slen == 0) return 1;
  if (olen < slen) return 0;
  return memmem(o, olen, s, slen) != nullptr ? 1 : 0;
}

#if VIGILOG_HYPERSCAN
// A Hyperscan literal database of the searched patterns (each under its
// index in the matcher), with the scratch space a search needs.
struct Matcher::Engine {
  hs_database_t* db = nullptr;
  hs_scratch_t* scratch = nullptr;
  // Per pattern, the search that last reported it (so that a pattern
  // found many times in one line is taken once); `search` counts them.
  std::vector<uint32_t> seenIn;
  uint32_t search = 0;

  ~Engine() {
    hs_free_scratch(scratch);
    hs_free_database(db);
  }

  // The engine for patterns[i] for every i in ids; null when Hyperscan
  // cannot serve on this machine or refuses them.
  static std::unique_ptr<Engine> make(const std::vector<std::string>& patterns,
                                      const std::vector<uint32_t>& ids) {
    if (hs_valid_platform() != HS_SUCCESS) return nullptr;
    std::vector<const char*> exprs;
    std::vector<size_t> lens;
    std::vector<unsigned> flags(ids.size(), 0);
    for (uint32_t i : ids) {
      exprs.push_back(patterns[i].data());
      lens.push_back(patterns[i].size());
    }
    auto e = std::make_unique<Engine>();
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(),
                             static_cast<unsigned>(ids.size()), HS_MODE_BLOCK, nullptr, &e->db,
                             &err) != HS_SUCCESS) {
      hs_free_compile_error(err);
      return nullptr;
    }
    if (hs_alloc_scratch(e->db, &e->scratch) != HS_SUCCESS) return nullptr;
    e->seenIn.assign(patterns.size(), 0);
    return e;
  }

  // Adds to hits every pattern found in text, each once.  (The patterns
  // are in the database.)
  void collect(const std::vector<std::string>&, std::string_view text,
               std::vector<uint32_t>& hits) {
    // The counter wraps after 2^32 searches: then the marks start afresh.
    // cppcheck-suppress knownConditionTrueFalse
    if (++search == 0) {
      std::fill(seenIn.begin(), seenIn.end(), 0);
      search = 1;
    }
    struct Ctx {
      Engine* e;
      std::vector<uint32_t>* hits;
    } ctx{this, &hits};
    auto onMatch = [](unsigned id, unsigned long long, unsigned long long, unsigned,
                      void* c) -> int {
      Ctx* x = static_cast<Ctx*>(c);
      if (x->e->seenIn[id] != x->e->search) {
        x->e->seenIn[id] = x->e->search;
        x->hits->push_back(id);
      }
      return 0;
    };
    hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch, onMatch, &ctx);
  }

  // The end offset of the first occurrence of any pattern in text (the
  // matches come in order of their end), or none.
  bool firstEnd(const std::vector<std::string>&, std::string_view text, size_t& end) {
    unsigned long long to = ULLONG_MAX;
    auto onMatch = [](unsigned, unsigned long long, unsigned long long t, unsigned,
                      void* c) -> int {
      *static_cast<unsigned long long*>(c) = t;
      return 1;  // stop: the first one is all we want
    };
    hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch, onMatch, &to);
    if (to == ULLONG_MAX) return false;
    end = static_cast<size_t>(to);
    return true;
  }
};

#else
// Without Hyperscan: a filter on one pair of adjacent bytes per pattern,
// its rarest-looking (docs/architecture.md, "Why it is built so"); up to
// kPerStringMax strings, one memmem each.  The results are those of
// containsString.
struct Matcher::Engine {
  static constexpr size_t kPerStringMax = 4;
  struct Entry {
    uint16_t pair;  // its filing pair, first byte high
    uint32_t id;    // the pattern's index in the matcher
    uint32_t skew;  // offset of its filing pair in it
  };
  uint64_t pairSeen[65536 / 64] = {};  // bit per pair: some pattern is filed under it
  bool byteSeen[256] = {};             // some single-byte pattern is this byte
  std::vector<Entry> filed;            // every filed pattern, by pair
  std::vector<uint32_t> byteId[256];   // per byte, its single-byte patterns
  std::vector<uint32_t> seenIn;        // as in a search: per pattern, the last search that found it
  uint32_t search = 0;
  std::vector<uint32_t> few;  // when not empty: the patterns, each searched with memmem

  static int commonness(unsigned char c) {
    if (c >= 'a' && c <= 'z') return 3;
    if (c == ' ' || (c >= '0' && c <= '9')) return 2;
    if (c >= 'A' && c <= 'Z') return 1;
    return 0;
  }

  static std::unique_ptr<Engine> make(const std::vector<std::string>& patterns,
                                      const std::vector<uint32_t>& ids) {
    auto e = std::make_unique<Engine>();
    e->seenIn.assign(patterns.size(), 0);
    if (ids.size() <= kPerStringMax) {
      e->few = ids;
      return e;
    }
    for (uint32_t i : ids) {
      const std::string& p = patterns[i];
      auto b = [&](size_t k) { return static_cast<unsigned char>(p[k]); };
      if (p.size() == 1) {
        e->byteSeen[b(0)] = true;
        e->byteId[b(0)].push_back(i);
        continue;
      }
      size_t best = 0;
      int bestScore = 99;
      for (size_t k = 0; k + 1 < p.size(); ++k) {
        int score = commonness(b(k)) + commonness(b(k + 1));
        if (score < bestScore) {
          bestScore = score;
          best = k;
        }
      }
      unsigned pair = b(best) << 8 | b(best + 1);
      e->pairSeen[pair >> 6] |= uint64_t{1} << (pair & 63);
      e->filed.push_back({static_cast<uint16_t>(pair), i, static_cast<uint32_t>(best)});
    }
    std::stable_sort(e->filed.begin(), e->filed.end(),
                     [](const Entry& a, const Entry& b) { return a.pair < b.pair; });
    return e;
  }

  // Calls found(id, end) for the occurrences in text, in order of their
  // position of filing, until it returns true (stop).  Returns whether it
  // was stopped.
  template <class Found>
  bool scan(const std::vector<std::string>& patterns, std::string_view text, Found found) const {
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
      if (byteSeen[t[i]])
        for (uint32_t id : byteId[t[i]])
          if (found(id, i + 1)) return true;
      if (i + 1 == n) break;
      unsigned pair = t[i] << 8 | t[i + 1];
      if ((pairSeen[pair >> 6] >> (pair & 63) & 1) == 0) continue;
      auto from = std::lower_bound(filed.begin(), filed.end(), pair,
                                   [](const Entry& en, unsigned v) { return en.pair < v; });
      for (auto it = from; it != filed.end() && it->pair == pair; ++it) {
        const Entry& en = *it;
        const std::string& p = patterns[en.id];
        if (i < en.skew) continue;
        size_t start = i - en.skew;
        if (start + p.size() <= n && std::memcmp(t + start, p.data(), p.size()) == 0 &&
            found(en.id, start + p.size()))
          return true;
      }
    }
    return false;
  }

  void collect(const std::vector<std::string>& patterns, std::string_view text,
               std::vector<uint32_t>& hits) {
    if (!few.empty()) {
      for (uint32_t i : few) {
        const std::string& p = patterns[i];
        if (containsString(text.data(), text.size(), p.data(), p.size()) == 1) hits.push_back(i);
      }
      return;
    }
    // cppcheck-suppress knownConditionTrueFalse
    if (++search == 0) {
      std::fill(seenIn.begin(), seenIn.end(), 0);
      search = 1;
    }
    scan(patterns, text, [&](uint32_t id, size_t) {
      if (seenIn[id] != search) {
        seenIn[id] = search;
        hits.push_back(id);
      }
      return false;
    });
  }

  // The end of an occurrence in the first line that holds one.  The walk
  // meets occurrences by the position of their filing pair, not by their
  // end; but an occurrence lies within one line (it holds no line feed),
  // so one in an earlier line has its pair earlier and is met first.
  bool firstEnd(const std::vector<std::string>& patterns, std::string_view text,
                size_t& end) const {
    if (!few.empty()) {
      // A window at a time, for the occurrences that begin in it: a
      // string that occurs nowhere is not searched to the text's end for
      // every line another one is in.  Within a window, the earliest end:
      // each string is searched only where it would end before the best
      // so far.  (An occurrence holds no line feed, so the earliest end
      // among those that begin in the first window with any is in the
      // first line that holds one.)
      constexpr size_t kWindow = 16384;
      for (size_t from = 0; from < text.size(); from += kWindow) {
        size_t to = std::min(text.size(), from + kWindow);
        bool any = false;
        for (uint32_t i : few) {
          const std::string& p = patterns[i];
          size_t stop = std::min(text.size(), to + p.size() - 1);
          if (any) stop = std::min(stop, end);
          if (stop <= from) continue;
          const void* at = memmem(text.data() + from, stop - from, p.data(), p.size());
          if (at == nullptr) continue;
          end = static_cast<size_t>(static_cast<const char*>(at) - text.data()) + p.size();
          any = true;
        }
        if (any) return true;
      }
      return false;
    }
    return scan(patterns, text, [&](uint32_t, size_t e) {
      end = e;
      return true;
    });
  }
};
#endif

Matcher::Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;
Matcher::~Matcher() = default;

Matcher::Matcher(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
  for (uint32_t i = 0; i < patterns_.size(); ++i) {
    const std::string& p = patterns_[i];
    if (p.empty())
      everywhere_.push_back(i);
    else if (p.find('\n') != std::string::npos)
      withLf_.push_back(i);
    else
      searched_.push_back(i);
  }
  if (searched_.size() > 1) engine_ = Engine::make(patterns_, searched_);
}

Matcher::Matcher(std::vector<std::string> patterns, const std::vector<std::string>& keys)
    : Matcher(std::move(patterns)) {
  if (keys.empty()) return;
  // Beside patterns, whose search makes databases anyway, one string too
  // is searched by the engine: Hyperscan's literal matcher finds it
  // several times faster than memmem.  (A watcher of literals alone
  // never compiles for one string, and touches none of the compiler.)
  if (searched_.size() == 1) engine_ = Engine::make(patterns_, searched_);
  for (const std::string& k : keys) shown_.push_back(shownPattern(k));
  exprs_ = std::make_unique<Expressions>(keys);
}

void Matcher::matches(std::string_view line, std::vector<uint32_t>& hits) const {
  hits.clear();
  auto test = [&](uint32_t i) {
    const std::string& p = patterns_[i];
    if (containsString(line.data(), line.size(), p.data(), p.size()) == 1) hits.push_back(i);
  };
  if (engine_ != nullptr && line.size() <= UINT_MAX)
    engine_->collect(patterns_, line, hits);
  else
    for (uint32_t i : searched_) test(i);
  hits.insert(hits.end(), everywhere_.begin(), everywhere_.end());
  // Only a text with a line feed can hold such a pattern: never a line of
  // the file.
  if (!withLf_.empty() && memchr(line.data(), '\n', line.size()) != nullptr)
    for (uint32_t i : withLf_) test(i);
  std::sort(hits.begin(), hits.end());
  // The patterns after every literal, in their own order.
  if (exprs_ != nullptr) exprs_->collect(line, static_cast<uint32_t>(patterns_.size()), hits);
}

size_t Matcher::firstMatchingLine(std::string_view text) const {
  if (exprs_ == nullptr) return firstLiteralLine(text);
  // Literals and patterns are each searched a window of whole lines at a
  // time: a search of one kind that finds nothing never runs to the end
  // of the text for every line the other kind finds.
  constexpr size_t kWindow = 4096;
  for (size_t from = 0; from < text.size();) {
    size_t to = std::min(text.size(), from + kWindow);
    if (to < text.size()) {
      const void* lf = memchr(text.data() + to, '\n', text.size() - to);
      to = lf == nullptr ? text.size()
                         : static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
    }
    std::string_view w = text.substr(from, to - from);
    size_t first = firstLiteralLine(w);
    // A pattern's line counts only before the first literal's (or in it).
    size_t upTo = w.size();
    if (first < w.size()) {
      const void* lf = memchr(w.data() + first, '\n', w.size() - first);
      upTo = lf == nullptr ? w.size()
                           : static_cast<size_t>(static_cast<const char*>(lf) - w.data()) + 1;
    }
    size_t p = first == 0 ? upTo : exprs_->firstMatchingLine(w.substr(0, upTo));
    size_t best = p < upTo ? std::min(p, first) : first;
    if (best < w.size()) return from + best;
    from = to;
  }
  return text.size();
}

size_t Matcher::firstLiteralLine(std::string_view text) const {
  if (text.empty() || !everywhere_.empty()) return 0;
  if (searched_.empty()) return text.size();
  // The end of the first occurrence; the line that holds it begins after
  // the last line feed before it (an occurrence holds none).
  size_t end = 0;
  if (engine_ != nullptr && text.size() <= UINT_MAX) {
    if (!engine_->firstEnd(patterns_, text, end)) return text.size();
  } else if (searched_.size() == 1) {
    const std::string& p = patterns_[searched_[0]];
    const void* at = memmem(text.data(), text.size(), p.data(), p.size());
    if (at == nullptr) return text.size();
    end = static_cast<size_t>(static_cast<const char*>(at) - text.data()) + p.size();
  } else {
    // No engine: line by line.
    std::vector<uint32_t> hits;
    for (size_t at = 0; at < text.size();) {
      const void* lf = memchr(text.data() + at, '\n', text.size() - at);
      size_t stop = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - text.data())
                                  : text.size();
      matches(text.substr(at, stop - at), hits);
      if (!hits.empty()) return at;
      at = stop + 1;
    }
    return text.size();
  }
  const void* lf = memrchr(text.data(), '\n', end);
  return lf == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
}
