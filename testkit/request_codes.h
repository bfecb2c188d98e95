// The request codes as a peer sends them on the request FIFO, stated here
// apart from the system's own constants (as answers.h states the answers),
// so that a changed code fails the tests.
#pragma once

namespace codes {

enum Code {
  ADD_FILE,
  REMOVE_FILE,
  ADD_STRING,
  REMOVE_STRING,
  RECENT_REPORT,
  STATUS,
  SHUTDOWN,
  // A flags field (1: -i, 2: -r), then path and text.
  ADD_PATTERN,
  REMOVE_PATTERN,
  PATTERN_REPORT
};
// The awaited file and the glob requests.
enum GlobCode { ADD_FILE_WAIT = 10, ADD_GLOB = 11, REMOVE_GLOB = 12 };

}  // namespace codes
