/*
 * Captures errno as readable text at the failure and later prints it, returning the exit status.
 */
#include "fatal.h"

#include <cerrno>
#include <cstdio>

#include "fixed_path.h"

int Fatal::report() const {
  if (what()[0] != '\0') std::fprintf(stderr, "%s\n", what());
  return status_;
}

Fatal fatalError(int status, const std::string& label) {
  return Fatal(status, label + ": " + fixedPathStrerror(errno));
}
