// A site on Windows for the service programs under test: one folder that holds the
// programs, copied from the build as an administrator lays them out, with their
// configuration and the files they write (a service works in its program's folder).
// The services are installed in the system's own service manager and read the
// system's registry; the test drives them with the system's own tools (sc.exe,
// reg.exe) and, where sc.exe has no word for a control (Wine's has no pause), with
// ControlService.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "tests/support/ficheros.h"
#include "tests/support/proceso.h"

namespace sitiowindows {

using namespace std::chrono_literals;
using prueba::Plazo;
using prueba::Resultado;

// Deadline of every wait on a program or a service; never reached when things work,
// generous for a loaded machine under Wine.
inline constexpr Plazo kPlazo = 60s;

class Sitio {
 public:
  Sitio();
  // Stops and deletes every service the site installed that is still there, so that
  // a failed test leaves nothing running in the prefix.
  ~Sitio();
  Sitio(const Sitio&) = delete;
  Sitio& operator=(const Sitio&) = delete;

  // The site's folder, in the system's own form (backslashes), as the service
  // manager and the programs name it.
  const std::string& dir() const { return dir_; }
  std::string En(const std::string& nombre) const { return dir_ + "\\" + nombre; }
  std::string Lee(const std::string& nombre) const { return prueba::LeeFichero(En(nombre)); }
  void Escribe(const std::string& nombre, const std::string& texto) const { prueba::EscribeFichero(En(nombre), texto); }

  // Copies the build's file `nombre` (a program or a DLL, with its extension) into
  // the site; its path there.
  std::string Copia(const std::string& nombre) const;

  // Runs a program to its end (standard output and error apart), from a folder that
  // is not the site's; a program still running at the deadline fails the test.
  Resultado Ejecuta(const std::string& programa, const std::vector<std::string>& args, Plazo plazo = kPlazo);
  // A program of the system's folder (sc.exe, reg.exe).
  Resultado Sistema(const std::string& programa, const std::vector<std::string>& args);

  // Remembers a service the test installed, for the destructor.
  void Instalado(const std::string& servicio) { servicios_.push_back(servicio); }

 private:
  prueba::DirTemporal base_;
  std::string dir_;
  std::string salidas_;  // where the standard streams of the programs run go
  std::vector<std::string> servicios_;
  int ejecuciones_ = 0;
};

// The status of an installed service (a failure of the test when it cannot be read).
scm::EstadoProceso Estado(const std::string& servicio);

// Waits until the service's state is `estado`; the last status seen in the message
// when it does not come in time.
::testing::AssertionResult EsperaEstado(const std::string& servicio, scm::Estado estado, Plazo plazo = kPlazo);

// ControlService: the status the service answered with; a failure of the test when
// the control was refused.
scm::EstadoProceso Control(const std::string& servicio, uint32_t control);

// The installed record; a failure of the test when the service is not there.
scm::ConfigServicio Config(const std::string& servicio);

// The processes running the program file `programa` (a full path), by identity of
// the file, not of its spelling.
std::vector<pid_t> ProcesosDe(const std::string& programa);

// The module files (the program, then its DLLs) the running process `pid` has loaded.
std::vector<std::string> Modulos(pid_t pid);

}  // namespace sitiowindows
