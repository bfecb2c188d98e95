// The options every program of ours answers, the same way everywhere:
// --help (or -h) prints the usage on standard output and exits 0, --version
// prints the program's name and the system's version and exits 0, and any
// other option prints the usage on standard error and exits 2.
//
// Header-only, so that the standalone demonstration shares it without
// sharing any of the system's code.
#pragma once

#include <cstdio>
#include <cstring>

#ifndef VIGILOG_VERSION
#define VIGILOG_VERSION "0"
#endif

namespace cli {

inline constexpr int kExitUsage = 2;

// The clients show these texts in the user's language: they set this to
// their translation (i18n.h); unset, the texts go as they are.
inline const char* (*translate)(const char*) = nullptr;
inline const char* text(const char* t) { return translate != nullptr ? translate(t) : t; }

// The status a program exits with after the option arg, or -1 when arg is
// not --help, -h or --version (not handled here).
inline int helpOrVersion(const char* arg, const char* name, const char* usage) {
  if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
    std::fputs(text(usage), stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
  }
  if (std::strcmp(arg, "--version") == 0) {
    std::printf("%s (vigilog) %s\n", name, VIGILOG_VERSION);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
  }
  return -1;
}

// Refuses arg, an option the program does not know; returns the status.
inline int unknownOption(const char* arg, const char* name, const char* usage) {
  std::fprintf(stderr, text("%s: opção desconhecida \"%s\"\n"), name, arg);
  std::fputs(text(usage), stderr);
  return kExitUsage;
}

// For a program that takes no arguments: the status to exit with when it
// was given some (help, version, or a refusal), or -1 to go on.
inline int noArguments(int argc, char** argv, const char* name, const char* usage) {
  if (argc < 2) return -1;
  int st = helpOrVersion(argv[1], name, usage);
  if (st >= 0 && argc == 2) return st;
  if (argv[1][0] == '-' && st < 0) return unknownOption(argv[1], name, usage);
  std::fprintf(stderr, text("%s: não aceita argumentos\n"), name);
  std::fputs(text(usage), stderr);
  return kExitUsage;
}

}  // namespace cli
