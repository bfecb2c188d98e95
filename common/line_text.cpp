#include "line_text.h"

namespace {

const char HEX[] = "0123456789abcdef";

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
  if (c < 0x20 || c == 0x7f) {
    buf[0] = '\\';
    buf[1] = 'x';
    buf[2] = HEX[c >> 4];
    buf[3] = HEX[c & 0xf];
    return 4;
  }
  buf[0] = static_cast<char>(c);
  return 1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

void appendLineText(std::string& out, std::string_view text) {
  size_t shown = 0;  // escaped bytes appended
  for (size_t i = 0; i < text.size(); ++i) {
    char buf[4];
    size_t n = escapeByte(static_cast<unsigned char>(text[i]), buf);
    if (shown + n > kLineTextMax) {
      // Cut, back to the lead byte of a UTF-8 sequence left unfinished (its
      // bytes went as they are, one for one).
      out.resize(out.size() - (i - utf8CutAt(text, i)));
      out.append(LINE_TEXT_CUT);
      return;
    }
    out.append(buf, n);
    shown += n;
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
    if (rest == LINE_TEXT_CUT) {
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
