// What the gateway has done since it started, counted as it happens: the figures an
// operator's monitoring reads.  Counters only grow; the gauges (calls in set-up, in
// relay) are the accept loop's own counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr int kCodigosLiberacion = 14;  // diagnostic codes 0..13

struct Contadores {
  std::atomic<uint64_t> aceptadas{0};           // connections taken off a listener
  std::atomic<uint64_t> rechazadasApertura{0};  // refused by the flood rule
  std::atomic<uint64_t> rechazadasIp{0};        // refused by the per-address share
  std::atomic<uint64_t> rechazadasRelay{0};     // refused by the relay limit (release 11)
  std::atomic<uint64_t> liberaciones[kCodigosLiberacion]{};  // release records sent, by code
  std::atomic<uint64_t> bytesHaciaHost{0};      // relayed from the outside side to the host
  std::atomic<uint64_t> bytesHaciaFuera{0};     // relayed from the host to the outside side
  std::atomic<uint64_t> recargasAplicadas{0};
  std::atomic<uint64_t> recargasRechazadas{0};
};

extern Contadores g_Contadores;

inline void Cuenta(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// A connect attempt to a route's host that failed, by host text and port.
void CuentaFalloHost(const char* host, uint16_t puerto);
// Every host that failed at least once, as "host:port", with its count.
std::vector<std::pair<std::string, uint64_t>> FallosHost();
