#include "line_text.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Byte c as \xHH into buf; returns 4.
size_t escapeHex(unsigned char c, char* buf) {
  buf[0] = '\\';
  buf[1] = 'x';
  buf[2] = kHexDigits[c >> 4];
  buf[3] = kHexDigits[c & 0xf];
  return 4;
}

// The escaped form of byte c into buf; returns its length (1 to 4).
size_t escapeByte(unsigned char c, char* buf) {
  if (c == '\\') {
    buf[0] = buf[1] = '\\';
    return 2;
  }
  if (c == '\t' || c == '\r') {
    buf[0] = '\\';
    buf[1] = c == '\t' ? 't' : 'r';
    return 2;
  }
  if (c < 0x20 || c == 0x7f) return escapeHex(c, buf);
  buf[0] = static_cast<char>(c);
  return 1;
}

// Upper-case digits give -1 as well, since escapeByte writes none.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Whether text[i] begins a C1 control in UTF-8 (U+0080 to U+009F: 0xc2,
// then 0x80 to 0x9f), which a terminal could take as a command (CSI, OSC).
bool c1ControlAt(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

}  // namespace

size_t escapeLineTextAt(std::string_view text, size_t i, char* buf, size_t& used) {
  used = 1;
  if (!c1ControlAt(text, i)) return escapeByte(static_cast<unsigned char>(text[i]), buf);
  // Both bytes as \xHH, as one.
  used = 2;
  escapeHex(static_cast<unsigned char>(text[i]), buf);
  escapeHex(static_cast<unsigned char>(text[i + 1]), buf + 4);
  return 8;
}

void appendLineText(std::string& out, std::string_view text) {
  size_t shown = 0;  // escaped bytes appended
  for (size_t i = 0; i < text.size(); ++i) {
    char buf[kEscapeMax];
    size_t used;
    size_t n = escapeLineTextAt(text, i, buf, used);
    if (shown + n > kLineTextMax) {
      // Cut, back to the lead byte of a UTF-8 sequence left unfinished (its
      // bytes went as they are, one for one); a C1 control went escaped,
      // whole, so there is nothing of it to take back.
      size_t keep = utf8CutAt(text, i);
      if (keep < i && c1ControlAt(text, keep)) keep = i;
      out.resize(out.size() - (i - keep));
      out.append(kLineTextCut);
      return;
    }
    out.append(buf, n);
    shown += n;
    i += used - 1;  // a C1 control's second byte went with it
  }
}

size_t utf8CutAt(std::string_view text, size_t at) {
  size_t keep = at;
  while (keep > 0 && at - keep < 3 && continuationByte(text[keep])) --keep;
  if (keep == at || static_cast<unsigned char>(text[keep]) < 0xc0) return at;  // none: cut here
  return keep;
}

bool decodeLineText(std::string_view shown, std::string& bytes, bool& cut) {
  bytes.clear();
  cut = false;
  for (size_t i = 0; i < shown.size(); ++i) {
    char c = shown[i];
    if (c != '\\') {
      bytes.push_back(c);
      continue;
    }
    std::string_view rest = shown.substr(i);
    if (rest == kLineTextCut) {
      cut = true;
      return true;
    }
    if (rest.size() < 2) return false;
    switch (rest[1]) {
      case '\\':
        bytes.push_back('\\');
        break;
      case 't':
        bytes.push_back('\t');
        break;
      case 'r':
        bytes.push_back('\r');
        break;
      case 'x': {
        int hi = rest.size() >= 4 ? hexValue(rest[2]) : -1;
        int lo = rest.size() >= 4 ? hexValue(rest[3]) : -1;
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        return false;
    }
    ++i;
  }
  return true;
}
