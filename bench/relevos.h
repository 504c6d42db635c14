// The relays under test, each started by the benchmark on loopback in a directory of
// its own and stopped when the object goes: the gateway mvlproxy (with and without
// its reverse name look-up), a direct connection to the host (no relay: the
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
};

// Every relay the benchmark knows, the gateway first.
const std::vector<TipoRelevo>& TiposRelevo();

// Name of the relay every ratio is taken against.
inline constexpr const char* kReferencia = "mvlproxy";

// Where the programs are: mvlproxy beside mvlbench, the peers on the PATH (or their
// usual system folders).  "" when not found.
std::string BuscaPrograma(const std::string& programa, const std::string& dirBin);

class Relevo {
 public:
  // Starts `tipo` on a free loopback port, relaying to 127.0.0.1:`host`.  Check
  // listo() and error().
  Relevo(const TipoRelevo& tipo, uint16_t host, const std::string& dirBin);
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
