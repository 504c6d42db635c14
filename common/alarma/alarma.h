// The levelled diagnostic log shared by every program of the system and by libmensa.
//
// One setting per process (`m_log`): a level and a stream.  A line of level L is
// written when 0 < L <= nivel, preceded by the head "dd/mm/YYYY HH:MM:SS.mmm "
// (and "[tag] " once when g_AlarmaFuente is set).  Each line is written whole and
// flushed at once, so nothing is lost when the process is killed.
#pragma once

#include <atomic>
#include <cstdio>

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

// Adopts a setting; refuses (0) one with a level and no stream.
int AlarmaSet(const AlarmaCfg* cfg);

// Writes one line when `nivel` passes the setting; the caller's format carries "\n".
int Alarma(int nivel, const char* formato, ...) __attribute__((format(printf, 2, 3)));

// Writes to stderr whatever the setting: head, text, "\n", and when sinErrno is 0
// and errno is set, "\terrno = %d. %s\n".  errno is left as it was.
void AlarmaErr(int sinErrno, const char* formato, ...) __attribute__((format(printf, 2, 3)));

// Current level (0 when off): lets callers skip building costly texts.
int AlarmaNivel();
