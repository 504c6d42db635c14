// Process-wide state of the gateway, shared by the start-up, the accept side, the
// event loops that carry the calls and the configuration watcher.  Who writes what,
// and under which lock, is said beside each name.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/version/version.h"
#include "gateway/leerconfproxy/leerconfproxy.h"

inline constexpr int kVersion = mvl::version::kVersion;
inline constexpr int kRelease = mvl::version::kRelease;
inline constexpr int kModificacion = mvl::version::kModificacion;
inline constexpr const char* kFechaVersion = mvl::version::kFecha;

inline constexpr int kMaxIpsSinTraza = 10;

// The running configuration.  Written by IniciaProxy and by the reload's apply step,
// both on the accept loop's thread, which alone reads it; calls read the copy that
// was current when they were accepted (gateway/configuracion.h).
extern EntornoProxy g_EntornoProxy;

// Allowed host prefixes for outward calls; written at start and (under g_csCfg) by a
// reload, on the accept loop's thread; calls read the copy in their configuration.
extern char g_IpsPermitidas[kMaxIpsPermitidas][kLargoIp];
extern int g_nIpsPermitidas;

// Caller IPs whose new connections are not journalled; written by IniciaProxy only.
extern char g_IpsSinTraza[kMaxIpsSinTraza][kLargoIp];
// True when `ip` is not on the no-trace list (its new connections are journalled).
bool IpConTraza(const char* ip);

// Calls in their set-up phase; changed under g_csAccept.
extern int g_nAccept;
// Of them, those admitted while the set-up phase was full, on the short grace to send
// their whole record (MVL_SETUP_GRACE_SECS); changed under g_csAccept.
extern int g_nAcceptGracia;
// Calls in relay; changed under g_csConexiones together with the "Con"/"Des" line.
extern int g_nConexiones;

extern bool g_bHostActivo;  // HOST_ACT present: active-host mode
extern bool g_bCheckDns;    // CHECK_DNS not 0 (default on): reverse name in the record
extern int g_nMinutosCfg;   // TCHECK_CFG: minutes between looks at the configuration

// Staging configuration of the watcher and the pointer to one waiting to be applied
// (null when none); g_pEntornoNuevo is read and written under g_csCfg.
extern EntornoProxy g_EntornoNuevo;
extern EntornoProxy* g_pEntornoNuevo;

// The three locks; never two held at once.  They live as long as the process, so no
// thread can ever take a released lock.
extern std::mutex g_csAccept;
extern std::mutex g_csConexiones;
extern std::mutex g_csCfg;

// The counts above are changed under their lock and read without it (the limits are
// judged on a count as it stands).
inline int LeeCuenta(int& n) { return std::atomic_ref<int>(n).load(std::memory_order_relaxed); }
// The caller holds the count's lock.  The new count.
inline int SumaCuentaSinLock(int& n, int delta) {
  return std::atomic_ref<int>(n).fetch_add(delta, std::memory_order_relaxed) + delta;
}
inline int SumaCuenta(std::mutex& cs, int& n, int delta) {
  std::lock_guard<std::mutex> lock(cs);
  return SumaCuentaSinLock(n, delta);
}

// The journal line of a caller refused for the flood rule, with its address.
inline constexpr const char* kLineaInundacion = "Bombing en Accept(%s). No se acepta";

// The per-address share of the set-up phase: counts one more call in set-up from
// `ipRed`; false (nothing counted) when that address already has `maximo` (0: no limit).
bool EntraPorIp(uint32_t ipRed, int maximo);
// The call from `ipRed` left its set-up phase.
void SalePorIp(uint32_t ipRed);

// A call's place in the set-up phase: one in g_nAccept and one in its address's share,
// taken when the accept side admits the caller and given back once, when the call's
// set-up phase ends (or when whoever holds it lets it go).  It moves with the call.
class FichaApertura {
 public:
  // Why a caller got no place, or kTomada.
  enum class Resultado { kTomada, kSinPlaza, kSinPlazaIp };

  FichaApertura() = default;
  FichaApertura(FichaApertura&& o) noexcept : tomada_(o.tomada_), enGracia_(o.enGracia_), ipRed_(o.ipRed_) {
    o.tomada_ = false;
  }
  FichaApertura& operator=(FichaApertura&& o) noexcept;
  FichaApertura(const FichaApertura&) = delete;
  FichaApertura& operator=(const FichaApertura&) = delete;
  ~FichaApertura() { Devuelve(); }

  // Takes a place for a caller from `ipRed`.  The flood rule judges the count with
  // the caller in it: while no more than `maxApertura` hold a place of their own, one
  // of its own.  When they are all taken, with `gracia`, a place on the short grace
  // (MVL_SETUP_GRACE_SECS): a partner that sends its record at once is served all the
  // same, while a caller that holds a place by sending a byte now and then loses it
  // at the end of the grace.  As many may be on the grace as hold a place; beyond them,
  // no place.  Then no address holds more than `maxIp` places (0: no limit).  Without a
  // place nothing stays counted.
  Resultado Toma(uint32_t ipRed, int maxApertura, int maxIp, bool gracia = false);
  // Gives the place back; nothing when none is held.
  void Devuelve();
  bool Tomada() const { return tomada_; }
  // The place is one on the grace: the whole record must come within it.
  bool EnGracia() const { return tomada_ && enGracia_; }

 private:
  void DejaCuentas();  // out of g_nAccept (and g_nAcceptGracia)

  bool tomada_ = false;
  bool enGracia_ = false;  // also counted in g_nAcceptGracia
  uint32_t ipRed_ = 0;
};
