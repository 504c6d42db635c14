// What the gateway has done since it started, counted as it happens: the figures an
// operator's monitoring reads.  Counters only grow; the gauges (calls in set-up, in
// relay) are the accept loop's own counts.
//
// What every call moves is counted by the loop that carries it, in that loop's own
// block (CifrasBucle), written by its thread alone: no locked instruction and no
// cache line shared between loops per call.  The metrics page adds the blocks up.
// What happens a few times a day (reloads, a host that fails) is counted process-wide.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

inline constexpr int kCodigosLiberacion = 14;  // diagnostic codes 0..13

// A counter with one writer: a load and a store, never a read-modify-write across
// threads.  Other threads read it as it stands.
class Cifra {
 public:
  void Suma(uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t Lee() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Why a caller was refused before its call began.
enum RazonRechazo : int {
  kRechazoInundacion,  // the flood rule (MVL_MAX_SETUP)
  kRechazoIp,          // the share of one address (MVL_MAX_SETUP_PER_IP)
  kRechazoRelay,       // the relay limit (MVL_MAX_RELAY, release 11)
  kRazonesRechazo,
};

// How a connection from a trusted balancer began (its PROXY header), and the
// untrusted ones that began with a PROXY signature.
enum ResultadoProxy : int {
  kProxyOrigen,       // a valid header with the caller's IPv4 address
  kProxyDesconocido,  // a valid header that does not know the caller: the balancer's address stays
  kProxyLocal,        // a v2 LOCAL header (a health check): closed quietly
  kProxyVacia,        // closed before its first byte (a connect-only health check): closed quietly
  kProxyMalformada,   // not a valid header
  kProxyLarga,        // longer than the protocol allows
  kProxyIncompleta,   // not whole at its time-out, or the balancer closed part-way
  kProxyNoIpv4,       // a source the encapsulated record cannot carry (IPv6, a local socket)
  kProxyNoConfiable,  // a PROXY header from an address not in MVL_PROXY_FROM
  kResultadosProxy,
};

// Per listener, labelled by its address and port.  Listeners are at most 50 at a
// time; reloads may bring new ones, and the labels are kept for the process's life
// (a counter never goes away), so the table holds twice that and one overflow slot.
inline constexpr int kMaxEtiquetasEscucha = 100;
inline constexpr int kRanuraOtras = kMaxEtiquetasEscucha;  // every listener past the table: "other"

struct CifrasEscucha {
  Cifra aceptadas;                    // connections taken off the listener
  Cifra rechazadas[kRazonesRechazo];  // callers refused before their call began
};

// A histogram of one loop: how many observations fell in each bucket (not summed
// up: the page does that) and their sum, in microseconds.  Bucket i holds what is at
// most limites[i] and above limites[i - 1]; the last one what is above every bound.
inline constexpr std::size_t kMaxLimites = 16;
struct Histograma {
  Cifra cubos[kMaxLimites + 1];
  Cifra sumaUs;

  void Observa(std::span<const uint64_t> limites, std::chrono::steady_clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    const uint64_t v = us < 0 ? 0 : static_cast<uint64_t>(us);
    std::size_t i = 0;
    while (i < limites.size() && v > limites[i]) ++i;
    cubos[i].Suma();
    sumaUs.Suma(v);
  }
};

// Bucket bounds, in microseconds.  Set-up, from the accept to the call's entry into
// relay (its "Con" line): a loopback call takes a millisecond or two, a name look-up
// or a host slow to answer hundreds, a connect time-out tens of seconds.
inline constexpr uint64_t kLimitesApertura[] = {500,    1000,   2500,    5000,    10000,   25000,    50000,
                                                100000, 250000, 500000, 1000000, 2500000, 10000000, 30000000};
// A call's time in relay, from its "Con" line to its "Des": a transfer takes seconds
// to hours.
inline constexpr uint64_t kLimitesDuracion[] = {100000,    1000000,    10000000,   60000000,   300000000,
                                                900000000, 3600000000, 14400000000, 86400000000};
static_assert(std::size(kLimitesApertura) <= kMaxLimites && std::size(kLimitesDuracion) <= kMaxLimites);

// One loop's figures.
struct CifrasBucle {
  CifrasEscucha escuchas[kMaxEtiquetasEscucha + 1];
  Cifra liberaciones[kCodigosLiberacion];  // release records sent, by code
  Cifra bytesHaciaHost;                    // relayed from the outside side to the host
  Cifra bytesHaciaFuera;                   // relayed from the host to the outside side
  Cifra proxy[kResultadosProxy];
  Histograma apertura;  // kLimitesApertura
  Histograma duracion;  // kLimitesDuracion
};

// The accept side registers the block of each loop it starts, once; the blocks live
// as long as the process.  At most kMaxBloques (the most loops MVL_WORKERS allows).
inline constexpr int kMaxBloques = 256;
void RegistraCifras(CifrasBucle* bloque);
// The registered blocks, to add up.
std::span<CifrasBucle* const> BloquesCifras();

// The label slot of the listener `ip`:`puerto` (ip empty: every local address),
// given on first sight and kept; kRanuraOtras once the table is full.  Accept side's
// thread only.
int RanuraEscucha(const char* ip, uint16_t puerto);
// The labels given so far ("address:port"), in slot order; any thread.
std::vector<std::string> EtiquetasEscucha();

// When the process started (taken as the program is loaded), in seconds since the
// epoch.
double ArranqueProceso();

// Process-wide, for what is rare.
struct Contadores {
  std::atomic<uint64_t> recargasAplicadas{0};
  std::atomic<uint64_t> recargasRechazadas{0};
};

extern Contadores g_Contadores;

inline void Cuenta(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// A connect attempt to a route's host that failed, by host text and port.
void CuentaFalloHost(const char* host, uint16_t puerto);
// Every host that failed at least once, as "host:port", with its count.
std::vector<std::pair<std::string, uint64_t>> FallosHost();
