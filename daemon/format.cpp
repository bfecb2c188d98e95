/*
 * Match lines are appended to the caller's string, and the variant with text builds on the plain
 * line. The header comes back as a new string. The flag is only stored here: neither append
 * function consults it, so the choice between them is the caller's.
 */
#include "format.h"

#include "line_text.h"

namespace {
bool lineText = false;  // match lines carry the line's text
}  // namespace

void showLineText(bool on) { lineText = on; }
bool lineTextShown() { return lineText; }

void appendMatchLine(std::string& out, std::string_view path, int64_t number, std::string_view s) {
  char digits[24];
  char* p = digits + sizeof digits;
  // Negating in unsigned arithmetic keeps INT64_MIN defined, whose magnitude does not fit in
  // int64_t.
  uint64_t v = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (number < 0) *--p = '-';
  size_t len = static_cast<size_t>(digits + sizeof digits - p);
  out.append(path);
  out.append(": ");
  // Pads to width five: 42 gets three spaces, while 123456 gets none and is not cut.
  if (len < 5) out.append(5 - len, ' ');
  out.append(p, len);
  out.append(" [");
  out.append(s);
  out.append("]\n");
}

void appendMatchLineWithText(std::string& out, std::string_view path, int64_t number,
                             std::string_view s, std::string_view text) {
  appendMatchLine(out, path, number, s);
  out.back() = ' ';  // the line feed gives way to the text
  appendLineText(out, text);
  out.push_back('\n');
}

std::string reportHeader(std::string_view text, std::string_view path) {
  std::string h = "\nOcorrências nos últimos 60 segundos da string \"";
  h.append(text);
  h.append("\"\nno ficheiro \"");
  h.append(path);
  h.append("\":\n\n");
  return h;
}
