#include "status.h"

#include <string_view>

#include "protocol.h"
#include "registry.h"

namespace {

const char HEX[] = "0123456789abcdef";

void appendHex(std::string& out, unsigned char c) {
  out += "\\x";
  out += HEX[c >> 4];
  out += HEX[c & 0xf];
}

// Appends text to out as the listing shows a string, without its quotes.
void appendListedString(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      appendHex(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      appendHex(out, c);
      appendHex(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string statusListing(PLL registry) {
  if (registry->head == nullptr) return LISTING_NO_FILES;
  std::string out;
  for (PNode n = registry->head; n != nullptr; n = n->next) {
    const sProcess* p = static_cast<const sProcess*>(n->data);
    out += "PID: " + std::to_string(p->pid) + "\nFILEPATH: " + p->filepath + "\nSTRINGS: ";
    if (PLL_size(p->strings) == 0) {
      out += LISTING_NO_STRINGS;
      out += '\n';
      continue;
    }
    for (PNode s = p->strings->head; s != nullptr; s = s->next) {
      out += '"';
      appendListedString(out, static_cast<const char*>(s->data));
      out += s->next != nullptr ? "\", " : "\"\n\n";
    }
  }
  return out;
}
