// The manager's side: installed records, their status and the list of services.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errores.h"
#include "platform/scm.h"
#include "platform/scm_interno.h"

namespace scm {

using namespace interno;

namespace {

Campos CamposConfig(const ConfigServicio& c) {
  return Campos{
      {"nombre", c.nombre},
      {"nombreVisible", c.nombreVisible},
      {"descripcion", c.descripcion},
      {"lineaComandos", c.lineaComandos},
      {"arranque", std::to_string(static_cast<uint32_t>(c.arranque))},
      {"cuenta", c.cuenta},
      {"tipo", std::to_string(c.tipoServicio)},
      {"dependencias", c.dependencias},
  };
}

ConfigServicio ConfigDeCampos(Campos c) {
  ConfigServicio r;
  r.nombre = c["nombre"];
  r.nombreVisible = c["nombreVisible"];
  r.descripcion = c["descripcion"];
  r.lineaComandos = c["lineaComandos"];
  unsigned long a = strtoul(c["arranque"].c_str(), nullptr, 10);
  r.arranque = a >= 2 && a <= 4 ? static_cast<TipoArranque>(a) : TipoArranque::Manual;
  r.cuenta = c["cuenta"];
  r.tipoServicio = static_cast<uint32_t>(strtoul(c["tipo"].c_str(), nullptr, 10));
  r.dependencias = c["dependencias"];
  return r;
}

bool EsActivo(const EstadoProceso& e) { return e.estado.estado != Estado::Parado; }

// Removes what a stopped service left in its folder, and the folder.
void LimpiaCarpeta(const std::string& dir) {
  for (const char* f : {kArchivoEstado, kArchivoControl, kArchivoBloqueo}) unlink(Ruta(dir, f).c_str());
  rmdir(dir.c_str());
}

bool CuentaAdmitida(const std::string& cuenta) {
  Usuario u;
  bool existe = false;
  CuentaDeUsuario(cuenta, u, existe);
  return existe;
}

// The folder of a new service of a user's account: the running service writes its
// status, control socket and lock there, as that user.  Group-writable for the user's
// group, and sticky, so that nobody but root replaces the record root wrote (which
// says what root runs).  Only root can give a folder away; anyone else runs their
// own services, in their own folder.
int PreparaCarpetaDeCuenta(const std::string& dir, const std::string& cuenta) {
  Usuario u;
  bool existe = false;
  if (geteuid() != 0 || !CuentaDeUsuario(cuenta, u, existe)) return 0;
  if (chown(dir.c_str(), 0, u.gid) != 0 || chmod(dir.c_str(), 01775) != 0) return errno;
  return 0;
}

}  // namespace

std::string TextoError(int codigo) {
  switch (codigo) {
    case kOk: return "The operation completed successfully";
    case kControlInvalido: return "The requested control is not valid for this service";
    case kServicioNoResponde: return "The service did not respond to the request in time";
    case kServicioEnMarcha: return "An instance of the service is already running";
    case kCuentaInvalida: return "The account name is invalid or does not exist";
    case kServicioDeshabilitado: return "The service is disabled";
    case kServicioNoExiste: return "The specified service does not exist as an installed service";
    case kNoAceptaControles: return "The service cannot accept control messages at this time";
    case kServicioNoActivo: return "The service has not been started";
    case kSinGestor: return "The process was not started by the service manager";
    case kProcesoAbortado: return "The process terminated unexpectedly";
    case kMarcadoParaBorrar: return "The specified service has been marked for deletion";
    case kServicioExiste: return "The specified service already exists";
    case kNombreInvalido: return "The service name is not valid";
    default: return TextoErrorSistema(codigo);
  }
}

// The Linux manager keeps no handles: its records name folders.
AsaScm::~AsaScm() = default;

std::string DirectorioBase() {
  const char* d = getenv(kVarDirectorio);
  return d != nullptr && *d != '\0' ? d : kDirPorDefecto;
}

int AbreGestor(Acceso acceso, Gestor& gestor) {
  gestor.dir = DirectorioBase();
  struct stat st {};
  if (stat(gestor.dir.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return err;
    if (acceso == Acceso::Lectura) return 0;
    // Parents first, as mkdir -p; a parent made by someone else meanwhile is fine.
    for (size_t p = gestor.dir.find('/', 1); ; p = gestor.dir.find('/', p + 1)) {
      std::string parte = gestor.dir.substr(0, p);
      if (mkdir(parte.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      if (p == std::string::npos) break;
    }
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  int modo = acceso == Acceso::Total ? (R_OK | W_OK | X_OK) : (R_OK | X_OK);
  return access(gestor.dir.c_str(), modo) == 0 ? 0 : errno;
}

int Abre(const Gestor& gestor, const std::string& nombre, Servicio& servicio) {
  if (!NombreValido(nombre)) return kNombreInvalido;
  std::string dir = gestor.dir + "/" + nombre;
  if (access(Ruta(dir, kArchivoConfig).c_str(), F_OK) != 0)
    return errno == ENOENT || errno == ENOTDIR ? kServicioNoExiste : errno;
  servicio = Servicio{dir, nombre, AsaScm()};
  return 0;
}

int Crea(const Gestor& gestor, const ConfigServicio& config, Servicio& servicio) {
  if (!NombreValido(config.nombre)) return kNombreInvalido;
  if (!CuentaAdmitida(config.cuenta)) return kCuentaInvalida;
  std::string dir = gestor.dir + "/" + config.nombre;
  if (mkdir(dir.c_str(), 0755) != 0) {
    if (errno != EEXIST) return errno;
    if (access(Ruta(dir, kArchivoConfig).c_str(), F_OK) == 0) return kServicioExiste;
    // A folder without a record: a deleted service, still running or left behind.
    EstadoProceso e;
    if (LeeEstado(dir, e) == 0 && EsActivo(e)) return kMarcadoParaBorrar;
  }
  ConfigServicio c = config;
  if (c.cuenta.empty()) c.cuenta = kCuentaSistema;
  if (int err = PreparaCarpetaDeCuenta(dir, c.cuenta); err != 0) return err;
  int err = CreaExclusivo(Ruta(dir, kArchivoConfig), FormateaCampos(CamposConfig(c)));
  if (err == EEXIST) return kServicioExiste;
  if (err != 0) return err;
  servicio = Servicio{dir, config.nombre, AsaScm()};
  return 0;
}

int LeeConfig(const Servicio& servicio, ConfigServicio& config) {
  std::string texto;
  int err = LeeArchivo(Ruta(servicio.dir, kArchivoConfig), texto);
  if (err == ENOENT) return kMarcadoParaBorrar;
  if (err != 0) return err;
  config = ConfigDeCampos(LeeCampos(texto));
  config.nombre = servicio.nombre;
  return 0;
}

int Describe(const Servicio& servicio, const std::string& descripcion) {
  ConfigServicio c;
  if (int err = LeeConfig(servicio, c); err != 0) return err;
  c.descripcion = descripcion;
  return EscribeAtomico(Ruta(servicio.dir, kArchivoConfig), FormateaCampos(CamposConfig(c)));
}

int Borra(const Servicio& servicio) {
  if (unlink(Ruta(servicio.dir, kArchivoConfig).c_str()) != 0)
    return errno == ENOENT ? kMarcadoParaBorrar : errno;
  // A running service keeps its folder; its dispatcher clears it when it stops.
  EstadoProceso e;
  if (LeeEstado(servicio.dir, e) == 0 && !EsActivo(e)) LimpiaCarpeta(servicio.dir);
  return 0;
}

int Consulta(const Servicio& servicio, EstadoProceso& estado) {
  return LeeEstado(servicio.dir, estado);
}

int ListaServicios(const Gestor& gestor, bool soloActivos, std::vector<Entrada>& lista) {
  lista.clear();
  DIR* d = opendir(gestor.dir.c_str());
  if (d == nullptr) return errno == ENOENT ? 0 : errno;
  while (dirent* de = readdir(d)) {
    std::string nombre = de->d_name;
    Servicio s;
    if (!NombreValido(nombre) || Abre(gestor, nombre, s) != 0) continue;
    Entrada e;
    ConfigServicio c;
    // A record deleted meanwhile is simply not listed.
    if (LeeConfig(s, c) != 0 || Consulta(s, e.estado) != 0) continue;
    if (soloActivos && !EsActivo(e.estado)) continue;
    e.nombre = nombre;
    e.nombreVisible = c.nombreVisible;
    lista.push_back(std::move(e));
  }
  closedir(d);
  std::sort(lista.begin(), lista.end(), [](const Entrada& a, const Entrada& b) { return a.nombre < b.nombre; });
  return 0;
}

std::vector<std::string> PartesLineaComandos(const std::string& linea) {
  std::vector<std::string> partes;
  std::string actual;
  bool enPalabra = false, entreComillas = false;
  for (char c : linea) {
    if (c == '"') {
      entreComillas = !entreComillas;
      enPalabra = true;
    } else if ((c == ' ' || c == '\t') && !entreComillas) {
      if (enPalabra) partes.push_back(std::move(actual));
      actual.clear();
      enPalabra = false;
    } else {
      actual += c;
      enPalabra = true;
    }
  }
  if (enPalabra) partes.push_back(std::move(actual));
  // An unclosed quote leaves the line's meaning unknown: launch nothing.
  if (entreComillas || (!partes.empty() && partes[0].empty())) partes.clear();
  return partes;
}

}  // namespace scm
