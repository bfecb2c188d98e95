#include "status.h"

#include <string_view>

#include "glob.h"
#include "line_text.h"
#include "pattern.h"
#include "protocol.h"
#include "registry.h"

namespace {

// Appends text to out as the listing shows a string, without its quotes:
// as line text escapes it, and a double quote and a line feed as \" and
// \n, as a string is written on an interpreter's line.
void appendListedString(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"' || text[i] == '\n') {
      out += text[i] == '"' ? "\\\"" : "\\n";
      continue;
    }
    char buf[kEscapeMax];
    size_t used;
    out.append(buf, escapeLineTextAt(text, i, buf, used));
    i += used - 1;
  }
}

// Appends an entry's STRINGS: line and the blank line that ends the entry:
// its literals, then its patterns (null: none) as match lines show them,
// their text escaped like a string's.
void appendStrings(std::string& out, PLL strings, PLL patterns) {
  out += "STRINGS: ";
  PNode firstPattern = patterns != nullptr ? patterns->head : nullptr;
  if (PLL_size(strings) == 0 && firstPattern == nullptr) {
    out += LISTING_NO_STRINGS;
    out += '\n';
    return;
  }
  for (PNode s = strings->head; s != nullptr; s = s->next) {
    out += '"';
    appendListedString(out, static_cast<const char*>(s->data));
    out += '"';
    out += s->next != nullptr || firstPattern != nullptr ? ", " : "\n\n";
  }
  for (PNode s = firstPattern; s != nullptr; s = s->next) {
    std::string_view key = static_cast<const char*>(s->data);
    std::string shown = shownPattern(key);
    size_t textAt = 1, textLen = keyText(key).size();
    out += shown.substr(0, textAt);
    appendListedString(out, keyText(key));
    out += shown.substr(textAt + textLen);
    out += s->next != nullptr ? ", " : "\n\n";
  }
}

}  // namespace

std::string statusListing(PLL registry, PLL globList) {
  bool noGlobs = globList == nullptr || globList->head == nullptr;
  if (registry->head == nullptr && noGlobs) return LISTING_NO_FILES;
  std::string out;
  for (PNode n = registry->head; n != nullptr; n = n->next) {
    const sProcess* p = static_cast<const sProcess*>(n->data);
    std::string pid = awaitedEntry(p) ? LISTING_AWAITED_PID : std::to_string(p->pid);
    out += "PID: " + pid + "\nFILEPATH: " + p->filepath + "\n";
    if (awaitedEntry(p)) out += LISTING_AWAITED;
    appendStrings(out, p->strings, p->patterns);
  }
  if (noGlobs) return out;
  for (PNode n = globList->head; n != nullptr; n = n->next) {
    const sGlob* g = static_cast<const sGlob*>(n->data);
    out += std::string("GLOB: ") + g->pattern + "\n";
    if (g->files->head == nullptr) out += LISTING_GLOB_NO_FILES;
    for (PNode f = g->files->head; f != nullptr; f = f->next) {
      const sGlobFile* file = static_cast<const sGlobFile*>(f->data);
      out += "PID: " + std::to_string(file->pid) + "\nFILEPATH: " + file->filepath + "\n";
    }
    appendStrings(out, g->strings, g->patterns);
  }
  return out;
}
