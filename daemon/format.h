// The watcher's output texts: the match line and the report block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appends the match line "%s: %5d [%s]\n" for path, line number and string.
void appendMatchLine(std::string& out, std::string_view path, int64_t number, std::string_view s);
// The same line with the matched line's text: "%s: %5d [%s] TEXT\n", the
// text escaped and cut as line_text.h says.
void appendMatchLineWithText(std::string& out, std::string_view path, int64_t number,
                             std::string_view s, std::string_view text);

// Whether the watcher's match lines carry the line's text: set once at
// start-up, from LINE_TEXT_ENV; off until then.
void showLineText(bool on);
bool lineTextShown();

// The report block's opening, for the requested text and the watched path.
std::string reportHeader(std::string_view text, std::string_view path);

inline constexpr std::string_view REPORT_NONE = "Não houve ocorrências.\n";  // no line matched
inline constexpr std::string_view REPORT_END = "\n\n";                       // closes every block
