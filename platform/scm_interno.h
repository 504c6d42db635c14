// What the manager's side and the service's side share beyond the public header:
// file names in a service's folder, the record formats and the control message.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/archivos.h"
#include "platform/scm.h"

namespace scm::interno {

inline constexpr const char* kDirPorDefecto = "/var/lib/morvale/scm";
inline constexpr const char* kArchivoConfig = "servicio";
inline constexpr const char* kArchivoEstado = "estado";
inline constexpr const char* kArchivoControl = "control";
inline constexpr const char* kArchivoBloqueo = "bloqueo";

// Start parameters are few words; the bound keeps a broken launcher from feeding a
// service without end.
inline constexpr size_t kMaxParametros = 64 * 1024;

std::string Ruta(const std::string& dirServicio, const char* archivo);

// A limit on a hung service, scaled but never below kSueloEsperaServicio.
std::chrono::milliseconds Plazo(std::chrono::milliseconds base);

// Records are "clave=valor" lines; values escape '\\', '\n' and '\r' so that any text
// fits on its line.
using Campos = std::map<std::string, std::string>;
std::string FormateaCampos(const Campos& campos);
Campos LeeCampos(const std::string& texto);

// Whole-file helpers.  0 or an errno value.
using plataforma::LeeArchivo;
// Replaces the file whole: readers see the old or the new text, never a mix.
int EscribeAtomico(const std::string& ruta, const std::string& contenido);
// Creates the file with that text only when it does not exist (EEXIST otherwise).
int CreaExclusivo(const std::string& ruta, const std::string& contenido);

// The user a record's account names: false for the system's account (LocalSystem,
// or none) and for a name that is no user; `existe` tells the two apart.
struct Usuario {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> grupos;  // every group the user is in, the primary one included
};
bool CuentaDeUsuario(const std::string& cuenta, Usuario& usuario, bool& existe);

// Start time of a process in clock ticks since boot (from /proc/<pid>/stat), 0 when
// it does not exist or has ended (a zombie nobody reaped yet).  A pid together with this time names one process for good.
uint64_t InicioProceso(pid_t pid);

// The status file of a running service.
std::string FormateaEstado(const EstadoServicio& e, pid_t pid, uint64_t inicio);

// Status as the manager shows it: a process gone without reporting STOPPED reads as
// STOPPED with kProcesoAbortado.  A service never started reads as STOPPED.
// `autor`, when given, receives the pid that wrote the status (0 for none).
int LeeEstado(const std::string& dirServicio, EstadoProceso& estado, pid_t* autor = nullptr);

// The control channel: one request and one answer per connection, as datagrams of
// a SOCK_SEQPACKET socket.
inline constexpr uint32_t kVersionControl = 1;
struct PeticionControl {
  uint32_t version;
  uint32_t control;
};
struct RespuestaControl {
  uint32_t version;
  int32_t error;
  uint32_t tipoServicio;
  uint32_t estado;
  uint32_t controlesAceptados;
  uint32_t codigoSalidaWin32;
  uint32_t codigoSalidaServicio;
  uint32_t puntoControl;
  uint32_t esperaIndicada;
  int32_t pid;
};

}  // namespace scm::interno
