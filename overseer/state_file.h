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
//   end 1                           the count of files: the file is whole
//
// Every file and string carries a kind (today "path", and "literal" with
// the flags "-"), so that other kinds of both can come in the same
// version; a reader refuses a kind it does not know as it refuses a
// corrupt file.  The files come in the registry's order, newest first.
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
