// The journal's index rebuilt from the journal itself: one way, shared by the journal
// library (an index found torn or behind) and the log server (an index found
// missing), so that both give every piece the same record number.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace notum {

// Writes all n bytes, going on after short writes; false when a write fails.
bool EscribeTodo(int fd, const char* p, std::size_t n);

// Reads exactly n bytes at `desde`; false when the file ends first or a read fails.
bool LeeTodo(int fd, char* p, std::size_t n, off_t desde);

// Reads at most n bytes at `desde`, going on after short reads: the bytes read, fewer
// than n when the file ends first, or -1 when a read fails.
long LeeHasta(int fd, char* p, std::size_t n, off_t desde);

// Empties `fdIndice` and writes into it the index of the first `tamDiario` bytes of
// the journal open as `fdDiario` (journal/formato.h).  The caller holds the journal's
// lock, so that no line is added meanwhile.  Returns the index's size, or -1 when a
// read or a write failed (the index is then partial: the caller discards it).
off_t RehaceIndice(int fdDiario, off_t tamDiario, int fdIndice);

}  // namespace notum
