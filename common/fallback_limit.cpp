/*
 * Turns a size's text into bytes, refusing with an empty optional, which the environment lookup
 * replaces by the default.
 */
#include "fallback_limit.h"

#include <cstdlib>

std::optional<uint64_t> parseFallbackLimit(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned shift = 0;
  switch (text.back()) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    default:
      break;
  }
  if (shift != 0) text.remove_suffix(1);
  // A lone suffix is empty by now; 19 digits stay below 10^19, so v cannot wrap.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  constexpr uint64_t kMax = uint64_t{1} << 62;
  // Checked before shifting, so no bits are lost: with G, v may reach 2^32.
  if (v > (kMax >> shift)) return std::nullopt;
  return v << shift;
}

uint64_t fallbackLimitFromEnvironment() {
  const char* v = std::getenv(kFallbackLimitEnv);
  if (v == nullptr || *v == '\0') return kDefaultFallbackLimit;
  return parseFallbackLimit(v).value_or(kDefaultFallbackLimit);
}
