// The bytes a benchmark stream carries: a sequence that never repeats within a
// stream and differs from one stream to the next, so a lost, doubled, reordered or
// crossed piece shows in the comparison, wherever the reads happen to cut it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace banco {

// Fills `n` bytes of stream `semilla` starting at stream offset `desde`.
void LlenaPatron(uint64_t semilla, uint64_t desde, uint8_t* p, std::size_t n);

// True when `p` holds exactly the `n` bytes of stream `semilla` at `desde`.
bool CompruebaPatron(uint64_t semilla, uint64_t desde, const uint8_t* p, std::size_t n);

}  // namespace banco
