#include "service/actividad.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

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
  return id.directorio + "/" + id.nombre + ".out";
}

void EscribeActividad(const char* mensaje) {
  timespec ahora {};
  clock_gettime(CLOCK_REALTIME, &ahora);
  std::string linea = LineaActividad(ahora.tv_sec, static_cast<int>(ahora.tv_nsec / 1000000), mensaje);
  // One write on a file opened for appending: lines of several threads never mix.
  int fd = open(RutaActividad().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, linea.data(), linea.size());
  (void)n;  // a line that cannot be written is lost, as one whose file cannot be opened
  close(fd);
}

void EscribeActividadF(const char* formato, ...) {
  char mensaje[kMaxMensaje];
  va_list ap;
  va_start(ap, formato);
  vsnprintf(mensaje, sizeof mensaje, formato, ap);
  va_end(ap);
  EscribeActividad(mensaje);
}
