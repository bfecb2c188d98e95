#include "status.h"

#include <string_view>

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

}  // namespace

std::string statusListing(PLL registry) {
  if (registry->head == nullptr) return LISTING_NO_FILES;
  std::string out;
  for (PNode n = registry->head; n != nullptr; n = n->next) {
    const sProcess* p = static_cast<const sProcess*>(n->data);
    out += "PID: " + std::to_string(p->pid) + "\nFILEPATH: " + p->filepath + "\nSTRINGS: ";
    PNode firstPattern = p->patterns != nullptr ? p->patterns->head : nullptr;
    if (PLL_size(p->strings) == 0 && firstPattern == nullptr) {
      out += LISTING_NO_STRINGS;
      out += '\n';
      continue;
    }
    for (PNode s = p->strings->head; s != nullptr; s = s->next) {
      out += '"';
      appendListedString(out, static_cast<const char*>(s->data));
      out += '"';
      out += s->next != nullptr || firstPattern != nullptr ? ", " : "\n\n";
    }
    // The patterns after the strings, as match lines show them, their
    // text escaped like a string's.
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
  return out;
}
