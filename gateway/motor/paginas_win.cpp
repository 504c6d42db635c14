/*
 * Windows's pages: reserved and committed in one call and released whole, so the size goes unused.
 */
#include <windows.h>

#include "gateway/motor/paginas.h"

char* TomaPaginas(std::size_t bytes) {
  return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void DevuelvePaginas(char* p, std::size_t) {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}
