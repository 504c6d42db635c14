// mvlconsulta: a console of the log server.  It connects to the server's queue as a
// peer, announces itself, sends one request (message 130) per page and shows the
// answer as a person reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "logserver/registros.h"

namespace consulta {

struct Opciones {
  std::string host = "127.0.0.1";
  int puerto = 0;                // 0: key base + the log server's type
  int32_t tipoCliente = 'M';     // a type the queue accepts from senders
  bitasrv::Peticion peticion;    // kind, filters, limits
  int paginas = 1;               // 0: until the journal gives no more
  bool crudo = false;            // header fields and data as received
  bool ayuda = false;
  bool version = false;
  std::chrono::milliseconds plazo{0};  // 0: the default wait per message
};

// The defaults of a request: the journal query, no filters ('0's), no limits.
bitasrv::Peticion PeticionPorDefecto();

// Reads the command line.  False, with a message in `error`, for an unknown option,
// a missing or bad value.
bool LeeOpciones(int argc, char** argv, Opciones& op, std::string& error);

void EscribeAyuda(std::ostream& out, const char* programa);

// One answer as it came: the header and the data of all its messages.
struct Respuesta {
  bitasrv::Cabecera cabecera{};
  bitasrv::VistaCabecera vista;
  std::string datos;
  std::vector<std::size_t> mensajes;  // payload size of each message 130 received
};

// A connection to the server's queue, announced with ON and closed with OFF.
class Conexion {
 public:
  Conexion() = default;
  ~Conexion();
  Conexion(const Conexion&) = delete;
  Conexion& operator=(const Conexion&) = delete;

  // False, with a message in `error`, when the queue cannot be reached.
  bool Abre(const Opciones& op, std::string& error);

  // Sends the request and gathers its answer: the first message, and when the
  // result says more follow, every message up to the empty one that ends it.
  bool Pregunta(const bitasrv::Peticion& p, Respuesta& r, std::string& error);

 private:
  int fd_ = -1;
  int32_t tipo_ = 0;
  int32_t instancia_ = 0;
  std::chrono::milliseconds plazo_{0};
};

// --- showing an answer -----------------------------------------------------------------

// The state: "running" (result 0) or "stopped".
std::string TextoEstado(const Respuesta& r);

// The configuration file with its line feeds restored ('&' back to a line feed);
// false when the block is not a count and its bytes.
bool TextoCfg(const Respuesta& r, std::string& texto);

// One line per journal entry: "N. date time entity entity application text".
bool TextoLog(const Respuesta& r, std::string& texto);

// The header fields and the message sizes, one "name=value" per line.
std::string TextoCrudo(const Respuesta& r);

// The request that continues a journal answer: forwards from its highest record,
// backwards from its lowest; false when there is nothing further that way.
bool SiguientePagina(const bitasrv::Peticion& anterior, const Respuesta& r, bitasrv::Peticion& siguiente);

// Exit statuses: the answer's meaning for scripts.
inline constexpr int kSalidaHecho = 0;       // result 0 or 2
inline constexpr int kSalidaNada = 1;        // result 17: stopped, nothing found, failure
inline constexpr int kSalidaNoServida = 2;   // result 16
inline constexpr int kSalidaConexion = 3;    // the queue could not be reached or answered wrong
inline constexpr int kSalidaUso = 64;

// The whole program.
int Ejecuta(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace consulta
