/*
 * Frames a command's code and arguments as bytes and makes relative paths absolute, working on
 * text alone without looking at the file system.
 */
#include "request.h"

bool encodeRequest(int code, const std::vector<std::string>& args, std::string& out,
                   std::string& err) {
  std::string r(1, static_cast<char>(static_cast<unsigned char>(code)));
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > MAX_ARG) {
      err = "o " + std::to_string(i + 1) + "º argumento tem " + std::to_string(a.size()) +
            " bytes; o máximo é " + std::to_string(MAX_ARG) + " (nada foi enviado)";
      return false;
    }
    // The cast keeps the low eight bits, so the count is true only while MAX_ARG is at most 255.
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
