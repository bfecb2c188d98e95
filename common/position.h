// A watcher's position, kept in the overseer's state directory across
// restarts (the overseer started with --state): for each file it reads,
// the file's identity and the place of its first line not yet delivered.
//
// The position file names its format version first.  It holds one record
// per file being read, oldest first; the last one is the file the path
// named.  A record's offset is the start of the first line whose match
// lines have not all been delivered (written to the printer FIFO or the
// fallback file), and its line count the lines before it: on a resume,
// scanning starts there, numbering as it would have gone on.
//
// The identity tells the same file from another: device, inode, and the
// fingerprint of the file's first bytes (at most kIdentityBytes), which
// tells a reused inode from the file that had it.
//
// The overseer hands a watcher that remembers its watch sheet: the name
// of its position file, where its output starts (the fallback file while
// no interpreter is connected), and the strings it watches, which it holds before
// it reads a byte, so that no line of a resume is scanned without them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kPositionVersion = 1;
inline constexpr size_t kIdentityBytes = 4096;

struct SavedPosition {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t headBytes = 0;  // bytes the fingerprint covers (the file's first ones)
  uint64_t head = 0;       // their fingerprint
  int64_t offset = 0;      // start of the first line not yet delivered
  int64_t lines = 0;       // complete lines before it
  bool operator==(const SavedPosition&) const = default;
};

std::string formatPositions(const std::vector<SavedPosition>& files);
// The records of a position file; nullopt when it is not one of ours
// whole (corrupt, cut short, of another version).
std::optional<std::vector<SavedPosition>> parsePositions(std::string_view text);

// What the overseer hands a watcher that remembers.
struct WatchSheet {
  std::string positionFile;  // its name in the state directory
  bool toFile = false;       // no interpreter is connected: output starts in the fallback file
  std::vector<std::string> strings;
};
std::string formatSheet(const WatchSheet& sheet);
std::optional<WatchSheet> parseSheet(std::string_view text);

// The environment variables that carry the two inherited descriptors: the
// state directory, and the watch sheet (a memory file read from its start).
inline constexpr const char* kStateFdEnv = "VIGILOG_STATE_FD";
inline constexpr const char* kSheetFdEnv = "VIGILOG_SHEET_FD";

// The name of the position file of a watched path in the state directory.
std::string positionFileOf(std::string_view path);

// The fingerprint of the first min(size, kIdentityBytes) bytes of the open
// file fd; false when they cannot be read.
bool headOf(int fd, int64_t size, uint64_t& bytes, uint64_t& head);
// Whether the open file fd (of that size) is the file of saved: identity,
// and a size of at least the saved offset.
bool sameFile(int fd, dev_t dev, ino_t ino, int64_t size, const SavedPosition& saved);
