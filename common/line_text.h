// The text of a matched line as match lines carry it when the watchers
// show line text: "PATH: NNNNN [STRING] TEXT".
//
// The text is the line's bytes with every control byte escaped, so that a
// line stays one line and nothing written into a watched file can drive a
// terminal: "\\" for a backslash, "\t" for a tab, "\r" for a carriage
// return, "\xHH" (two lower-case hex digits) for every other byte below
// 0x20 and for 0x7f, and "\xc2\xHH" for a C1 control (U+0080 to U+009F,
// in UTF-8 the bytes 0xc2 and 0x80 to 0x9f: CSI and OSC among them), both
// bytes escaped as one.  Every other byte, UTF-8 included, goes as it is.  A
// text whose escaped form would pass kLineTextMax bytes is cut before the
// byte that would pass it (never inside a UTF-8 sequence), and kLineTextCut
// follows: a backslash that no escape produces, so the mark cannot be
// mistaken for text.  The escaping can be undone (decodeLineText).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most bytes of escaped text a match line carries, before the cut
// mark: with a path and a string of the longest a request can hold, a
// match line stays within one atomic FIFO write.
inline constexpr size_t kLineTextMax = 2048;
// What follows a cut text.
inline constexpr std::string_view kLineTextCut = "\\[...]";
// The environment variable through which the overseer asks its watchers
// for line text: "1" shows it, anything else (or none) does not.
inline constexpr const char* kLineTextEnv = "VIGILOG_LINE_TEXT";

// Appends text escaped, and cut with its mark when too long.
void appendLineText(std::string& out, std::string_view text);

// The longest escape of one character (a C1 control's two \xHH).
inline constexpr size_t kEscapeMax = 8;

// The escape of the byte at text[i] (of the C1 control that begins there,
// both bytes) into buf, which holds kEscapeMax bytes: its length.  used is
// set to the bytes of text it stands for (1, or 2 for a C1 control).
size_t escapeLineTextAt(std::string_view text, size_t i, char* buf, size_t& used);

// Where text is cut so that text[at] is the first byte left out and no
// UTF-8 sequence is left unfinished: at, or the lead byte of the sequence
// that text[at] continues (at < text.size()).
size_t utf8CutAt(std::string_view text, size_t at);

// Undoes appendLineText on shown (what follows "] " in a match line): the
// original bytes into bytes, and whether the text was cut.  False when
// shown holds a backslash that is no escape of ours (bytes then holds
// what was decoded up to it).
bool decodeLineText(std::string_view shown, std::string& bytes, bool& cut);
