/*
 * Turns the watch list into the state file's text and back. Writing appends one record after
 * another; reading walks the same records with a cursor and rebuilds the list, attaching each
 * string to the file record before it. Reading is all or nothing: a refusal returns an empty list,
 * with the reason in the fault.
 */
#include "state_file.h"

#include "saved_text.h"

namespace {

using Cursor = SavedTextCursor;

std::string_view word(std::string_view& words) { return takeWord(words); }

bool number(std::string_view w, size_t& out) { return wholeNumber(w, out); }

}  // namespace

// Kinds and flags go out as they stand, without a length, so they must be words that parseState
// accepts, and a path must not be empty; otherwise the text is refused when read back.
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
  // Set first so that every bare return below means Corrupt; the other outcomes overwrite it.
  fault = StateFault::Corrupt;
  if (!c.line(l)) {
    fault = StateFault::Truncated;  // not even its version line is whole
    return {};
  }
  if (word(l) != "vigilog-state") return {};
  size_t version = 0;
  if (!number(l, version)) return {};
  // With kStateVersion 1, a 2 is Newer and a 0 falls through to Corrupt.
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
      // The count must match and nothing may follow: "end 2" after one file record is Corrupt.
      if (!number(l, n) || n != watches.size() || !c.done()) return {};
      fault = StateFault::None;
      return watches;
    }
    if (what == "file") {
      SavedWatch w;
      w.kind = std::string(word(l));
      if ((w.kind != "path" && w.kind != "awaited" && w.kind != "glob") || !number(l, n)) return {};
      // Tested before the bytes are taken, to tell a text that ends too early from a malformed
      // one.
      if (c.cutShort(n)) {
        fault = StateFault::Truncated;
        return {};
      }
      if (!c.bytes(n, w.path) || w.path.empty()) return {};
      watches.push_back(std::move(w));
      continue;
    }
    // A string before any file has no owner and ends as Corrupt.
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

// The refusals are predicates without a subject, which the caller's message has to supply.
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
