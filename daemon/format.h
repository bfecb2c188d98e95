// The watcher's output texts: the match line (match_lines.h) and the
// report block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "match_lines.h"

// Whether the watcher's match lines carry the line's text: set once at
// start-up, from kLineTextEnv; off until then.
void showLineText(bool on);
bool lineTextShown();

// The report block's opening, for the requested text and the watched path.
std::string reportHeader(std::string_view text, std::string_view path);

inline constexpr std::string_view kReportNone = "Não houve ocorrências.\n";  // no line matched
inline constexpr std::string_view kReportEnd = "\n\n";                       // closes every block
