#pragma once

#include <cstddef>
#include <string>

namespace korvela::test {

// `size` bytes of noise that no compressor or text parser makes sense of.
// The same seed always gives the same bytes, so a failing test can be run
// again with exactly the content that failed.
std::string RandomBytes(std::size_t size, unsigned seed);

}  // namespace korvela::test
