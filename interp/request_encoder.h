// The request framing the overseer reads on PIPE_FROM_INT: one code byte,
// then, for each argument, one length byte and that many bytes (the codes:
// protocol.h).
#pragma once

#include <string>
#include <vector>

#include "protocol.h"

// Builds the request for code with args into out.  Refuses (false, with a
// message in the user's language in err, out untouched) an argument longer
// than MAX_ARG bytes, so that nothing is sent for it.
bool encodeRequest(int code, const std::vector<std::string>& args, std::string& out,
                   std::string& err);

// The path as the overseer must see it: a relative path is taken against
// the interpreter's working directory cwd (the overseer resolves against
// its own, which is not the user's); an absolute or empty path is unchanged.
std::string absolutePath(const std::string& cwd, const std::string& path);

// The absolute path made canonical, so that one file is one watched path
// however it is written: its directory part resolved (realpath: ".", ".."
// and symbolic links of the directories), its last component kept as
// typed (a file already deleted can still be named, and a link to a file
// stays the link).  A path whose directory cannot be resolved is left
// absolute; a last component "." or ".." is resolved with the rest;
// trailing slashes stay.
std::string canonicalPath(const std::string& cwd, const std::string& path);

// Whether one of the path's components is "..".
bool hasDotDot(const std::string& path);
