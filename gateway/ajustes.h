// The gateway's settings from the environment, by name, with their defaults.  The
// console program takes them as they are; the service turns its registry values into
// these variables before the gateway starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Read by start-up and the accept loop.
inline constexpr const char* kEnvNivelLog = "MVL_DBGL";           // level of the levelled log
inline constexpr const char* kEnvMinutosCfg = "TCHECK_CFG";       // minutes between looks at the configuration
inline constexpr const char* kEnvHostActivo = "HOST_ACT";         // present: active-host mode
inline constexpr const char* kEnvCheckDns = "CHECK_DNS";          // 0: no reverse name to hosts

// The call engine's own.
inline constexpr const char* kEnvHilos = "MVL_WORKERS";           // event loops
inline constexpr const char* kEnvMaxRelay = "MVL_MAX_RELAY";      // calls in relay before release 11
inline constexpr const char* kEnvMaxApertura = "MVL_MAX_SETUP";   // calls in set-up before the flood rule
inline constexpr const char* kEnvMaxAperturaIp = "MVL_MAX_SETUP_PER_IP";  // of them from one address
inline constexpr const char* kEnvVaciado = "MVL_DRAIN_SECS";      // last bytes' wait for a receiver
inline constexpr const char* kEnvConexionHost = "MVL_CONNECT_SECS";  // connect time-out to hosts
inline constexpr const char* kEnvInactividad = "MVL_IDLE_SECS";   // a relayed call silent both ways ends
inline constexpr const char* kEnvParada = "MVL_STOP_SECS";        // a stop's grace for calls to end by themselves
inline constexpr const char* kEnvRegistro = "MVL_RECORD_SECS";    // the whole first record's deadline
inline constexpr const char* kEnvGraciaApertura = "MVL_SETUP_GRACE_SECS";  // a newcomer's grace in a full set-up phase
inline constexpr const char* kEnvSondeo = "MVL_POLLER";          // the loops' readiness back end
inline constexpr const char* kEnvProxyDesde = "MVL_PROXY_FROM";   // balancers trusted with a PROXY header

// What an operator's monitoring reads: the address of "GET /metrics" (off when unset).
inline constexpr const char* kEnvMetricas = "MVL_METRICS";

// The event loops' back end, as MVL_POLLER names it: the platform's own (epoll on
// Linux), or one by name ("epoll", "poll": the level-triggered one Windows runs, which
// Linux can run too, to try it).
enum class TipoSondeo { kDelSistema, kEpoll, kPoll };

// A balancer trusted to say who its callers are (a PROXY header): one address, or
// every address under a prefix ("10.1." is 10.1.0.0/16), in network order.
struct Balanceador {
  uint32_t red;
  uint32_t mascara;
};

// The entries of MVL_PROXY_FROM: comma-separated addresses ("10.0.0.5") or prefixes
// ending in "." ("10.0.0."), as the allowed-host lists write them; blanks around an
// entry are dropped.  An entry that is neither (or "0.0.0.0": a header is trusted
// only from balancers named) goes to `malas` and is left out.
std::vector<Balanceador> LeeBalanceadores(const char* texto, std::vector<std::string>* malas);
// True when `ipRed` is one of `lista`'s balancers.
inline bool EsBalanceador(const std::vector<Balanceador>& lista, uint32_t ipRed) {
  for (const Balanceador& b : lista) {
    if ((ipRed & b.mascara) == b.red) return true;
  }
  return false;
}

struct AjustesMotor {
  int hilos;                  // at least 1
  int maxRelay;               // more than this many in relay: release 11
  int maxApertura;            // more than this many in set-up: "Bombing en Accept"
  int maxAperturaIp;          // more than this many in set-up from one address; 0 no limit
  std::chrono::milliseconds vaciado;       // scaled by MVL_TIMESCALE
  std::chrono::milliseconds conexionHost;  // scaled; 0 means the system's own time-out
  std::chrono::milliseconds inactividad;   // scaled; 0: a relayed call may stay silent for ever
  std::chrono::milliseconds parada;        // scaled; 0: a stop ends the calls at once
  std::chrono::milliseconds registro;      // scaled; 0: only the waits for each piece
  std::chrono::milliseconds graciaApertura;  // scaled; 0: a full set-up phase refuses at once
  TipoSondeo sondeo;
  std::vector<Balanceador> balanceadores;  // empty: nobody's PROXY header is read
};

// Defaults when no variable is set.
inline constexpr int kMaxRelayPorDefecto = 500;
inline constexpr int kMaxAperturaPorDefecto = 40;
inline constexpr int kMaxAperturaIpPorDefecto = 10;
inline constexpr std::chrono::seconds kVaciadoPorDefecto{60};
// A call's own exchange ends within a few seconds of its last bytes (a file sent, the
// release record read), and a stop should not hold a site's restart for longer.
inline constexpr std::chrono::seconds kParadaPorDefecto{5};
// A caller may wait up to 60 s before the first byte of its record, and a partner sends
// its 20 bytes in one piece: the rest of the minute and half a minute more is room for
// any well-behaved peer, and a bound on a peer that sends a byte now and then.
inline constexpr std::chrono::seconds kRegistroPorDefecto{90};
// A partner sends its record with the connection or one round trip after it; a few
// seconds cover two lost segments and their retransmissions.
inline constexpr std::chrono::seconds kGraciaAperturaPorDefecto{5};

// Reads the engine's settings; each one present is written at level 1 as the other
// settings are ("[ProxyTh][getenv][NAME=text]").  A value that is not a number in
// range leaves the default.
AjustesMotor LeeAjustesMotor();

// The engine's settings in force (set by ProxyTh before any call; the defaults
// before that).
const AjustesMotor& Ajustes();
void FijaAjustes(const AjustesMotor& a);
