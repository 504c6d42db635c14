// The log server's queries and the way an answer is cut into messages.  A request is
// parsed once and handed to the query its kind names (tablaconsultas.h); the query
// fills the answer header (result and number fields) and gives a data block.  Files
// are looked for in the directory given ("." for the working directory, where the
// server runs).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logserver/contestacion.h"
#include "logserver/registros.h"

namespace bitasrv {

// The journal and its index are the journal library's files (journal/formato.h).
inline constexpr char kFicheroCfgPasarela[] = "mvlproxy.cfg";

// The answer to a request before any query has run: the request copied into the
// header, result 0, no data.
Respuesta NuevaRespuesta(const PeticionCruda& cruda);

// Writes the request's parsed view at level 2; each query does when it takes the
// request up.
void EscribeVistaPeticion(const Peticion& p);

// Where the state query looks for a running gateway: the names of the active
// services (error code of the listing, 0 when it worked) and the executable names of
// the running processes (without their directories).
struct FuenteEstado {
  std::function<int(std::vector<std::string>&)> serviciosActivos;
  std::function<int(std::vector<std::string>&)> procesos;
};

// The platform's service manager and process list.
FuenteEstado FuenteEstadoSistema();

inline constexpr char kServicioPasarela[] = "mvlproxyserv";
// The gateway's program names: the listener program of the product's line, and this
// system's console gateway.
inline constexpr const char* kProgramasPasarela[] = {"mvlproxyth", "mvlproxy"};

// A journal answer up to this size is kept as it is chosen: any answer a console
// pages with MaxBytes (at most 65535) is read once.
inline constexpr std::size_t kMemoriaRespuesta = 64 * 1024;

// What a query sees besides the request.
struct Entorno {
  FuenteEstado fuente;
  std::string dir = ".";
  // The largest message: an answer that does not fit in one is result 2.
  std::size_t limite = kMaxMensaje;
  // The most data of a journal answer kept in memory while its lines are chosen; a
  // larger answer is read again from the journal as its messages go out.
  std::size_t memoriaRespuesta = kMemoriaRespuesta;

  // A file of the folder the queries look in.
  std::string Ruta(const char* nombre) const { return dir.empty() ? std::string(nombre) : dir + "/" + nombre; }
};

// The answer to the request in a payload of `n` bytes (only its first 104 count; a
// shorter one reads as zeros past its end), to be worked out and sent a piece at a
// time.  The lines that say which query it is are written now.
std::unique_ptr<Contestacion> Contesta(const void* carga, std::size_t n, const Entorno& e);

// The same answer worked out whole, before it is cut into messages.
Respuesta Responde(const void* carga, std::size_t n, const Entorno& e);

// Writes the index of `diario` into `indice` (created or emptied, and put in place
// whole), holding the journal's lock meanwhile.  0, or -1 when the index cannot be
// created or written.
int ReconstruyeIndice(const std::string& diario, const std::string& indice);

// --- the answer on the wire ---------------------------------------------------------------

// The messages of a whole answer (Mensajero's cut).
std::vector<MensajeRespuesta> MensajesRespuesta(const Respuesta& r, std::size_t limite = kMaxMensaje);

// The level-2 line of a message sent (none for the empty one that ends an answer).
void AnotaEnvio(const Mensajero& m);

// --- one request, start to end -------------------------------------------------------------

// Sends one message 130 with this payload to the request's sender; 0, or the IPC
// library's negative code.
using EnviaMensaje = std::function<int(const std::string& carga)>;

// Runs the request and sends its answer, each message as soon as it is ready.
void AtiendePeticion(const void* carga, std::size_t n, const Entorno& e, const EnviaMensaje& envia);

}  // namespace bitasrv
