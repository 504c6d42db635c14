// The journal's index rebuilt from the journal itself: one way, shared by the journal
// library (an index found torn or behind) and the log server (an index found
// missing), so that both give every piece the same record number.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace notum {

// Empties `fdIndice` and writes into it the index of the first `tamDiario` bytes of
// the journal open as `fdDiario` (journal/formato.h).  The caller holds the journal's
// lock, so that no line is added meanwhile.  Returns the index's size, or -1 when a
// read or a write failed (the index is then partial: the caller discards it).
off_t RehaceIndice(int fdDiario, off_t tamDiario, int fdIndice);

}  // namespace notum
