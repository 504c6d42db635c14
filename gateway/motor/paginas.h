// Memory for the relay's blocks straight from the system, taken and given back whole.
// The C library's heap keeps what it is given back for its own later use, so blocks of
// the relay's size freed after a burst would stay resident in the process; pages of
// their own leave it the moment they are given back.  One file per platform: mmap on
// Linux (paginas.cpp), VirtualAlloc on Windows (paginas_win.cpp).
#pragma once

#include <cstddef>

// `bytes` (a multiple of the page size) of zero-filled, readable and writable memory;
// null when the system has none to give.
char* TomaPaginas(std::size_t bytes);

// Gives back what TomaPaginas gave, with the same size.
void DevuelvePaginas(char* p, std::size_t bytes);
