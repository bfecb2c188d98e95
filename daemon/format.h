// The watcher's output texts: the match line and the report block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appends the match line "%s: %5d [%s]\n" for path, line number and string.
void appendMatchLine(std::string& out, std::string_view path, int64_t number, std::string_view s);

// The report block's opening, for the requested text and the watched path.
std::string reportHeader(std::string_view text, std::string_view path);

inline constexpr std::string_view REPORT_NONE = "Não houve ocorrências.\n";  // no line matched
inline constexpr std::string_view REPORT_END = "\n\n";                       // closes every block
