// SipHash-1-3 with both keys zero, over one 64-bit word taken as its eight little-endian bytes.
#pragma once

#include <cstdint>

namespace desktop::runtime {

std::uint64_t siphash13(std::uint64_t word);

}  // namespace desktop::runtime
