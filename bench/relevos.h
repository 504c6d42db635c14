// The relays under test, each started by the benchmark on loopback in a directory of
// its own and stopped when the object goes: the gateway mvlproxy (as it is, with its
// reverse name look-up, and behind a balancer that speaks the PROXY protocol), a direct connection to the host (no relay: the
// ceiling), and the relays a site would otherwise run for plain TCP: HAProxy in TCP
// mode, socat, and nginx's stream module.  A peer that is not installed is skipped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/proceso.h"

namespace banco {

struct TipoRelevo {
  std::string nombre;    // as shown in the tables and the JSON file
  std::string programa;  // "" for the direct connection
  bool datosUsuario;     // the partner sends the 20-byte user data first
  bool cabeceraProxy;    // ... after a PROXY header (version 2), as a balancer would
};

// Every relay the benchmark knows, the gateway first.
const std::vector<TipoRelevo>& TiposRelevo();

// The gateway, whose figures the run judges, and the relay every target is set
// against (the tables' ratios are taken against it too).
inline constexpr const char* kPasarela = "mvlproxy";
inline constexpr const char* kComparado = "haproxy";

// Calls in relay the gateway admits before it answers new ones with release 11,
// when MVL_MAX_RELAY does not say otherwise.
inline constexpr int kMaxRelevoPasarela = 500;

// How a relay is started beyond its kind.
struct OpcionesRelevo {
  // Calls it must hold at once: the gateway gets MVL_MAX_RELAY when this is above its
  // default, the peers a connection limit that admits them.  0: their defaults.
  int capacidad = 0;
  // Further settings of the gateway (MVL_WORKERS, ...), for runs that try them.
  std::map<std::string, std::string> entornoPasarela;
};

// The environment the gateway runs with in the benchmark (the settings of `o` and of
// the kind: the reverse look-up on or off).
std::map<std::string, std::string> EntornoPasarela(const TipoRelevo& tipo, const OpcionesRelevo& o);

// Where the programs are: mvlproxy beside mvlbench, the peers on the PATH (or their
// usual system folders).  "" when not found.
std::string BuscaPrograma(const std::string& programa, const std::string& dirBin);

class Relevo {
 public:
  // Starts `tipo` on a free loopback port, relaying to 127.0.0.1:`host`.  Check
  // listo() and error().
  Relevo(const TipoRelevo& tipo, uint16_t host, const std::string& dirBin, const OpcionesRelevo& o = {});
  ~Relevo();
  Relevo(const Relevo&) = delete;
  Relevo& operator=(const Relevo&) = delete;

  bool listo() const { return listo_; }
  const std::string& error() const { return error_; }
  const TipoRelevo& tipo() const { return tipo_; }
  uint16_t puerto() const { return puerto_; }
  pid_t pid() const { return proceso_ ? proceso_->pid() : -1; }
  // The working directory (the gateway's journal "log.txt" is there).
  const std::string& dir() const { return dir_.ruta(); }

 private:
  bool Arranca(const std::string& programa, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& entorno);

  TipoRelevo tipo_;
  prueba::DirTemporal dir_;
  uint16_t puerto_ = 0;
  std::unique_ptr<prueba::Proceso> proceso_;
  bool listo_ = false;
  std::string error_;
};

}  // namespace banco
