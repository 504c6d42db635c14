// mvl_unidades: what the package knows of its services, made from the services' own
// definitions (name, display name, description) and by mvlsc's unit writer, so that
// the package's units and `mvlsc unit` never disagree.
//
//   mvl_unidades DIR_SALIDA DIR_TRABAJO DIR_SCM DIR_ETC DIR_LOG PLANTILLA...
//
// Writes DIR_SALIDA/<service>.service for each packaged service, and each template
// (a maintainer script, logrotate's rule) to DIR_SALIDA under its own name without
// ".in", with these words replaced:
//
//   @SERVICIOS@   the services' names, blank-separated
//   @UNIDADES@    their units' names
//   @USUARIO@     the system user the services run as
//   @DIR_SCM@     the service database the units name
//   @DIR_TRABAJO@ the folder of the services' working folders
//   @DIR_ETC@     the site's configuration folder
//   @DIR_LOG@     the folder of the logs rsyslog keeps for the package
//   @ALTAS@       (a line of its own) one command per service that installs its
//                 record in the database unless it is there already
//
// A service of the package works in DIR_TRABAJO/<service>, where a link to its
// program stands: started through that link (by its unit or by `mvlsc start`), the
// service takes the link's folder as its own, as a service takes its program's.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/service/proxyservicio.h"
#include "logservice/servidorlog.h"
#include "tools/mvlsc/mvlsc.h"

namespace {

const DefinicionServicio* const kServicios[] = {&kDefinicionServicioProxy, &kDefinicionServidorLog};

// The services need no root: a system user of their own runs them, under systemd
// and under the service manager alike.
constexpr const char* kUsuario = "morvale";

// The services' records as the package installs them.
scm::ConfigServicio Registro(const DefinicionServicio& def, const std::string& dirTrabajo) {
  scm::ConfigServicio c;
  c.nombre = def.nombre;
  c.nombreVisible = def.nombreVisible;
  c.descripcion = def.descripcion;
  c.lineaComandos = dirTrabajo + "/" + def.nombre + "/" + def.nombre;
  c.arranque = scm::TipoArranque::Automatico;
  c.cuenta = kUsuario;
  return c;
}

// One word for the shell, whatever it holds.
std::string Comillas(const std::string& w) {
  std::string r = "'";
  for (char c : w) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

void Reemplaza(std::string& texto, const std::string& que, const std::string& por) {
  for (std::size_t p = 0; (p = texto.find(que, p)) != std::string::npos; p += por.size()) texto.replace(p, que.size(), por);
}

bool Escribe(const std::string& ruta, const std::string& texto) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << texto;
  if (f.flush()) return true;
  fprintf(stderr, "mvl_unidades: cannot write %s\n", ruta.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fputs("usage: mvl_unidades DIR_SALIDA DIR_TRABAJO DIR_SCM DIR_ETC DIR_LOG PLANTILLA...\n", stderr);
    return 2;
  }
  const std::string salida = argv[1], dirTrabajo = argv[2], dirScm = argv[3], dirEtc = argv[4], dirLog = argv[5];
  std::string servicios, unidades, altas;
  for (const DefinicionServicio* def : kServicios) {
    const scm::ConfigServicio c = Registro(*def, dirTrabajo);
    std::string unidad;
    if (int err = mvlsc::TextoUnidad(c, dirScm, unidad); err != 0) {
      fprintf(stderr, "mvl_unidades: no unit for %s (%d)\n", c.nombre.c_str(), err);
      return 1;
    }
    if (!Escribe(salida + "/" + c.nombre + ".service", unidad)) return 1;
    servicios += (servicios.empty() ? "" : " ") + c.nombre;
    unidades += (unidades.empty() ? "" : " ") + c.nombre + ".service";
    altas += "\tmvlsc qc " + Comillas(c.nombre) + " >/dev/null 2>&1 ||\n\t\tmvlsc create " + Comillas(c.nombre) + " " +
             Comillas(c.lineaComandos) + " --display " + Comillas(c.nombreVisible) + " --description " +
             Comillas(c.descripcion) + " --start auto --account " + Comillas(c.cuenta) + " >/dev/null\n";
  }
  for (int i = 6; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    std::stringstream plantilla;
    plantilla << f.rdbuf();
    if (!f) {
      fprintf(stderr, "mvl_unidades: cannot read %s\n", argv[i]);
      return 1;
    }
    std::string texto = plantilla.str();
    Reemplaza(texto, "@ALTAS@\n", altas);
    Reemplaza(texto, "@SERVICIOS@", servicios);
    Reemplaza(texto, "@UNIDADES@", unidades);
    Reemplaza(texto, "@DIR_SCM@", dirScm);
    Reemplaza(texto, "@DIR_TRABAJO@", dirTrabajo);
    Reemplaza(texto, "@USUARIO@", kUsuario);
    Reemplaza(texto, "@DIR_ETC@", dirEtc);
    Reemplaza(texto, "@DIR_LOG@", dirLog);
    std::string nombre = argv[i];
    nombre = nombre.substr(nombre.rfind('/') + 1);
    if (nombre.size() > 3 && nombre.ends_with(".in")) nombre.resize(nombre.size() - 3);
    if (!Escribe(salida + "/" + nombre, texto)) return 1;
  }
  return 0;
}
