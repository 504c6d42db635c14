// The gateway as a process: mvlproxy runs in a temporary working directory with a
// generated configuration, and the test plays the partners, the hosts and the outside
// destinations over loopback.  Also the configuration sections and the records the
// tests build for it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/sockets/sockets.h"
#include "tests/support/proceso.h"
#include "tests/support/red.h"

namespace e2e {

using namespace std::chrono_literals;
using prueba::Plazo;

// Deadline of every wait on the gateway; generous for sanitizer builds, never
// reached when things work.
inline constexpr Plazo kPlazo = 20s;

// How long a test waits to be sure something does NOT happen (no more bytes, no
// connection); a bound, not a sleep: it ends early when the thing happens.
inline constexpr Plazo kSilencio = 300ms;

// The text holds a match of the regular expression `patron` (ECMAScript, as
// std::regex reads it): GoogleTest's own ContainsRegex is a simple one on Windows,
// without classes such as [0-9].
MATCHER_P(ContieneExpresion, patron, "contains regular expression \"" + std::string(patron) + "\"") {
  return std::regex_search(std::string(arg), std::regex(std::string(patron)));
}

// The release record as the gateway must send it: error 1000 and return 25 always.
std::string Liberacion(int codigo);

// The 20 bytes of a user data record, built from the journal's texts.
std::string DatosUsuario(const std::string& llamante, const std::string& llamado, const std::string& aplicacion);

// A host's request to call `destino` (dotted address or name) on `puerto`.
std::string Peticion(const std::string& datosUsuario, const std::string& destino, uint16_t puerto);

// "n bytes whose values follow a pattern": order and loss show in a comparison.
std::string Rafaga(std::size_t n, int semilla);

// One section of mvlproxy.cfg for the listener 127.0.0.1:`escucha`.
std::string Seccion(uint16_t escucha, const std::vector<std::string>& hosts, const std::string& opciones = "");

// 127.0.0.1:port texts for "ip morvale".
std::string Local(uint16_t puerto);

// Ends the connection with a reset instead of an orderly close.
void Resetea(Socket& s);

// A listening socket on 127.0.0.1 (or another loopback address) that plays a host
// or an outside destination.
class Oyente {
 public:
  explicit Oyente(const std::string& direccion = "");
  uint16_t puerto() const { return puerto_; }
  int fd() const { return s_.fd(); }
  // Accepts one connection within the deadline (invalid Socket when none came).
  Socket Acepta(Plazo plazo = kPlazo);
  // True when no connection is waiting in the backlog right now.
  bool SinPendientes();
  void Cierra() { s_.cierra(); }

 private:
  uint16_t puerto_ = 0;
  Socket s_;
};

// Connects to 127.0.0.1:`puerto` from the local address `origen` (127.0.0.0/8), so
// that the gateway journals the connection under that address.
Socket ConectaDesde(const std::string& origen, uint16_t puerto);

// The operator's stop a test sends the gateway: SIGTERM; on Windows a Ctrl-C in the
// gateway's console (SIGINT), since SIGTERM stands there for the console's close,
// which takes a window to close.
#ifdef _WIN32
inline constexpr int kSenalParada = SIGINT;
#else
inline constexpr int kSenalParada = SIGTERM;
#endif

// The gateway under test.
class Pasarela {
 public:
  struct Ajustes {
    std::map<std::string, std::string> entorno;  // beside MVL_DBGL=2 and CHECK_DNS=0
    int escala = 6;                              // MVL_TIMESCALE: 60 s set-up waits take 10 s
    std::string ipPermitidas;                    // "ipPermitidas.cfg", when not empty
    std::string ipNoTraza;                       // "ipnotraza.cfg", when not empty
    long limiteDescriptores = 0;                 // RLIMIT_NOFILE of the process, when not 0
    bool soloLimiteBlando = false;               // lower only the soft limit (the hard one stays)
    bool sinSigxfsz = false;                     // SIGXFSZ ignored (a file size limit fails writes)
  };

  // Picks the listening port (or takes `puerto`); the configuration is written by
  // Arranca.
  Pasarela();
  explicit Pasarela(uint16_t puerto);
  ~Pasarela();

  uint16_t puerto() const { return puerto_; }
  const prueba::DirTemporal& dir() const { return dir_; }
  prueba::Proceso& proceso() { return *proceso_; }

  // Writes `cfg` as mvlproxy.cfg, starts mvlproxy and waits until its listener opens.
  ::testing::AssertionResult Arranca(const std::string& cfg, const Ajustes& ajustes);
  ::testing::AssertionResult Arranca(const std::string& cfg) { return Arranca(cfg, Ajustes{}); }

  // A partner's (or host's) connection to the gateway's listener.
  Socket Conecta() const;

  // Sends `sig` to the gateway: it is the test's own stop, not an end by itself.
  bool Senal(int sig);
  // Asks the running gateway to read its configuration again, as an operator does
  // (SIGHUP; on Windows its named reload event).  False when it has ended.
  bool Recarga();
  // Its exit status once it ended within `plazo`.
  std::optional<int> Espera(Plazo plazo = kPlazo) { return proceso_->Espera(plazo); }
  // The same for a gateway the test expects to end by itself.
  std::optional<int> EsperaFin(Plazo plazo = kPlazo);

  std::string Diario() const;
  // Waits until the journal holds `texto` `veces` times.
  ::testing::AssertionResult EsperaDiario(const std::string& texto, int veces = 1, Plazo plazo = kPlazo) const;
  std::string Errores() const;

 private:
  prueba::DirTemporal dir_;
  uint16_t puerto_;
  std::unique_ptr<prueba::Proceso> proceso_;
  bool detenida_ = false;  // the test stopped it
};

// A partner's call in relay: the partner's socket and the host's.
struct Llamada {
  Socket socio;
  Socket host;
};

// Calls the gateway from `origen` (127.0.0.1 when empty) with the user data `datos`
// and takes the call at `host`, once the host has read its whole record.
::testing::AssertionResult Llama(const Pasarela& gw, Oyente& host, Llamada* l, const std::string& datos,
                                 const std::string& origen = "");

}  // namespace e2e
