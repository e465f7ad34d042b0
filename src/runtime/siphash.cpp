/*
 * Mixes the word into four lanes with one round, does the same with a length block, and runs three
 * closing rounds before folding the lanes together.
 */
#include "runtime/siphash.h"

namespace desktop::runtime {

std::uint64_t siphash13(std::uint64_t word) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  // The lane order matters: v3 before the round, v0 after it.
  v3 ^= word, round(), v0 ^= word;
  const std::uint64_t last = std::uint64_t{8} << 56;  // length 8, no tail bytes
  v3 ^= last, round(), v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace desktop::runtime
