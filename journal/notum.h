// libnotum, the product family's journal library (built here at its least): the
// event journal "log.txt" with its offset index "logindex.txt", both in the working
// directory, and the parser of "name = value" parameter files.  The layout of both
// files, which the log server reads too, is in journal/formato.h.  Control bytes of an
// event become '?' (common/alarma/control.h), so one event is always one line.
#pragma once

#include <cstddef>
#include <functional>

#include "common/alarma/clavelog.h"
#include "journal/formato.h"

// Appends one event line to "log.txt" and its offset to "logindex.txt"; a text longer
// than a line holds (diario::kMaxTexto) is cut.  Lines that several threads queue at
// the same moment go out together, one write to each file; each caller returns once
// its own line is written.  The journal's file lock orders
// this process against the others sharing the folder; it is kept while lines keep
// coming and let go once the journal is quiet (see diario.cpp).  `clave` may be null
// (an event of no call).  Safe from any number of threads.  An index found missing,
// torn or behind the journal is rebuilt before the record is added.  Returns 0 when
// the line and its record were written, -1 otherwise (then neither file keeps a
// piece of the event), with errno set to why (ENOSPC for a full disk, say).
int LogInsertaEntrada(const ClaveLog* clave, const char* texto);

// The same for `n` events of one key that happen together: their lines go out in one
// group, in this order, and nothing of another caller comes between them.  0 when
// every line was written; -1 otherwise, or when a text is null (then none is queued).
int LogInsertaEntradas(const ClaveLog* clave, const char* const* textos, int n);

// The same for `n` events each under its own key (`claves[i]` may be null): the
// lines of several calls that an event loop gathered in one round go out as one group.
int LogInsertaGrupo(const ClaveLog* const* claves, const char* const* textos, int n);

// The same for a caller that must not wait while another thread writes (an event
// loop, whose other calls would wait with it).  When no group is being written the
// caller writes its lines now, as LogInsertaGrupo does, and gets 0 or -1 (errno set);
// `hecho` is not called.  Otherwise its lines are queued (their texts copied) and it
// gets 1 at once: the thread writing then writes them too and calls `hecho(rc, err)`
// on its own thread once they are in the file (rc 0) or could not be (rc -1, err
// why).  A caller's groups keep their order when it queues the next one only once
// the last is written.  -1 (EINVAL, nothing queued) when a text is null or `hecho`
// is empty.
int LogInsertaGrupoSinEspera(const ClaveLog* const* claves, const char* const* textos, int n,
                             std::function<void(int rc, int err)> hecho);

// Opens the journal and its index again by their names, at once when no line is being
// written (else before the next group): after the pair was renamed (rotated by
// logrotate, say), the next lines go to the files that bear the names now, created
// when missing.  The index is checked against the journal it now stands beside and
// rebuilt when it does not end at its last line, so each index always describes the
// journal of its own folder.  0, or -1 when the pair could not be opened (the next
// line tries again).
int LogReabre();

// Size in bytes past which the journal and its index are rotated together (the
// previous pair is kept as "log.txt.1" and "logindex.txt.1"); 0 or negative: never
// rotated.
void LogTamanoRotacion(long bytes);

// One wanted parameter: the caller fills `nombre` and sets `valor` to null; the
// parser points `valor` at a heap copy of the value found (malloc'd, freed by the
// caller with free).
struct TK_Parametro {
  char nombre[50];
  char* valor;
};

// Reads the whole of `fichero`, line by line, and fills the `n` wanted entries: each
// "name = value" segment (the value up to the line feed, or past line feeds inside
// double quotes, which stay part of it; a line without '=' joins the next one's
// name) whose trimmed name equals an entry's name exactly gives that entry a copy of
// the trimmed value; a later segment of the same name replaces the earlier value.
// Text after a NUL byte in a name or value is not part of it.  Entries not found
// keep a null value.  Returns 0 when the file was read, -1 when it could not be
// opened.
int TK_ParseFile(const char* fichero, int n, TK_Parametro* entradas);

// What this process's journal has done so far, for benchmarks, tests and the
// gateway's metrics: the lines written, the writes to "log.txt" that carried them
// (fewer than the lines when lines went out together), the callers waiting now for
// their line to be written (queued, or in the group being written), and the lines
// that could not be written (LogInsertaEntrada answered -1).
struct NotumCifras {
  long lineas;
  long escrituras;
  long enEspera;
  long fallidas;
};
NotumCifras LogCifras();
