// The routing configuration: the model read from "mvlproxy.cfg" and the allowed
// host list "ipPermitidas.cfg", with the operations that release, deep-copy and date it.
//
// An EntornoProxy owns every route array and filter array it points to;
// BorrarEntornoProxy is the only way they are released, CopiarEntornoProxy gives the
// destination its own copy of every array.
#pragma once

#include <cstdint>

inline constexpr int MAX_LISTENERS = 50;
inline constexpr int MAX_IPS_BACKUP = 10;
inline constexpr uint16_t kPuertoPorDefecto = 7777;
inline constexpr int kMaxIpsPermitidas = 10;
inline constexpr int kLargoIp = 16;  // 15 characters and a terminator

// An inclusive range of entity numbers, compared as texts; "000000000" marks an
// absent bound.
struct FiltroRuta {
  char min[10];
  char max[10];
};

struct Ruta {
  char tipo;  // 'R' (filters on the calling NIF) or 'L' (on the called NIF)
  uint16_t nFiltros;
  FiltroRuta* lFiltros;  // heap, owned; null when nFiltros is 0
  uint16_t nHosts;       // 1..MAX_IPS_BACKUP in a loaded route
  uint16_t puertos[MAX_IPS_BACKUP];
  char hosts[MAX_IPS_BACKUP][64];  // [0] the main host, then its backups in order
  uint16_t hostActivo;             // index of the host that answered last
  int linea;                       // line of the section's header in the file
};

struct PuertoEscucha {
  uint16_t puerto;  // 0: free entry
  char ipEscucha[64];
  uint16_t nRutas;
  Ruta* lRutas;  // heap, owned; null when nRutas is 0
  int linea;     // line of its first header in the file, for the check's messages
};

struct EntornoProxy {
  uint16_t nPuertos;
  PuertoEscucha puertos[MAX_LISTENERS];
};

// Modification time of "mvlproxy.cfg" (seconds) as the last successful load found it
// when it opened the file; 0 at start.
extern int64_t g_FechaCfg;

// Fills `pEntorno` (which must be empty) from "mvlproxy.cfg".  When `pnIps` is given
// the allowed host file is read into `ips` too.  `reservado` is not used.
// 0 loaded; 1 the file is wrong or defines no listener; 2 it cannot be opened.
int LeerEntornoProxy(EntornoProxy* pEntorno, char (*ips)[kLargoIp], int* pnIps, int* reservado = nullptr);

// Releases every array and clears the record.
void BorrarEntornoProxy(EntornoProxy* pEntorno);

// Empties `pDestino`, then deep-copies `pOrigen` into it; returns the ports copied.
// Running out of memory while copying stops the process, as growing a load does.
int CopiarEntornoProxy(EntornoProxy* pDestino, const EntornoProxy* pOrigen);

// Reads "ipPermitidas.cfg": at most 10 entries stored, every non-blank piece (of at
// most 20 characters) counted, so the count may pass 10; the table is not cleared
// first.  0 always; a missing file gives a count of 0.
int LeerIpsPermitidas(char (*ips)[kLargoIp], int* pnIps);

// 1 when "mvlproxy.cfg" is strictly newer than g_FechaCfg, else 0.
int CfgModificada();

// Modification time of "mvlproxy.cfg", or 0 when it cannot be read.
int64_t FechaCfg();
