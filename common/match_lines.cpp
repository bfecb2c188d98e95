/*
 * Writes match lines onto the end of the caller's string and finds their parts again as offsets
 * into the line. parseMatchLine searches for the path's end, while parseMatchLineOf compares a
 * known path and string in place. Both fill m only once the whole line fits, so a false return
 * leaves it as it was. The offsets mean something only together with the same line.
 */
#include "match_lines.h"

#include "line_text.h"

void appendMatchLine(std::string& out, std::string_view path, int64_t number, std::string_view s) {
  char digits[24];
  char* p = digits + sizeof digits;
  // Negating in unsigned arithmetic keeps the lowest int64_t from overflowing.
  uint64_t v = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (number < 0) *--p = '-';
  size_t len = static_cast<size_t>(digits + sizeof digits - p);
  out.append(path);
  out.append(": ");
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

bool parseMatchLine(std::string_view line, sMatchLine& m) {
  if (line.empty()) return false;
  // Starting at 1 refuses an empty path. In "a: b:    42 [x] hi" the ": " at 1 meets no digit, the
  // one at 4 gives three spaces and two digits, so the number is [9, 11) and the bracket 12.
  for (size_t p = line.find(": ", 1); p != std::string_view::npos; p = line.find(": ", p + 1)) {
    size_t q = p + 2;
    size_t spaces = 0;
    while (q + spaces < line.size() && line[q + spaces] == ' ') ++spaces;
    size_t d = q + spaces;
    size_t digits = 0;
    while (d + digits < line.size() && line[d + digits] >= '0' && line[d + digits] <= '9') ++digits;
    bool aligned = digits >= 5 ? spaces == 0 : spaces + digits == 5;
    size_t b = d + digits + 1;  // where '[' must stand
    // b must leave a byte after the '[', which also keeps both index reads inside the line.
    if (digits == 0 || !aligned || b >= line.size() - 1 || line[b - 1] != ' ' || line[b] != '[')
      continue;
    size_t close = line.find("] ", b + 1);
    if (close == std::string_view::npos) {
      if (line.back() != ']') continue;
      close = line.size() - 1;
      m.text = std::string::npos;
    } else {
      m.text = close + 2;
    }
    m.close = close;
    m.pathEnd = p;
    m.numberBegin = d;
    m.numberEnd = d + digits;
    m.bracket = b;
    return true;
  }
  return false;
}

bool parseMatchLineOf(std::string_view line, std::string_view path, std::string_view s,
                      sMatchLine& m) {
  if (line.size() < path.size() + 2 || line.substr(0, path.size()) != path ||
      line.substr(path.size(), 2) != ": ")
    return false;
  size_t q = path.size() + 2;
  size_t spaces = 0;
  while (q + spaces < line.size() && line[q + spaces] == ' ') ++spaces;
  size_t d = q + spaces, digits = 0;
  while (d + digits < line.size() && line[d + digits] >= '0' && line[d + digits] <= '9') ++digits;
  if (digits == 0 || (digits >= 5 ? spaces != 0 : spaces + digits != 5)) return false;
  size_t b = d + digits;
  // The size test comes first, so the ']' index that follows is in range.
  if (line.size() - b < s.size() + 3 || line.substr(b, 2) != " [" ||
      line.substr(b + 2, s.size()) != s || line[b + 2 + s.size()] != ']')
    return false;
  size_t after = b + s.size() + 3;
  if (after != line.size() && line[after] != ' ') return false;
  m.pathEnd = path.size();
  m.numberBegin = d;
  m.numberEnd = d + digits;
  m.bracket = b + 1;
  m.close = after - 1;
  // A line ending in "] " gets text equal to its size, which reads as an empty text.
  m.text = after == line.size() ? std::string::npos : after + 1;
  return true;
}
