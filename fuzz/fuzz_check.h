// What the fuzz targets share: a check that ends the run with the failed
// condition (libFuzzer then keeps the input), and a small random source
// seeded from the input itself, so that every run of an input repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Marks the targets' own reference code, which the fuzzer need not explore:
// left out of coverage instrumentation, so that its loops cost no trace calls.
#if defined(__clang__)
#define FUZZ_REFERENCE __attribute__((no_sanitize("coverage"), noinline))
#else
#define FUZZ_REFERENCE
#endif

// xorshift64*, seeded with the FNV-1a hash of the input.
class Rng {
 public:
  Rng(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ULL;
    state_ = h != 0 ? h : 1;
  }
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ULL;
  }
  // Uniform enough in 0 .. n-1; n > 0.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }

 private:
  uint64_t state_;  // never 0
};
