// libnotum, the product family's journal library (built here at its least): the
// event journal "log.txt" with its offset index "logindex.txt", both in the working
// directory, and the parser of "name = value" parameter files.
#pragma once

#include "common/alarma/clavelog.h"

// Appends one event line to "log.txt" and its offset to "logindex.txt" under one
// lock.  `clave` may be null (an event of no call).  Safe from any number of
// threads.  Returns 0 when the line was written, -1 otherwise.
int LogInsertaEntrada(const ClaveLog* clave, const char* texto);

// Size in bytes past which the journal and its index are rotated together; 0 or
// negative: never rotated.
void LogTamanoRotacion(long bytes);

// One wanted parameter: the caller fills `nombre` and sets `valor` to null; the
// parser points `valor` at a heap copy of the value found (freed by the caller).
struct TK_Parametro {
  char nombre[50];
  char* valor;
};

// Reads `fichero` (at most 1023 bytes) and fills the `n` wanted entries.
// Returns 0 when the file was read, -1 when it could not be opened.
int TK_ParseFile(const char* fichero, int n, TK_Parametro* entradas);
