// Benchmark (not a test): the matcher's search speed on lines like the
// system benchmark's (100 bytes of lower-case words and digits, 1% of them
// holding one of K strings of 8 to 16 bytes with an upper-case letter), in
// memory, for the matcher this build has and, as a reference, one memmem
// per string over the same text.
//
//   build/daemon_matcher_bench [megabytes]
#include <string.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "matcher.h"
#include "walk.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string word(std::mt19937& rng, size_t len, bool upper) {
  std::string w;
  for (size_t i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
  if (upper) w[rng() % len] = static_cast<char>('A' + rng() % 26);
  return w;
}

// Lines of the text until it holds about mb megabytes.
std::string makeText(std::mt19937& rng, const std::vector<std::string>& strings, size_t mb) {
  std::string text;
  while (text.size() < mb << 20) {
    std::string line;
    while (line.size() < 90) line += word(rng, 2 + rng() % 8, false) + (rng() % 4 ? " " : "7 ");
    if (rng() % 100 == 0) line.insert(rng() % line.size(), strings[rng() % strings.size()]);
    line.resize(99);
    text += line + '\n';
  }
  return text;
}

// The same walk with one memmem per string over the rest of the text.
size_t walkMemmem(const std::vector<std::string>& strings, std::string_view text) {
  size_t found = 0;
  for (size_t at = 0; at < text.size();) {
    const char* first = nullptr;
    for (const std::string& s : strings) {
      size_t span =
          (first != nullptr ? static_cast<size_t>(first - text.data()) + s.size() : text.size()) -
          at;
      auto* p = static_cast<const char*>(memmem(text.data() + at, span, s.data(), s.size()));
      if (p != nullptr && (first == nullptr || p < first)) first = p;
    }
    if (first == nullptr) break;
    ++found;
    size_t lf = text.find('\n', static_cast<size_t>(first - text.data()));
    at = lf + 1;
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  std::printf("| K | matcher GB/s | memmem per string GB/s | lines found |\n|---|---|---|---|\n");
  for (size_t k : {1, 2, 10, 100, 1000}) {
    std::mt19937 rng(static_cast<unsigned>(k));
    std::vector<std::string> strings;
    while (strings.size() < k) strings.push_back(word(rng, 8 + rng() % 9, true));
    std::string text = makeText(rng, strings, mb);
    Matcher m(strings);
    double gb = static_cast<double>(text.size()) / 1e9;
    auto t0 = std::chrono::steady_clock::now();
    size_t found = walk(m, text);
    double tm = since(t0);
    std::string ref = "-";
    if (k <= 100) {
      t0 = std::chrono::steady_clock::now();
      size_t again = walkMemmem(strings, text);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", gb / since(t0));
      ref = again == found ? buf : "DIFFERS";
    }
    std::printf("| %zu | %.2f | %s | %zu |\n", k, gb / tm, ref.c_str(), found);
  }
  return 0;
}
