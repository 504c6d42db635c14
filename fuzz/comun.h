// What every fuzz target shares: a working directory of its own (the gateway's
// readers take their files from the working directory and its journal writes
// "log.txt" there), a quiet level log, a journal that rotates instead of growing,
// and the input written to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Once per process: a fresh directory under /tmp becomes the working directory.
void Prepara();

// Writes the input as `nombre` in the working directory.
void EscribeEntrada(const char* nombre, const uint8_t* datos, std::size_t n);

// Both ends of a local stream socket; the input is written to the second, whose
// writing side is then shut, so a reader of the first sees it and then the end.
// The caller closes what it still owns.  False when the input does not fit in the
// socket's buffer at once (the target then skips it).
bool ParConEntrada(const uint8_t* datos, std::size_t n, int* lector, int* escritor);

}  // namespace fuzz
