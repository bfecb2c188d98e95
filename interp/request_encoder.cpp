/*
 * Turns a command's words into the bytes of one request and puts its paths into a single absolute
 * form. canonicalPath builds on absolutePath and then asks the file system; the other functions
 * work on the text alone.
 */
#include "request_encoder.h"

#include <cstdlib>

#include "i18n.h"

bool encodeRequest(int code, const std::vector<std::string>& args, std::string& out,
                   std::string& err) {
  std::string r(1, static_cast<char>(static_cast<unsigned char>(code)));
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > MAX_ARG) {
      err = strprintf(tr("o %zuº argumento tem %zu bytes; o máximo é %zu (nada foi enviado)"),
                      i + 1, a.size(), MAX_ARG);
      return false;
    }
    // The MAX_ARG check above bounds what this one byte must hold: "abc" goes out as 3, a, b, c.
    r += static_cast<char>(static_cast<unsigned char>(a.size()));
    r += a;
  }
  out = r;
  return true;
}

std::string absolutePath(const std::string& cwd, const std::string& path) {
  if (path.empty() || path[0] == '/' || cwd.empty()) return path;
  if (cwd.back() == '/') return cwd + path;
  return cwd + "/" + path;
}

std::string canonicalPath(const std::string& cwd, const std::string& path) {
  std::string abs = absolutePath(cwd, path);
  if (abs.empty() || abs[0] != '/') return abs;
  size_t end = abs.find_last_not_of('/');
  if (end == std::string::npos) return abs;  // only slashes: the root
  std::string trailing = abs.substr(end + 1);
  std::string body = abs.substr(0, end + 1);
  size_t slash = body.rfind('/');
  std::string dir = slash == 0 ? "/" : body.substr(0, slash);
  std::string last = body.substr(slash + 1);
  // Such a last component names a directory, so it is resolved whole. Otherwise, with cwd /home/u,
  // "a/../b" splits into /home/u/a/.. and b and gives /home/u/b, when a is a plain directory.
  if (last == "." || last == "..") {
    dir = body;
    last.clear();
  }
  char* real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return abs;
  std::string r = real;
  std::free(real);
  if (!last.empty()) r += (r == "/" ? "" : "/") + last;
  return r + trailing;
}

bool hasDotDot(const std::string& path) {
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    // Whole components are compared, so "a..b" passes.
    if (path.compare(at, slash - at, "..") == 0 && slash - at == 2) return true;
    at = slash + 1;
  }
  return false;
}
