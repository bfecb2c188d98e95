// The printer's ways of showing the watchers' lines: as they came, with
// the local time of arrival in front, or as JSON Lines for programs.
//
// JSON Lines: one object per line of output, each with "time" (the local
// time of arrival, ISO 8601 with milliseconds and the UTC offset) and
// "type":
//   "match"        a match line: "path", "line" (its number), "string"
//                  (the text as given), "regex" and "ignore_case" (true
//                  for a pattern shown /TEXT/, /TEXT/i or "TEXT"i, whose
//                  TEXT is the "string"; false and false for a literal),
//                  and "text" (the line's bytes) when the line carries it,
//                  with "cut": true when the watcher cut it;
//   "report-line"  a line listed by a report block, fields as "match",
//                  the path and string being those of the block's header;
//   "report"       the end of a report block: "path", "string" (the
//                  requested text), "regex", "ignore_case" (as in "match")
//                  and "lines", how many it listed;
//   "text"         any other line, whole, in "text".
// Strings are UTF-8: a byte that is not part of valid UTF-8 becomes
// U+FFFD.  The empty lines that frame a report block make no record.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "highlight.h"

// The printer's command line: printer [--time] [--json] [-n N].
struct sPrinterOptions {
  bool time = false;  // --time: each line after its time of arrival
  bool json = false;  // --json: JSON Lines
  long backlog = 0;   // -n N: the last N lines of the fallback file first
  bool raw = false;   // --raw: the report blocks' texts as the watchers wrote them
};

// Reads the options into o; false with a message in error when they are
// wrong.
bool parsePrinterOptions(int argc, const char* const* argv, sPrinterOptions& o, std::string& error);

// Whether to colour: at a terminal, with NO_COLOR unset or empty, and
// TERM other than "dumb" (either may be null: unset).
bool colourWanted(bool terminal, const char* noColor, const char* term);

// t as local time, "2026-12-24T22:10:03.042+00:00".
std::string isoLocalTime(const timespec& t);

// s as a JSON string, quotes included.
std::string jsonString(std::string_view s);

// A "match" record's fields, as a program acting on it takes them: the
// path, line number and string as the match line has them, and the
// line's text as its bytes (escaping undone).
struct sMatchRecord {
  std::string path;
  std::string line;  // the number's digits
  std::string string;
  bool hasText = false;
  std::string text;  // the line's bytes, when hasText
  bool cut = false;  // the watcher cut the text
  std::string json;  // the record as --json writes it, with its line feed
};

// Turns the watchers' lines into JSON records, following report blocks
// from their header to their end.
class JsonRecords {
 public:
  // From now on every "match" record taken (not "report-line") is also
  // appended to *out, field by field; null: none is.
  void collectMatches(std::vector<sMatchRecord>* out) { matches_ = out; }
  // The records (each with its line feed) that line, arrived at time,
  // completes; a line of a report header may complete none yet.
  std::string take(const std::string& line, const std::string& time);
  // The records of lines held back (an unfinished header), at the end.
  std::string finish(const std::string& time);

 private:
  enum class State {
    Idle,    // between blocks
    Opened,  // an empty line that may open a block
    String,  // in the header's string line(s)
    Path,    // the header's path line read; its empty line comes next
    Lines,   // in the block's listed lines
    Ending,  // the first empty line after them
  };
  std::string match(const std::string& line, const sMatchLine& m, const char* type,
                    const std::string& time) const;
  std::string text(const std::string& line, const std::string& time) const;
  // The listed line's parts when line is one of the block's.
  bool blockLine(const std::string& line, sMatchLine& m) const;
  std::string giveUp(const std::string& time);  // held lines back as "text" records
  // The held lines as "text" records, then line taken anew.
  std::string again(const std::string& line, const std::string& time);
  std::string reportEnd(const std::string& time);  // the block's closing record

  State state_ = State::Idle;
  std::vector<std::string> held_;  // the header's lines read so far
  std::string string_;             // the block's requested text
  std::string path_;               // the block's path
  long lines_ = 0;                 // lines the block listed so far

  std::vector<sMatchRecord>* matches_ = nullptr;  // collectMatches
};
