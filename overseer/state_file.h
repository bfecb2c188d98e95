// The overseer's state file: the watch registry as it is kept across
// restarts (overseer --state DIR), in the file "state" of DIR.
//
// A text of records, one a line, each text given by its length and then
// its bytes on a line of their own, so that any byte may be in it:
//
//   vigilog-state 1                 the format's version, first
//   file path 15                    a watched file: its kind, then its length
//   /var/log/app.log
//   string literal - 4              one of its strings: kind, flags, length
//   erro
//   string regex i 9                a pattern: an expression, with -i
//   disco 9.%
//   end 1                           the count of files: the file is whole
//
// Every file and string carries a kind: a file is a "path" (add-file), an
// "awaited" one (add-file --wait) or a "glob" (add-glob, its pattern); a
// string is a "literal" or a "regex", with the flags "-" or "i" (-i).  A
// reader refuses a kind it does not know as it refuses a corrupt file.
// The files come in the registry's order, newest first (the awaited ones
// among them), then the globs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr int kStateVersion = 1;

struct SavedString {
  std::string kind = "literal";
  std::string flags = "-";
  std::string text;
  bool operator==(const SavedString&) const = default;
};

struct SavedWatch {
  std::string kind = "path";
  std::string path;
  std::vector<SavedString> strings;
  bool operator==(const SavedWatch&) const = default;
};

std::string formatState(const std::vector<SavedWatch>& watches);

// Why a state file was refused.
enum class StateFault { None, Corrupt, Truncated, Newer };

// The watches of a state file's text, or, in fault, why it is refused.
std::vector<SavedWatch> parseState(std::string_view text, StateFault& fault);

// How a refusal is said ("corrompido", ...).
const char* stateFaultText(StateFault f);
