#include "service/actividad.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/ficheros/ficheros.h"
#include "platform/procesos.h"
#include "service/marco.h"

namespace {

// The composed message of EscribeActividadF; longer ones are cut.
constexpr std::size_t kMaxMensaje = 1024;

}  // namespace

std::string LineaActividad(long long segundos, int milisegundos, const char* mensaje) {
  time_t t = static_cast<time_t>(segundos);
  struct tm local {};
  localtime_r(&t, &local);
  char cabecera[64];
  snprintf(cabecera, sizeof cabecera, "%04d-%02d-%02d-%02d:%02d:%02d:%03d  ", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milisegundos);
  // The full stop always follows, even after a message that ends with one.
  return std::string(cabecera) + (mensaje != nullptr ? mensaje : "") + ".\r\n";
}

std::string RutaActividad() {
  const IdentidadServicio& id = Identidad();
  return id.directorio + procesos::kSeparadorRuta + id.nombre + ".out";
}

void EscribeActividad(const char* mensaje) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string linea = LineaActividad(ms / 1000, static_cast<int>(ms % 1000), mensaje);
  // One write at the end of a file opened for appending, in binary: lines of several
  // threads never mix, and the line ends as written ("\r\n") on both systems.
  const int fd = mvl::ficheros::AbreParaAnadir(RutaActividad().c_str());
  if (fd < 0) return;
  // A line that cannot be written is lost, as one whose file cannot be opened.
  mvl::ficheros::EscribeTodo(fd, linea.data(), linea.size());
  mvl::ficheros::Cierra(fd);
}

void EscribeActividadF(const char* formato, ...) {
  char mensaje[kMaxMensaje];
  va_list ap;
  va_start(ap, formato);
  vsnprintf(mensaje, sizeof mensaje, formato, ap);
  va_end(ap);
  EscribeActividad(mensaje);
}
