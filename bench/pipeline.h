// What a user would run instead of the system:
//   tail -n0 -F FILE | grep -F --line-buffered -e S1 -e S2 ...
// in a process group of its own, its output read through a pipe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class Pipeline {
 public:
  ~Pipeline() { stop(); }
  bool start(const std::string& file, const std::vector<std::string>& strings);
  // One tail of all the files into one grep.
  bool start(const std::vector<std::string>& files, const std::vector<std::string>& strings);
  int out() const { return out_; }  // grep's standard output, read end (non-blocking)
  pid_t tail() const { return tail_; }
  pid_t grep() const { return grep_; }
  void stop();

 private:
  pid_t tail_ = -1;
  pid_t grep_ = -1;
  int out_ = -1;
};

// Runs argv (a program found on PATH) with standard output to outPath
// ("" for /dev/null) and waits; its exit status, -1 when it could not run.
int runProgram(const std::vector<std::string>& argv, const std::string& outPath = "");
// Spawns argv (found on PATH) with descriptors in and out as its standard
// input and output (-1: /dev/null), standard error to /dev/null, into
// process group pgid (0: a group of its own); -1 when it could not.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, pid_t pgid);
