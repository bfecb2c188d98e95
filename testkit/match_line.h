// The lines a watcher writes to the printer window, as the tests and the
// benchmark state them on their own: a match line "PATH: NNNNN [S]\n" (the
// line number right-aligned in at least five columns) and the head of a
// report block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testsys {

// The match line of a watcher of path for its line n and string s.
std::string matchLine(const std::string& path, long long n, const std::string& s);

// The first lines of a report block for string s in path.
std::string reportHeader(const std::string& s, const std::string& path);

// Takes apart line (its line feed included) as a match line of path; false
// when it is not one.  s points into line.
bool parseMatchLine(std::string_view line, std::string_view path, int64_t& number,
                    std::string_view& s);

// One match line of any path taken apart (the path ends at the first ": ").
struct Match {
  std::string path;
  long long number = 0;
  std::string string;
};
// line without its line feed; false when it is not a match line.
bool parseMatch(const std::string& line, Match& m);

}  // namespace testsys
