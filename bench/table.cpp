/*
 * Collects a title, header, rows and notes and turns them into a Markdown-style text table whose
 * columns line up in a terminal. Rendering takes two passes: the first finds each column's widest
 * cell, the second pads to it.
 */
#include "table.h"

#include <algorithm>
#include <cstdio>

namespace {

// Display width: UTF-8 continuation bytes take no column.
size_t width(const std::string& s) {
  size_t w = 0;
  // "µs" is three bytes but counts as 2, since the second byte of µ is skipped.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++w;
  return w;
}

}  // namespace

std::string Table::render() const {
  std::vector<size_t> w(header_.size(), 0);
  auto widen = [&](const std::vector<std::string>& r) {
    if (w.size() < r.size()) w.resize(r.size(), 0);
    for (size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], width(r[i]));
  };
  widen(header_);
  for (const auto& r : rows_) widen(r);
  std::string out = "## " + title_ + "\n\n";
  auto line = [&](const std::vector<std::string>& r) {
    std::string l = "|";
    for (size_t i = 0; i < w.size(); ++i) {
      std::string c = i < r.size() ? r[i] : "";
      // The first pass measured this same cell, so the subtraction cannot go below zero and wrap.
      l += " " + c + std::string(w[i] - width(c), ' ') + " |";
    }
    out += l + "\n";
  };
  if (!rows_.empty()) {
    line(header_);
    std::string sep = "|";
    for (size_t x : w) sep += std::string(x + 2, '-') + "|";
    out += sep + "\n";
    for (const auto& r : rows_) line(r);
    out += "\n";
  }
  for (const auto& n : notes_) out += n + "\n";
  if (!notes_.empty()) out += "\n";
  return out;
}

std::string fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string withUnit(double v, int decimals, const char* unit) {
  return fixed(v, decimals) + " " + unit;
}

std::string ratio(double ours, double theirs) {
  // Written as a negation so that NaN gives "-" too.
  if (!(theirs > 0)) return "-";
  return fixed(ours / theirs, 2) + "x";
}
