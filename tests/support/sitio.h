// A site for the service programs under test: a temporary directory that holds the
// service database, the registry file and the programs' own directory, where a copy
// of each program runs as the service manager starts it (the service's working
// directory is its program's directory, so each test needs its own copy).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "tests/support/ficheros.h"
#include "tests/support/proceso.h"

namespace sitioservicio {

using namespace std::chrono_literals;
using prueba::Plazo;

// Deadline of every wait on a program; generous for sanitizer builds, never reached
// when things work.
inline constexpr Plazo kPlazo = 30s;

using prueba::Resultado;

class Sitio {
 public:
  // `subdir` is the programs' directory inside the site (blanks allowed).
  explicit Sitio(const std::string& subdir = "bin");
  // Ends every service of the site that still runs; fails the test on a service
  // left running or a sanitizer report.
  ~Sitio();
  Sitio(const Sitio&) = delete;
  Sitio& operator=(const Sitio&) = delete;

  const std::string& base() const { return dir_.ruta(); }
  const std::string& bin() const { return bin_; }
  std::string EnBin(const std::string& nombre) const { return bin_ + "/" + nombre; }
  std::string LeeBin(const std::string& nombre) const { return prueba::LeeFichero(EnBin(nombre)); }
  void EscribeBin(const std::string& nombre, const std::string& texto) const;

  // Copies build/bin/<programa> into the programs' directory; its path there.
  std::string Copia(const std::string& programa) const;

  // The registry file of the site (absent until written).
  void Registro(const std::string& texto) const;

  // The environment every program of the site gets: the database, the registry, the
  // time scale, sanitizer reports in files of the site (the destructor fails the
  // test on any), and none of the gateway's settings from the test's own environment.
  prueba::Proceso::Opciones Opciones(const std::map<std::string, std::string>& extra = {});

  // Runs a program to its end; a program still running at the deadline fails the test.
  Resultado Ejecuta(const std::string& programa, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra = {}, Plazo plazo = kPlazo);
  // mvlsc with these words.
  Resultado Sc(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {});

  // The installed record / the status of a service; ::testing failures when missing.
  int Config(const std::string& nombre, scm::ConfigServicio& config) const;
  scm::EstadoProceso Estado(const std::string& nombre) const;
  // Waits until the service's process is gone and its status reads STOPPED.
  ::testing::AssertionResult EsperaParado(const std::string& nombre, pid_t pid, Plazo plazo = kPlazo) const;

 private:
  prueba::DirTemporal dir_;
  std::string bin_;
  int ejecuciones_ = 0;
};

// The status reports a service sends to systemd, caught on a datagram socket that
// stands for NOTIFY_SOCKET.
class Notificaciones {
 public:
  explicit Notificaciones(const std::string& ruta);
  ~Notificaciones();
  Notificaciones(const Notificaciones&) = delete;
  Notificaciones& operator=(const Notificaciones&) = delete;
  const std::string& ruta() const { return ruta_; }
  // The next report, or nullopt when none came in time.
  std::optional<std::string> Recibe(Plazo plazo = kPlazo);
  // The states of the reports ("RUNNING", "STOPPED", ...) until `estado` came, in
  // order; empty when it did not come in time.
  std::vector<std::string> Hasta(const std::string& estado, Plazo plazo = kPlazo);

 private:
  std::string ruta_;
  int fd_ = -1;
};

// The lines of an activity file without their time heads ("...  <message>.\r\n" ->
// "<message>."), in order.
std::vector<std::string> Mensajes(const std::string& actividad);

// True when `textos` occur in `lineas` in this order (each a whole message).
::testing::AssertionResult EnOrden(const std::vector<std::string>& lineas, const std::vector<std::string>& textos);

}  // namespace sitioservicio
