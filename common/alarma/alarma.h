// The levelled diagnostic log shared by every program of the system and by libmensa.
//
// One setting per process (`m_log`): a level and a stream.  A line of level L is
// written when 0 < L <= nivel, preceded by the head "dd/mm/YYYY HH:MM:SS.mmm "
// (and "[tag] " once when g_AlarmaFuente is set).  Each line is written whole and
// flushed at once, so nothing is lost when the process is killed.
#pragma once

#include <atomic>
#include <cstdio>

#include "common/texto/formato.h"

// The record AlarmaInit returns and AlarmaSet (IPC_SetLog) accepts: level, then stream.
struct AlarmaCfg {
  int nivel;
  FILE* fp;
};

// One-shot tag: the next line written shows it in brackets and clears it.
extern std::atomic<const char*> g_AlarmaFuente;

// Sets level and stream.  Level 0 changes nothing (no file is opened).  A path that
// cannot be opened, or no path, sends lines to stderr.  Returns the process setting.
AlarmaCfg* AlarmaInit(int nivel, const char* ruta);

// Opens the level log's file again by the path AlarmaInit opened it with, for a file
// that was renamed (rotated) meanwhile: the next lines go to the file that bears the
// name now, created when it is missing.  The stream stays the same, so a setting
// handed on with AlarmaSet keeps writing to the new file too.  0, also when the log
// goes to stderr or is off; -1 when the file cannot be opened (lines then keep going
// to the renamed one).
int AlarmaReabre();

// Adopts a setting; refuses (0) one with a level and no stream.
int AlarmaSet(const AlarmaCfg* cfg);

// Writes one line when `nivel` passes the setting; the caller's format carries "\n".
int Alarma(int nivel, const char* formato, ...) MVL_FORMATO_PRINTF(2, 3);

// Writes to stderr whatever the setting: head, text, "\n", and when sinErrno is 0
// and errno is set, "\terrno = %d. %s\n".  errno is left as it was.
void AlarmaErr(int sinErrno, const char* formato, ...) MVL_FORMATO_PRINTF(2, 3);

// Current level (0 when off): lets callers skip building costly texts.
int AlarmaNivel();
