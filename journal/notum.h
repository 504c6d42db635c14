// libnotum, the product family's journal library (built here at its least): the
// event journal "log.txt" with its offset index "logindex.txt", both in the working
// directory, and the parser of "name = value" parameter files.
//
// Journal line, as the log server reads it by position (43 bytes of head, then text):
//
//   0        9      16        26        36     43
//   YYYYMMDD HHMMSS ccccccccc ddddddddd aaaaaa text\n
//
// local date and time, the calling NIF text, the called NIF text and the
// application of the call's key, each padded with blanks to its width (all blanks for
// an event of no call).  Bytes below 0x20 and 0x7F become '?', so one event is always
// one line.  Index record i (byte 18 * i of "logindex.txt") is the offset of line i
// as 18 decimal digits, with no separator.
#pragma once

#include <cstddef>

#include "common/alarma/clavelog.h"

// Longest line written, line feed included: the log server reads 1999 characters at
// a time, so a longer line would turn into two records there.  Longer texts are cut.
inline constexpr std::size_t kNotumMaxLinea = 1999;
inline constexpr std::size_t kNotumCabecera = 43;

// Appends one event line to "log.txt" and its offset to "logindex.txt" under one
// lock (a process lock, and a file lock on the journal against other processes).
// `clave` may be null (an event of no call).  Safe from any number of threads.  An
// index found missing, torn or behind the journal is rebuilt before the record is
// added.  Returns 0 when the line and its record were written, -1 otherwise (then
// neither file keeps a piece of the event).
int LogInsertaEntrada(const ClaveLog* clave, const char* texto);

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

// Reads `fichero` (its first 1023 bytes) and fills the `n` wanted entries: each
// "name = value" segment (the value up to the line feed, or past line feeds inside
// double quotes, which stay part of it) whose trimmed name equals an entry's name
// exactly gives that entry a copy of the trimmed value; a later segment of the same
// name replaces the earlier value.  Entries not found keep a null value.
// Returns 0 when the file was read, -1 when it could not be opened.
int TK_ParseFile(const char* fichero, int n, TK_Parametro* entradas);
