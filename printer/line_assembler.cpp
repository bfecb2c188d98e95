#include "line_assembler.h"

#include <algorithm>
#include <cstring>

#include "line_text.h"

namespace {

// Adds [from, to), a piece of the unfinished line, as far as the cap lets.
void keep(sLineAssembler& a, const char* from, const char* to) {
  if (a.cut) return;
  if (a.cap == 0) {
    a.partial.append(from, to);
    return;
  }
  // One byte past the cap tells a cut, and where it may fall.
  size_t room = a.cap + 1 - a.partial.size();
  a.partial.append(from, std::min(room, static_cast<size_t>(to - from)));
  if (a.partial.size() <= a.cap) return;
  a.partial.resize(utf8CutAt(a.partial, a.cap));
  a.cut = true;
}

void finish(sLineAssembler& a, std::vector<std::string>& lines) {
  if (a.cut) a.partial.append(kLineTextCut);
  lines.push_back(std::move(a.partial));
  a.partial.clear();
  a.cut = false;
}

}  // namespace

void feedLines(sLineAssembler& a, const char* data, size_t n, std::vector<std::string>& lines) {
  const char* end = data + n;
  while (data < end) {
    const char* nl =
        static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    keep(a, data, nl == nullptr ? end : nl);
    if (nl == nullptr) return;
    finish(a, lines);
    data = nl + 1;
  }
}

bool takePartial(sLineAssembler& a, std::vector<std::string>& lines) {
  if (a.partial.empty()) return false;
  finish(a, lines);
  return true;
}
