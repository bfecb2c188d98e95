/*
 * Keeps the shared paths in reassignable pointers that start at /tmp and can all be moved to one
 * directory. pathsFromEnvironment reads the variable and hands its value to usePathsIn, which
 * opens the directory before it changes a pointer, so a refused directory leaves them as they
 * were. Code that copied a pointer earlier keeps the old path.
 */
#include "paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixed_path.h"

constinit const char* PIPE_FROM_INT = "/tmp/mon_pipe_from_interp";
constinit const char* PIPE_TO_INT = "/tmp/mon_pipe_to_interp";
constinit const char* PIPE_STATUS = "/tmp/mon_status";
constinit const char* PIPE_STRING = "/tmp/mon_string";
constinit const char* PIPE_PRINTER = "/tmp/mon_pipe_printer";
constinit const char* FILE_PRINTER = "/tmp/mon_file_printer";
constinit const char* OVERSEER_LOCK = "/tmp/mon_overseer.lock";
constinit const char* INTERP_LOCK = "/tmp/mon_interp.lock";
constinit const char* INTERP_SOCKET = "/tmp/mon_interp.sock";

namespace {

// Each fixed path and its name in the directory.
struct sFixedPath {
  const char** path;
  const char* name;
};

// A path without a row here would stay in /tmp when the others move.
const sFixedPath kFixedPaths[] = {
    {&PIPE_FROM_INT, "mon_pipe_from_interp"},
    {&PIPE_TO_INT, "mon_pipe_to_interp"},
    {&PIPE_STATUS, "mon_status"},
    {&PIPE_STRING, "mon_string"},
    {&PIPE_PRINTER, "mon_pipe_printer"},
    {&FILE_PRINTER, "mon_file_printer"},
    {&OVERSEER_LOCK, "mon_overseer.lock"},
    {&INTERP_LOCK, "mon_interp.lock"},
    {&INTERP_SOCKET, "mon_interp.sock"},
};
constexpr size_t kCount = sizeof kFixedPaths / sizeof kFixedPaths[0];

// The pointers aim into these strings, so they must outlive each use and stay unmodified.
std::string inDir[kCount];  // the paths in the instance directory, once chosen

}  // namespace

int usePathsIn(const char* dir) {
  int fd = openInstanceDir(dir);
  if (fd == -1) return -1;
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // "/srv/x//" becomes "/srv/x/", while "/" stays as it is and gains no second slash.
  if (base != "/") base += '/';
  anchorFixedPaths(fd, base.c_str());
  for (size_t i = 0; i < kCount; ++i) {
    inDir[i] = base + kFixedPaths[i].name;
    *kFixedPaths[i].path = inDir[i].c_str();
  }
  return 0;
}

bool pathsFromEnvironment(const char* program) {
  const char* dir = std::getenv(kInstanceDirEnv);
  if (dir == nullptr || dir[0] == '\0') return true;
  if (usePathsIn(dir) == 0) return true;
  std::string label = std::string(program) + ": " + kInstanceDirEnv + " " + dir;
  perrorFixed(label.c_str());
  return false;
}
