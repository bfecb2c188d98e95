#include "expressions.h"

#include <string.h>

#if VIGILOG_HYPERSCAN
#include <hs/hs.h>
#else
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pattern.h"
#include "protocol.h"

namespace {

// The answer for an expression that does not compile: at is the byte
// offset the reason is about, npos when none is known.
std::string invalid(size_t at, std::string reason) {
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  std::string a = ANS_PATTERN_INVALID;
  if (at != std::string::npos) a += ", na posição " + std::to_string(at);
  return a + ": " + reason + ".\n";
}

// The checks made before the engine's own, the same in every build.
std::string byteRefusal(std::string_view text) {
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) return invalid(nul, "contém um byte nulo");
  size_t bad = invalidUtf8At(text);
  if (bad != std::string_view::npos) return invalid(bad, "não é UTF-8 válido");
  return "";
}

// The start of the line of text that holds offset at, and its end (the
// line feed after it, or the text's end).
size_t lineStartAt(std::string_view text, size_t at) {
  const void* lf = at == 0 ? nullptr : memrchr(text.data(), '\n', at);
  return lf == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
}
size_t lineEndFrom(std::string_view text, size_t from) {
  const void* lf = memchr(text.data() + from, '\n', text.size() - from);
  return lf == nullptr ? text.size()
                       : static_cast<size_t>(static_cast<const char*>(lf) - text.data());
}

// What Hyperscan refuses and PCRE2 would take, found alike in both builds
// (so that one expression means the same in both, and is refused with the
// same answer, its position named): lookarounds, atomic groups, possessive
// quantifiers, recursion and subroutine calls, conditionals, callouts and
// \K.  The byte offset of the first such construct and why, npos when
// there is none.  (Back-references are PCRE2's own to tell.)
size_t unsupportedAt(std::string_view t, std::string& why) {
  bool inClass = false;
  bool quantified = false;  // the byte before closes a quantifier
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool wasQuantified = quantified;
    quantified = false;
    if (c == '\\') {
      if (i + 1 < t.size() && t[i + 1] == 'Q') {
        size_t e = t.find("\\E", i + 2);
        if (e == std::string_view::npos) return std::string_view::npos;
        i = e + 1;
        continue;
      }
      if (!inClass && i + 1 < t.size() && t[i + 1] == 'K') {
        why = "\\K is not supported";
        return i;
      }
      ++i;
      continue;
    }
    if (inClass) {
      if (c == '[' && i + 1 < t.size() && t[i + 1] == ':') {
        size_t e = t.find(":]", i + 2);
        if (e != std::string_view::npos) i = e + 1;
      } else if (c == ']') {
        inClass = false;
      }
      continue;
    }
    if (c == '[') {
      inClass = true;
      // A ] first (after a ^) is a member of the class.
      if (i + 1 < t.size() && t[i + 1] == '^') ++i;
      if (i + 1 < t.size() && t[i + 1] == ']') ++i;
      continue;
    }
    if (c == '+' && wasQuantified) {
      why = "Possessive quantifiers are not supported";
      return i;
    }
    if (c == '*' || c == '+' || c == '?') {
      // The ? of a lazy quantifier ends it: a + after that is a literal's.
      quantified = c != '?' || !wasQuantified;
      continue;
    }
    if (c == '}') {
      size_t open = t.rfind('{', i);
      quantified = open != std::string_view::npos && open + 1 < i &&
                   t.substr(open + 1, i - open - 1).find_first_not_of("0123456789,") ==
                       std::string_view::npos;
      continue;
    }
    if (c != '(' || i + 2 >= t.size() || t[i + 1] != '?') {
      if (c == '(' && i + 1 < t.size() && t[i + 1] == '*') {
        why = "verbs are not supported";
        return i;
      }
      continue;
    }
    char d = t[i + 2];
    char e = i + 3 < t.size() ? t[i + 3] : '\0';
    if (d == '=' || d == '!' || (d == '<' && (e == '=' || e == '!'))) {
      why = "Zero-width assertions are not supported";
      return i;
    }
    if (d == '>') {
      why = "Atomic groups are not supported";
      return i;
    }
    if (d == 'R' || d == '&' || d == '+' || (d >= '0' && d <= '9') ||
        (d == '-' && e >= '0' && e <= '9') || (d == 'P' && e == '>')) {
      why = "Recursion and subroutine calls are not supported";
      return i;
    }
    if (d == '(') {
      why = "Conditional constructs are not supported";
      return i;
    }
    if (d == 'C') {
      why = "Callouts are not supported";
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

#if VIGILOG_HYPERSCAN

namespace {

// Hyperscan's expression and flags for a pattern.  A case-insensitive
// literal that the literal matcher does not take (empty, or with a line
// feed) is an expression of its bytes, outside UTF-8 mode, so that
// caseless folds the ASCII letters alone, as the literal matcher does.
void hyperscanForm(std::string_view key, std::string& expr, unsigned& flags) {
  unsigned f = keyFlags(key);
  std::string_view t = keyText(key);
  flags = HS_FLAG_SINGLEMATCH;
  if ((f & PATTERN_IGNORE_CASE) != 0) flags |= HS_FLAG_CASELESS;
  if ((f & PATTERN_REGEX) != 0) {
    expr.assign(t);
    flags |= HS_FLAG_UTF8 | HS_FLAG_MULTILINE;
    return;
  }
  expr.clear();
  for (char c : t) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
      expr += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      expr += buf;
    }
  }
}

}  // namespace

std::string patternRefusal(unsigned flags, std::string_view text) {
  if ((flags & PATTERN_REGEX) == 0) return "";
  std::string r = byteRefusal(text);
  if (!r.empty()) return r;
  std::string why;
  size_t at = unsupportedAt(text, why);
  if (at != std::string_view::npos) return invalid(at, why);
  std::string expr;
  unsigned hf;
  hyperscanForm(patternKey(flags, text), expr, hf);
  // Hyperscan's analysis of the expression says all that its making
  // would, at a tenth of the cost (its making is the watcher's, once for
  // all its patterns): what it refuses, and the least width of a match.
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_expression_info(expr.c_str(), hf, &info, &err) != HS_SUCCESS) {
    std::string msg = err != nullptr && err->message != nullptr ? err->message : "";
    hs_free_compile_error(err);
    if (msg.find("Back-reference") != std::string::npos ||
        msg.find("backreference") != std::string::npos)
      return ANS_PATTERN_BACKREF;
    if (msg.find("matches empty buffer") != std::string::npos) return ANS_PATTERN_EMPTY;
    at = std::string::npos;
    size_t idx = msg.find("at index ");
    if (idx != std::string::npos) at = std::strtoul(msg.c_str() + idx + 9, nullptr, 10);
    return invalid(at, msg);
  }
  // Also an expression that matches only where it is empty (^, \b, ^$).
  bool empty = info->min_width == 0;
  std::free(info);
  if (empty) return ANS_PATTERN_EMPTY;
  return "";
}

struct Expressions::Impl {
  struct Db {
    hs_database_t* db = nullptr;
    hs_scratch_t* scratch = nullptr;
  };
  std::vector<Db> dbs;
  // The expressions' Hyperscan forms and flags, and their ids (the
  // patterns' positions among the keys).
  std::vector<std::string> exprs;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  // The case-insensitive literals that Hyperscan's literal matcher takes
  // (not empty, no line feed): their texts and ids, searched in litDb,
  // several times faster than as expressions.
  std::vector<std::string> lits;
  std::vector<unsigned> litIds;
  Db litDb;

  ~Impl() {
    for (Db& d : dbs) release(d);
    release(litDb);
  }
  static void release(Db& d) {
    hs_free_scratch(d.scratch);
    hs_free_database(d.db);
  }

  // One database for the expressions lo..hi-1; one that Hyperscan cannot
  // make (too large) is made as two halves.  A single expression it
  // cannot make (it took it alone when it was added) matches nothing.
  void compile(uint32_t lo, uint32_t hi) {
    if (lo >= hi) return;
    std::vector<const char*> e;
    for (uint32_t i = lo; i < hi; ++i) e.push_back(exprs[i].c_str());
    Db d;
    hs_compile_error_t* err = nullptr;
    if (hs_compile_multi(e.data(), flags.data() + lo, ids.data() + lo, hi - lo, HS_MODE_BLOCK,
                         nullptr, &d.db, &err) != HS_SUCCESS) {
      hs_free_compile_error(err);
      if (hi - lo == 1) return;
      uint32_t mid = lo + (hi - lo) / 2;
      compile(lo, mid);
      compile(mid, hi);
      return;
    }
    if (hs_alloc_scratch(d.db, &d.scratch) != HS_SUCCESS) {
      hs_free_database(d.db);
      return;
    }
    dbs.push_back(d);
  }

  // The literals' database; when Hyperscan refuses it, the literals are
  // made expressions after all.
  void compileLiterals() {
    if (lits.empty()) return;
    std::vector<const char*> t;
    std::vector<size_t> lens;
    for (const std::string& l : lits) {
      t.push_back(l.data());
      lens.push_back(l.size());
    }
    std::vector<unsigned> f(lits.size(), HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH);
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(t.data(), f.data(), litIds.data(), lens.data(),
                             static_cast<unsigned>(lits.size()), HS_MODE_BLOCK, nullptr, &litDb.db,
                             &err) == HS_SUCCESS &&
        hs_alloc_scratch(litDb.db, &litDb.scratch) == HS_SUCCESS)
      return;
    hs_free_compile_error(err);
    release(litDb);
    litDb = Db{};
    for (size_t i = 0; i < lits.size(); ++i) {
      std::string expr;
      unsigned hf;
      hyperscanForm(patternKey(PATTERN_IGNORE_CASE, lits[i]), expr, hf);
      exprs.push_back(expr);
      flags.push_back(hf);
      ids.push_back(litIds[i]);
    }
    lits.clear();
    litIds.clear();
  }

  // Every database: the literals' first.
  template <class F>
  void each(F f) const {
    if (litDb.db != nullptr) f(litDb);
    for (const Db& d : dbs) f(d);
  }

  // Whether some pattern of d matches text (a line).
  static bool any(const Db& d, std::string_view text) {
    bool found = false;
    auto onMatch = [](unsigned, unsigned long long, unsigned long long, unsigned, void* c) -> int {
      *static_cast<bool*>(c) = true;
      return 1;
    };
    hs_scan(d.db, text.data(), static_cast<unsigned>(text.size()), 0, d.scratch, onMatch, &found);
    return found;
  }
};

// Databases of at most this many patterns: a larger one takes Hyperscan
// disproportionately long to make.
static constexpr uint32_t kPerDatabase = 4000;

Expressions::Expressions(const std::vector<std::string>& keys) : impl_(std::make_unique<Impl>()) {
  if (hs_valid_platform() != HS_SUCCESS) return;
  Impl& m = *impl_;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string_view t = keyText(keys[i]);
    if (keyFlags(keys[i]) == PATTERN_IGNORE_CASE && !t.empty() &&
        t.find('\n') == std::string_view::npos) {
      m.lits.emplace_back(t);
      m.litIds.push_back(static_cast<unsigned>(i));
      continue;
    }
    m.exprs.emplace_back();
    m.flags.push_back(0);
    hyperscanForm(keys[i], m.exprs.back(), m.flags.back());
    m.ids.push_back(static_cast<unsigned>(i));
  }
  m.compileLiterals();
  uint32_t n = static_cast<uint32_t>(m.exprs.size());
  for (uint32_t lo = 0; lo < n; lo += kPerDatabase) m.compile(lo, std::min(n, lo + kPerDatabase));
}

Expressions::~Expressions() = default;

void Expressions::collect(std::string_view line, uint32_t base, std::vector<uint32_t>& hits) const {
  if (line.size() > UINT_MAX) return;
  size_t from = hits.size();
  struct Ctx {
    std::vector<uint32_t>* hits;
    uint32_t base;
  } ctx{&hits, base};
  auto onMatch = [](unsigned id, unsigned long long, unsigned long long, unsigned, void* c) -> int {
    Ctx* x = static_cast<Ctx*>(c);
    x->hits->push_back(x->base + id);
    return 0;
  };
  impl_->each([&](const Impl::Db& d) {
    hs_scan(d.db, line.data(), static_cast<unsigned>(line.size()), 0, d.scratch, onMatch, &ctx);
  });
  std::sort(hits.begin() + static_cast<std::ptrdiff_t>(from), hits.end());
}

size_t Expressions::firstMatchingLine(std::string_view text) const {
  size_t best = text.size();
  if (text.size() > UINT_MAX) {
    std::vector<uint32_t> hits;
    for (size_t at = 0; at < text.size();) {
      size_t stop = lineEndFrom(text, at);
      hits.clear();
      collect(text.substr(at, stop - at), 0, hits);
      if (!hits.empty()) return at;
      at = stop + 1;
    }
    return best;
  }
  impl_->each([&](const Impl::Db& d) {
    // Matches come in order of their end; the first one's line is the
    // first that matches, unless the match crosses a line feed (a class
    // such as [^x] takes one): then its line is looked at alone.  (A
    // literal's match holds no line feed.)
    size_t from = 0;
    while (from < best) {
      unsigned long long end = ULLONG_MAX;
      auto onMatch = [](unsigned, unsigned long long, unsigned long long to, unsigned,
                        void* c) -> int {
        *static_cast<unsigned long long*>(c) = to;
        return 1;
      };
      hs_scan(d.db, text.data() + from, static_cast<unsigned>(best - from), 0, d.scratch, onMatch,
              &end);
      if (end == ULLONG_MAX || end == 0) break;
      size_t last = from + static_cast<size_t>(end) - 1;  // the match's last byte
      size_t ls = lineStartAt(text, last);
      size_t le = lineEndFrom(text, ls);
      if (&d == &impl_->litDb || Impl::any(d, text.substr(ls, le - ls))) {
        best = ls;
        break;
      }
      from = le + 1;
    }
  });
  return best;
}

#else  // PCRE2

namespace {

// The PCRE2 options for a pattern's key: an expression in UTF-8 mode
// (lines of invalid UTF-8 matched where they are valid), ^ and $ at line
// feeds for a run of lines; a case-insensitive literal as a literal
// outside UTF-8 mode, whose caseless folds the ASCII letters alone.
uint32_t pcre2Options(std::string_view key) {
  unsigned f = keyFlags(key);
  uint32_t o = (f & PATTERN_IGNORE_CASE) != 0 ? PCRE2_CASELESS : 0;
  if ((f & PATTERN_REGEX) != 0)
    return o | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_MULTILINE | PCRE2_NEVER_BACKSLASH_C;
  return o | PCRE2_LITERAL;
}

// The steps one match of one line may take: far beyond any sensible
// expression's need, and reached within milliseconds by one that
// backtracks without end.
constexpr uint32_t kMatchLimit = 1000000;

}  // namespace

std::string patternRefusal(unsigned flags, std::string_view text) {
  if ((flags & PATTERN_REGEX) == 0) return "";
  std::string r = byteRefusal(text);
  if (!r.empty()) return r;
  std::string key = patternKey(flags, text);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                 pcre2Options(key), &code, &offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR msg[256];
    if (pcre2_get_error_message(code, msg, sizeof msg) < 0) msg[0] = 0;
    return invalid(offset, reinterpret_cast<const char*>(msg));
  }
  uint32_t backrefs = 0, minLength = 0;
  pcre2_pattern_info(re, PCRE2_INFO_BACKREFMAX, &backrefs);
  pcre2_pattern_info(re, PCRE2_INFO_MINLENGTH, &minLength);
  pcre2_code_free(re);
  if (backrefs > 0) return ANS_PATTERN_BACKREF;
  std::string why;
  size_t at = unsupportedAt(text, why);
  if (at != std::string_view::npos) return invalid(at, why);
  if (minLength == 0) return ANS_PATTERN_EMPTY;
  return "";
}

struct Expressions::Impl {
  struct Expr {
    pcre2_code* code = nullptr;
    std::string shown;
    mutable bool warned = false;  // its match limit was reached, and said
  };
  std::vector<Expr> exprs;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_data* data = nullptr;

  ~Impl() {
    for (Expr& e : exprs) pcre2_code_free(e.code);
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }

  // Whether expression e matches text from offset from: its match's start
  // in at.  A match that reaches the limit is no match, said once.
  bool match(const Expr& e, std::string_view text, size_t from, size_t& at) const {
    if (e.code == nullptr || data == nullptr) return false;
    int rc = pcre2_match(e.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                         data, context);
    if (rc >= 0) {
      at = pcre2_get_ovector_pointer(data)[0];
      return true;
    }
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
        rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      if (!e.warned) {
        e.warned = true;
        std::fprintf(stderr,
                     "daemon: a procura de %s numa linha excedeu o limite de passos; essa "
                     "linha (e cada outra em que o exceda) conta como sem ocorrência\n",
                     e.shown.c_str());
      }
    }
    return false;
  }
};

Expressions::Expressions(const std::vector<std::string>& keys) : impl_(std::make_unique<Impl>()) {
  impl_->context = pcre2_match_context_create(nullptr);
  impl_->stack = pcre2_jit_stack_create(size_t{32} * 1024, size_t{1024} * 1024, nullptr);
  impl_->data = pcre2_match_data_create(1, nullptr);
  if (impl_->context != nullptr) {
    pcre2_set_match_limit(impl_->context, kMatchLimit);
    if (impl_->stack != nullptr) pcre2_jit_stack_assign(impl_->context, nullptr, impl_->stack);
  }
  impl_->exprs.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string_view t = keyText(keys[i]);
    int code = 0;
    PCRE2_SIZE offset = 0;
    Impl::Expr& e = impl_->exprs[i];
    e.shown = shownPattern(keys[i]);
    e.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), pcre2Options(keys[i]),
                           &code, &offset, nullptr);
    if (e.code != nullptr) pcre2_jit_compile(e.code, PCRE2_JIT_COMPLETE);  // else interpreted
  }
}

Expressions::~Expressions() = default;

void Expressions::collect(std::string_view line, uint32_t base, std::vector<uint32_t>& hits) const {
  size_t at;
  for (uint32_t i = 0; i < impl_->exprs.size(); ++i)
    if (impl_->match(impl_->exprs[i], line, 0, at)) hits.push_back(base + i);
}

size_t Expressions::firstMatchingLine(std::string_view text) const {
  size_t best = text.size();
  for (const Impl::Expr& e : impl_->exprs) {
    // The first match's line, unless the match crosses a line feed (a
    // class such as [^x] takes one): then that line is looked at alone.
    size_t from = 0, at = 0;
    while (from < best && impl_->match(e, text.substr(0, best), from, at)) {
      size_t ls = lineStartAt(text, at);
      size_t le = lineEndFrom(text, ls);
      size_t inLine;
      if (impl_->match(e, text.substr(ls, le - ls), 0, inLine)) {
        best = ls;
        break;
      }
      from = le + 1;
    }
  }
  return best;
}

#endif
