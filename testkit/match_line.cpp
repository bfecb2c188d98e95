/*
 * Writes match lines and takes them apart again. parseMatchLine checks a line against a path the
 * caller knows; parseMatch first finds the path itself, then leaves the rest to parseMatchLine.
 */
#include "match_line.h"

#include <cstdio>

namespace testsys {

std::string matchLine(const std::string& path, long long n, const std::string& s) {
  char num[32];
  std::snprintf(num, sizeof num, "%5lld", n);
  return path + ": " + num + " [" + s + "]\n";
}

std::string reportHeader(const std::string& s, const std::string& path) {
  return "\nOcorrências nos últimos 60 segundos da string \"" + s + "\"\nno ficheiro \"" + path +
         "\":\n\n";
}

bool parseMatchLine(std::string_view line, std::string_view path, int64_t& number,
                    std::string_view& s) {
  if (line.size() < path.size() + 2 || line.substr(0, path.size()) != path ||
      line.substr(path.size(), 2) != ": ")
    return false;
  std::string_view rest = line.substr(path.size() + 2);
  // The shortest remainder is five columns of number, the two characters before the string, and
  // the two that end the line.
  if (rest.size() < 9 || rest.substr(rest.size() - 2) != "]\n") return false;
  size_t open = rest.find(" [");
  if (open == std::string_view::npos || open < 5) return false;
  std::string_view num = rest.substr(0, open);
  while (!num.empty() && num.front() == ' ') num.remove_prefix(1);
  if (num.empty()) return false;
  number = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  // For "   42 [x]\n" open is 5 and the size 10, so s is the one character at 7. Only digits and
  // padding precede open, so s itself may contain " [".
  s = rest.substr(open + 2, rest.size() - open - 4);
  return true;
}

bool parseMatch(const std::string& line, Match& m) {
  size_t colon = line.find(": ");
  if (colon == std::string::npos) return false;
  std::string withEnd = line + "\n";
  int64_t number = 0;
  std::string_view s;
  if (!parseMatchLine(withEnd, std::string_view(withEnd).substr(0, colon), number, s)) return false;
  // s points into withEnd, a local, so it is copied into m; m stays untouched when the line is
  // refused.
  m.path = line.substr(0, colon);
  m.number = number;
  m.string = std::string(s);
  return true;
}

}  // namespace testsys
