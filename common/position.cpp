/*
 * Turns saved positions and watch sheets into text and back, and tells whether an open file is the
 * one a record describes. Each parser returns nullopt at the first thing that does not fit, so a
 * caller gets no partial result. headOf computes the fingerprint that a record stores, and
 * sameFile computes it again over the recorded length to compare.
 */
#include "position.h"

#include <unistd.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "saved_file.h"
#include "saved_text.h"

namespace {

using Cursor = SavedTextCursor;

// The next word of words as a number.
template <typename T>
bool number(std::string_view& words, T& out, int base = 10) {
  // Takes the word off the front of words, so successive calls read successive fields and their
  // order must be that of the format.
  return wholeNumber(takeWord(words), out, base);
}

}  // namespace

std::string formatPositions(const std::vector<SavedPosition>& files) {
  std::string s = "vigilog-position " + std::to_string(kPositionVersion) + "\n";
  // A record needs at most 127 bytes: five numbers of up to 20 characters, 16 hex digits, "file ",
  // five spaces and the line feed.
  char buf[160];
  for (const SavedPosition& f : files) {
    std::snprintf(buf, sizeof buf,
                  "file %" PRIu64 " %" PRIu64 " %" PRIu64 " %016" PRIx64 " %" PRId64 " %" PRId64
                  "\n",
                  f.dev, f.ino, f.headBytes, f.head, f.offset, f.lines);
    s += buf;
  }
  s += "end " + std::to_string(files.size()) + "\n";
  return s;
}

std::optional<std::vector<SavedPosition>> parsePositions(std::string_view text) {
  Cursor c(text);
  std::string_view l;
  if (!c.line(l) || l != "vigilog-position " + std::to_string(kPositionVersion))
    return std::nullopt;
  std::vector<SavedPosition> files;
  for (;;) {
    if (!c.line(l)) return std::nullopt;
    if (l.substr(0, 4) == "end ") {
      l.remove_prefix(4);
      size_t n = 0;
      // The count shows up missing records, and nothing may follow the end line.
      if (!number(l, n) || n != files.size() || !c.done()) return std::nullopt;
      return files;
    }
    if (l.substr(0, 5) != "file ") return std::nullopt;
    l.remove_prefix(5);
    SavedPosition f;
    if (!number(l, f.dev) || !number(l, f.ino) || !number(l, f.headBytes) ||
        !number(l, f.head, 16) || !number(l, f.offset) || !number(l, f.lines) || !l.empty() ||
        f.offset < 0 || f.lines < 0 || f.headBytes > kIdentityBytes)
      return std::nullopt;
    files.push_back(f);
  }
}

// Each text follows its own length, "ab" as "2", a line feed and "ab", so a string may itself hold
// line feeds.
std::string formatSheet(const WatchSheet& sheet) {
  std::string s = std::string("vigilog-watch 1\n") + (sheet.toFile ? "file\n" : "pipe\n") +
                  std::to_string(sheet.positionFile.size()) + "\n" + sheet.positionFile + "\n";
  for (const std::string& t : sheet.strings) s += std::to_string(t.size()) + "\n" + t + "\n";
  return s;
}

std::optional<WatchSheet> parseSheet(std::string_view text) {
  Cursor c(text);
  std::string_view l;
  if (!c.line(l) || l != "vigilog-watch 1") return std::nullopt;
  WatchSheet sheet;
  if (!c.line(l) || (l != "file" && l != "pipe")) return std::nullopt;
  sheet.toFile = l == "file";
  bool first = true;
  while (!c.done()) {
    size_t n = 0;
    if (!c.line(l) || !number(l, n)) return std::nullopt;
    std::string t;
    if (!c.bytes(n, t)) return std::nullopt;
    if (first)
      sheet.positionFile = std::move(t);
    else
      sheet.strings.push_back(std::move(t));
    first = false;
  }
  // The first text is the position file's name, so a sheet without texts is refused, as is a name
  // with a slash, which would lead out of the state directory's own entries.
  if (first || sheet.positionFile.empty() || sheet.positionFile.find('/') != std::string::npos)
    return std::nullopt;
  return sheet;
}

std::string positionFileOf(std::string_view path) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "pos-%016" PRIx64, fingerprint(path.data(), path.size()));
  return buf;
}

bool headOf(int fd, int64_t size, uint64_t& bytes, uint64_t& head) {
  char buf[kIdentityBytes];
  size_t want =
      size < static_cast<int64_t>(kIdentityBytes) ? static_cast<size_t>(size) : kIdentityBytes;
  size_t got = 0;
  // pread may return less than asked and does not move the descriptor's offset. An end of file
  // before want bytes, as when the file has shrunk, counts as failure.
  while (got < want) {
    ssize_t n = pread(fd, buf + got, want - got, static_cast<off_t>(got));
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  bytes = want;
  head = fingerprint(buf, want);
  return true;
}

// The fingerprint covers the recorded length, not the present size: a file saved at 100 bytes and
// since grown to 5000 is compared on its first 100. A file now shorter than the saved offset is
// refused before anything is read.
bool sameFile(int fd, dev_t dev, ino_t ino, int64_t size, const SavedPosition& saved) {
  if (dev != saved.dev || ino != saved.ino || size < saved.offset ||
      size < static_cast<int64_t>(saved.headBytes))
    return false;
  uint64_t bytes = 0, head = 0;
  return headOf(fd, static_cast<int64_t>(saved.headBytes), bytes, head) &&
         bytes == saved.headBytes && head == saved.head;
}
