// The gateway's figures for a Prometheus server: when MVL_METRICS names an address,
// "GET /metrics" there answers the counters of gateway/contadores.h, the calls in
// set-up and in relay, and the journal's lines, in the Prometheus text format.  Off
// by default: nothing listens unless the operator asks.
#pragma once

#include <cstdint>
#include <string>

struct DireccionMetricas {
  std::string host;  // numeric address or name; "0.0.0.0" for every local address
  uint16_t puerto;   // 0: chosen by the system (the journal line tells which)
};

// "HOST:PORT", "[IPV6]:PORT" or ":PORT" (every local address); the port a decimal
// 0..65535.  False for anything else.
bool LeeDireccionMetricas(const char* texto, DireccionMetricas& d);

// The exposition as it stands now: "# HELP" and "# TYPE" lines and one sample per
// counter, gauge and label value.
std::string TextoMetricas();

// When MVL_METRICS is set: binds its address now and serves it on threads of its own,
// a fixed number whatever the load (callers beyond them wait in the listen backlog).
// Journals "METRICAS [%s:%d]" with the address and the port bound, or why it could
// not ("Metricas no disponibles ..."); the gateway runs on without them then.  Called
// once, by ProxyTh.
void ArrancaMetricas();
