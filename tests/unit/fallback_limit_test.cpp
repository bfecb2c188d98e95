// The fallback file's size limit as the overseer takes it and its watchers
// read it from their environment.
#include "fallback_limit.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The upper bound, 2^62, is inclusive and applies after the suffix is multiplied in: 4294967296G
// is 2^32 * 2^30 = 2^62 and passes, while one G more gives nullopt.
TEST(FallbackLimit, SizesInBytesWithABinarySuffix) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"65536", 65536},
      {"64K", 64 * 1024},
      {"64M", uint64_t{64} << 20},
      {"2G", uint64_t{2} << 30},
      {"4611686018427387904", uint64_t{1} << 62},
      {"4611686018427387905", std::nullopt},
      {"4294967296G", uint64_t{1} << 62},
      {"4294967297G", std::nullopt},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1k", std::nullopt},
      {"1MiB", std::nullopt},
      {"1.5M", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // Comparing optionals keeps a limit of 0 apart from a refused text, which is nullopt.
  for (const auto& c : cases) EXPECT_EQ(parseFallbackLimit(c.text), c.value) << c.text;
}

TEST(FallbackLimit, FromTheEnvironmentOrTheDefault) {
  // A value inherited from the caller's environment would otherwise decide the default case.
  unsetenv(kFallbackLimitEnv);
  EXPECT_EQ(fallbackLimitFromEnvironment(), kDefaultFallbackLimit);
  EXPECT_EQ(kDefaultFallbackLimit, uint64_t{64} << 20);
  setenv(kFallbackLimitEnv, "1M", 1);
  EXPECT_EQ(fallbackLimitFromEnvironment(), uint64_t{1} << 20);
  // Zero is a limit in its own right and does not select the default.
  setenv(kFallbackLimitEnv, "0", 1);
  EXPECT_EQ(fallbackLimitFromEnvironment(), 0u);
  // Text that does not parse gives the default, 67108864 bytes.
  setenv(kFallbackLimitEnv, "big", 1);
  EXPECT_EQ(fallbackLimitFromEnvironment(), kDefaultFallbackLimit);
  unsetenv(kFallbackLimitEnv);
}

}  // namespace
