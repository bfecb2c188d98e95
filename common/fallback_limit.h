// The size at which the fallback file (FILE_PRINTER) is set aside: it is
// renamed to NAME.1 (one generation kept, the one before removed) and a new
// file begun, so that output written while no interpreter is connected
// cannot fill the disk.  Nothing is truncated: every line lies whole in
// one of the two files.  The overseer takes it as --fallback-limit and
// hands it to its watchers through their environment, as they inherit it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr const char* kFallbackLimitEnv = "VIGILOG_FALLBACK_LIMIT";
inline constexpr uint64_t kDefaultFallbackLimit = uint64_t{64} << 20;  // 64 MiB
// The generation set aside: the fallback file's path and this suffix.
inline constexpr const char* kFallbackOldSuffix = ".1";

// A size in bytes: decimal digits, optionally followed by K, M or G (times
// 1024, 1024^2, 1024^3).  0 means no limit.  Nothing else is taken: no
// sign, no space, nothing past 2^62.
std::optional<uint64_t> parseFallbackLimit(std::string_view text);

// The limit the environment asks for; kDefaultFallbackLimit when it asks
// for none or for one that parseFallbackLimit does not take.
uint64_t fallbackLimitFromEnvironment();
