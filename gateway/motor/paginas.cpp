/*
 * Linux's page taking and giving back: a private anonymous mapping, whose failure comes back as
 * null.
 */
#include "gateway/motor/paginas.h"

#include <sys/mman.h>

char* TomaPaginas(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void DevuelvePaginas(char* p, std::size_t bytes) {
  if (p != nullptr) munmap(p, bytes);
}
