/*
 * Reads the files of a process under /proc and turns their text into values. Every function takes
 * a fresh look and keeps nothing between calls, so two calls may see different moments of the same
 * process. A process that is gone reads as empty text or a directory that does not open, from
 * which the empty, 0, -1 or false results follow.
 */
#include "process_view.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "system.h"

namespace testsys {

static std::string proc(pid_t pid, const std::string& what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

std::vector<std::string> argvOf(pid_t pid) {
  std::vector<std::string> out;
  std::string all = slurp(proc(pid, "cmdline"));
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    // Each argument ends in a NUL, so an empty argument is kept as an empty string; text without a
    // last NUL still yields its final piece.
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(slurp(proc(pid, "task/" + std::to_string(pid) + "/children")));
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

std::map<int, std::string> descriptorsOf(pid_t pid) {
  std::map<int, std::string> out;
  std::string dir = proc(pid, "fd");
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[4096];
    ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof link);
    // readlinkat adds no terminator, so the length comes from n. A descriptor closed since readdir
    // gives -1 and is left out.
    if (n > 0) out[std::atoi(e->d_name)] = std::string(link, static_cast<size_t>(n));
  }
  closedir(d);
  return out;
}

bool holds(pid_t pid, const std::string& path) {
  for (const auto& [fd, target] : descriptorsOf(pid))
    if (target == path) return true;
  return false;
}

char stateOf(pid_t pid) {
  // "pid (comm) S ...": the name may hold anything, the state follows its
  // last parenthesis.
  std::string stat = slurp(proc(pid, "stat"));
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

long cpuTicks(pid_t pid) {
  // After the state: ppid pgrp session tty_nr tpgid flags minflt cminflt
  // majflt cmajflt, then utime and stime.
  std::string stat = slurp(proc(pid, "stat"));
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  // The stream starts at the state itself, so eleven reads skip it and the ten fields after it.
  for (int i = 0; i < 11; ++i) in >> field;
  long utime = 0, stime = 0;
  in >> utime >> stime;
  return in ? utime + stime : -1;
}

bool pending(pid_t pid, std::initializer_list<int> sigs) {
  uint64_t mask = 0;
  // Signal s is bit s - 1 in the kernel's hexadecimal masks: SIGTERM, 15, is 0x4000.
  for (int s : sigs) mask |= uint64_t{1} << (s - 1);
  std::istringstream in(slurp(proc(pid, "status")));
  std::string line;
  uint64_t seen = 0;
  // Signals sent to the process (ShdPnd) and to one of its threads (SigPnd).
  while (std::getline(in, line))
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:"))
      seen |= std::strtoull(line.c_str() + 7, nullptr, 16);
  return (seen & mask) != 0;
}

}  // namespace testsys
