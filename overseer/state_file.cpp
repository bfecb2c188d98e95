#include "state_file.h"

#include <charconv>

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view t) : t_(t) {}
  bool done() const { return t_.empty(); }
  bool line(std::string_view& out) {
    size_t nl = t_.find('\n');
    if (nl == std::string_view::npos) return false;
    out = t_.substr(0, nl);
    t_.remove_prefix(nl + 1);
    return true;
  }
  // n bytes and a line feed.
  bool bytes(size_t n, std::string& out) {
    if (t_.size() < n + 1 || t_[n] != '\n') return false;
    out.assign(t_.substr(0, n));
    t_.remove_prefix(n + 1);
    return true;
  }
  bool cutShort(size_t n) const { return t_.size() < n + 1; }

 private:
  std::string_view t_;
};

// The next word of words (up to a space), taken off it.
std::string_view word(std::string_view& words) {
  size_t sp = words.find(' ');
  std::string_view w = words.substr(0, sp);
  words.remove_prefix(sp == std::string_view::npos ? words.size() : sp + 1);
  return w;
}

bool number(std::string_view w, size_t& out) {
  if (w.empty()) return false;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
  return ec == std::errc() && p == w.data() + w.size();
}

}  // namespace

std::string formatState(const std::vector<SavedWatch>& watches) {
  std::string s = "vigilog-state " + std::to_string(kStateVersion) + "\n";
  for (const SavedWatch& w : watches) {
    s += "file " + w.kind + " " + std::to_string(w.path.size()) + "\n" + w.path + "\n";
    for (const SavedString& t : w.strings)
      s += "string " + t.kind + " " + t.flags + " " + std::to_string(t.text.size()) + "\n" +
           t.text + "\n";
  }
  s += "end " + std::to_string(watches.size()) + "\n";
  return s;
}

std::vector<SavedWatch> parseState(std::string_view text, StateFault& fault) {
  std::vector<SavedWatch> watches;
  Cursor c(text);
  std::string_view l;
  fault = StateFault::Corrupt;
  if (!c.line(l)) {
    fault = StateFault::Truncated;  // not even its version line is whole
    return {};
  }
  if (word(l) != "vigilog-state") return {};
  size_t version = 0;
  if (!number(l, version)) return {};
  if (version > static_cast<size_t>(kStateVersion)) {
    fault = StateFault::Newer;
    return {};
  }
  if (version != static_cast<size_t>(kStateVersion)) return {};
  for (;;) {
    if (!c.line(l)) {
      fault = StateFault::Truncated;
      return {};
    }
    std::string_view what = word(l);
    size_t n = 0;
    if (what == "end") {
      if (!number(l, n) || n != watches.size() || !c.done()) return {};
      fault = StateFault::None;
      return watches;
    }
    if (what == "file") {
      SavedWatch w;
      w.kind = std::string(word(l));
      if ((w.kind != "path" && w.kind != "awaited" && w.kind != "glob") || !number(l, n)) return {};
      if (c.cutShort(n)) {
        fault = StateFault::Truncated;
        return {};
      }
      if (!c.bytes(n, w.path) || w.path.empty()) return {};
      watches.push_back(std::move(w));
      continue;
    }
    if (what == "string" && !watches.empty()) {
      SavedString t;
      t.kind = std::string(word(l));
      t.flags = std::string(word(l));
      if ((t.kind != "literal" && t.kind != "regex") || (t.flags != "-" && t.flags != "i") ||
          !number(l, n))
        return {};
      if (c.cutShort(n)) {
        fault = StateFault::Truncated;
        return {};
      }
      if (!c.bytes(n, t.text)) return {};
      watches.back().strings.push_back(std::move(t));
      continue;
    }
    return {};
  }
}

const char* stateFaultText(StateFault f) {
  switch (f) {
    case StateFault::None:
      return "válido";
    case StateFault::Corrupt:
      return "está corrompido";
    case StateFault::Truncated:
      return "está truncado";
    case StateFault::Newer:
      return "é de uma versão mais recente do formato";
  }
  return "";
}
