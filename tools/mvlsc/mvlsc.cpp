// mvlsc: the operator's service tool (after sc.exe) for the service manager of the
// Linux build.  Each command is one function over the platform layer; failures are
// printed as "[SC] <operation> FAILED <code>:" and the program ends with status 1.
#include "tools/mvlsc/mvlsc.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/scm.h"

namespace mvlsc {

namespace {

using Args = std::vector<std::string>;

constexpr const char* kAyuda =
    "Uso: mvlsc <orden> [argumentos]\n"
    "\n"
    "Ordenes:\n"
    "  start NOMBRE [parametros...]  arranca el servicio y espera a que deje START_PENDING;\n"
    "                                los parametros llegan a su funcion principal\n"
    "  stop NOMBRE                   envia STOP y espera a que el servicio se pare\n"
    "  pause NOMBRE                  envia PAUSE y espera a que quede en pausa\n"
    "  continue NOMBRE               envia CONTINUE y espera a que vuelva a RUNNING\n"
    "  interrogate NOMBRE            pide al servicio que informe de su estado\n"
    "  query NOMBRE                  estado, pid y codigos de salida\n"
    "  qc NOMBRE                     registro instalado del servicio\n"
    "  list                          servicios instalados con su estado\n"
    "  create NOMBRE LINEA [--display TEXTO] [--description TEXTO]\n"
    "         [--start auto|demand|disabled]\n"
    "                                instala un servicio con esa linea de comandos\n"
    "  description NOMBRE TEXTO      cambia la descripcion\n"
    "  delete NOMBRE                 elimina el servicio (al pararse si esta en marcha)\n"
    "  unit NOMBRE                   escribe una unidad de systemd (Type=notify) para el\n"
    "                                servicio instalado\n"
    "\n"
    "Entorno: MVL_SCM_DIR (base de datos de servicios, por defecto /var/lib/morvale/scm).\n"
    "El servicio arranca con el entorno de quien lo arranca y el directorio \"/\".\n";

int Falla(const char* operacion, int codigo) {
  fprintf(stderr, "[SC] %s FAILED %d:\n\n%s\n", operacion, codigo, scm::TextoError(codigo).c_str());
  return 1;
}

int Uso() {
  fputs(kAyuda, stderr);
  return 2;
}

std::string Controles(uint32_t c) {
  std::string r;
  r += (c & scm::kAceptaParar) ? "STOPPABLE" : "NOT_STOPPABLE";
  r += (c & scm::kAceptaPausaContinuar) ? ", PAUSABLE" : ", NOT_PAUSABLE";
  return r;
}

void MuestraEstado(const std::string& nombre, const scm::EstadoProceso& p) {
  const scm::EstadoServicio& e = p.estado;
  printf("\nSERVICE_NAME: %s\n", nombre.c_str());
  printf("        TYPE               : %x\n", e.tipoServicio);
  printf("        STATE              : %u  %s\n", static_cast<unsigned>(e.estado), scm::NombreEstado(e.estado));
  printf("                                (%s)\n", Controles(e.controlesAceptados).c_str());
  printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", e.codigoSalidaWin32, e.codigoSalidaWin32);
  printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", e.codigoSalidaServicio, e.codigoSalidaServicio);
  printf("        CHECKPOINT         : 0x%x\n", e.puntoControl);
  printf("        WAIT_HINT          : 0x%x\n", e.esperaIndicada);
  printf("        PID                : %d\n", static_cast<int>(p.pid));
}

// Opens the manager and the service; prints the failure.
int AbreServicio(const char* operacion, const std::string& nombre, scm::Acceso acceso, scm::Servicio& s) {
  scm::Gestor g;
  if (int err = scm::AbreGestor(acceso, g); err != 0) return Falla("OpenSCManager", err);
  if (int err = scm::Abre(g, nombre, s); err != 0) return Falla(operacion, err);
  return 0;
}

int Start(const Args& a) {
  if (a.size() < 2) return Uso();
  scm::Servicio s;
  if (AbreServicio("StartService", a[1], scm::Acceso::Lectura, s) != 0) return 1;
  scm::EstadoProceso e;
  int err = scm::Arranca(s, Args(a.begin() + 2, a.end()), e);
  if (err != 0) {
    if (err == scm::kProcesoAbortado || err == scm::kServicioNoResponde) MuestraEstado(a[1], e);
    return Falla("StartService", err);
  }
  MuestraEstado(a[1], e);
  // A service that stopped on its way up did not start.
  return e.estado.estado == scm::Estado::Parado ? 1 : 0;
}

struct OrdenControl {
  const char* orden;
  uint32_t control;
  scm::Estado pendiente;  // the state the command waits out
};

constexpr OrdenControl kOrdenes[] = {
    {"stop", scm::kControlParar, scm::Estado::ParadaPendiente},
    {"pause", scm::kControlPausar, scm::Estado::PausaPendiente},
    {"continue", scm::kControlContinuar, scm::Estado::ContinuacionPendiente},
    {"interrogate", scm::kControlInterrogar, scm::Estado::EnMarcha},
};

int Control(const OrdenControl& o, const Args& a) {
  if (a.size() != 2) return Uso();
  scm::Servicio s;
  if (AbreServicio("OpenService", a[1], scm::Acceso::Lectura, s) != 0) return 1;
  scm::EstadoProceso e;
  if (int err = scm::EnviaControl(s, o.control, e); err != 0) return Falla("ControlService", err);
  if (o.control != scm::kControlInterrogar && e.estado.estado == o.pendiente) {
    int err = scm::EsperaMientras(s, o.pendiente, e);
    if (err != 0) {
      MuestraEstado(a[1], e);
      return Falla("ControlService", err);
    }
  }
  MuestraEstado(a[1], e);
  return 0;
}

int Query(const Args& a) {
  if (a.size() != 2) return Uso();
  scm::Servicio s;
  if (AbreServicio("OpenService", a[1], scm::Acceso::Lectura, s) != 0) return 1;
  scm::EstadoProceso e;
  if (int err = scm::Consulta(s, e); err != 0) return Falla("QueryServiceStatus", err);
  MuestraEstado(a[1], e);
  return 0;
}

const char* TextoArranque(scm::TipoArranque t) {
  switch (t) {
    case scm::TipoArranque::Automatico: return "AUTO_START";
    case scm::TipoArranque::Manual: return "DEMAND_START";
    case scm::TipoArranque::Deshabilitado: return "DISABLED";
  }
  return "?";
}

int QueryConfig(const Args& a) {
  if (a.size() != 2) return Uso();
  scm::Servicio s;
  if (AbreServicio("OpenService", a[1], scm::Acceso::Lectura, s) != 0) return 1;
  scm::ConfigServicio c;
  if (int err = scm::LeeConfig(s, c); err != 0) return Falla("QueryServiceConfig", err);
  printf("\nSERVICE_NAME: %s\n", c.nombre.c_str());
  printf("        TYPE               : %x\n", c.tipoServicio);
  printf("        START_TYPE         : %u   %s\n", static_cast<unsigned>(c.arranque), TextoArranque(c.arranque));
  printf("        BINARY_PATH_NAME   : %s\n", c.lineaComandos.c_str());
  printf("        DISPLAY_NAME       : %s\n", c.nombreVisible.c_str());
  printf("        DESCRIPTION        : %s\n", c.descripcion.c_str());
  printf("        DEPENDENCIES       : %s\n", c.dependencias.c_str());
  printf("        SERVICE_START_NAME : %s\n", c.cuenta.c_str());
  return 0;
}

int List(const Args& a) {
  if (a.size() != 1) return Uso();
  scm::Gestor g;
  if (int err = scm::AbreGestor(scm::Acceso::Lectura, g); err != 0) return Falla("OpenSCManager", err);
  std::vector<scm::Entrada> lista;
  if (int err = scm::ListaServicios(g, false, lista); err != 0) return Falla("EnumServicesStatus", err);
  printf("%-24s %-16s %8s  %s\n", "SERVICE_NAME", "STATE", "PID", "DISPLAY_NAME");
  for (const auto& e : lista)
    printf("%-24s %-16s %8d  %s\n", e.nombre.c_str(), scm::NombreEstado(e.estado.estado.estado),
           static_cast<int>(e.estado.pid), e.nombreVisible.c_str());
  return 0;
}

bool LeeArranque(const std::string& t, scm::TipoArranque& r) {
  if (t == "auto") r = scm::TipoArranque::Automatico;
  else if (t == "demand") r = scm::TipoArranque::Manual;
  else if (t == "disabled") r = scm::TipoArranque::Deshabilitado;
  else return false;
  return true;
}

int Create(const Args& a) {
  if (a.size() < 3) return Uso();
  scm::ConfigServicio c;
  c.nombre = a[1];
  c.nombreVisible = a[1];
  c.lineaComandos = a[2];
  for (size_t i = 3; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) return Uso();
    if (a[i] == "--display") c.nombreVisible = a[i + 1];
    else if (a[i] == "--description") c.descripcion = a[i + 1];
    else if (a[i] != "--start" || !LeeArranque(a[i + 1], c.arranque)) return Uso();
  }
  scm::Gestor g;
  if (int err = scm::AbreGestor(scm::Acceso::Total, g); err != 0) return Falla("OpenSCManager", err);
  scm::Servicio s;
  if (int err = scm::Crea(g, c, s); err != 0) return Falla("CreateService", err);
  printf("[SC] CreateService SUCCESS\n");
  return 0;
}

int Description(const Args& a) {
  if (a.size() != 3) return Uso();
  scm::Servicio s;
  if (AbreServicio("OpenService", a[1], scm::Acceso::Total, s) != 0) return 1;
  if (int err = scm::Describe(s, a[2]); err != 0) return Falla("ChangeServiceConfig2", err);
  printf("[SC] ChangeServiceConfig2 SUCCESS\n");
  return 0;
}

int Delete(const Args& a) {
  if (a.size() != 2) return Uso();
  scm::Servicio s;
  if (AbreServicio("OpenService", a[1], scm::Acceso::Total, s) != 0) return 1;
  if (int err = scm::Borra(s); err != 0) return Falla("DeleteService", err);
  printf("[SC] DeleteService SUCCESS\n");
  return 0;
}

}  // namespace

// A word of a unit file: quoted when it holds anything systemd would read apart;
// '%' and '$' are doubled, which systemd reads back as themselves.
std::string PalabraSystemd(const std::string& w) {
  std::string r;
  bool comillas = w.empty();
  for (char c : w) {
    if (c == '%' || c == '$') r += c;
    if (c == '"' || c == '\\') r += '\\';
    if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\'' || c == ';') comillas = true;
    r += c;
  }
  return comillas ? "\"" + r + "\"" : r;
}

int TextoUnidad(const scm::ConfigServicio& c, const std::string& dirBase, std::string& unidad) {
  for (const std::string* t : {&c.lineaComandos, &c.nombreVisible, &dirBase})
    if (t->find_first_of("\r\n") != std::string::npos) return EINVAL;
  std::vector<std::string> partes = scm::PartesLineaComandos(c.lineaComandos);
  if (partes.empty()) return ENOENT;
  std::string exec;
  for (const auto& p : partes) exec += (exec.empty() ? "" : " ") + PalabraSystemd(p);
  std::string visible = c.nombreVisible.empty() ? c.nombre : c.nombreVisible;
  std::string desc;
  for (char ch : visible) desc += ch == '%' ? std::string("%%") : std::string(1, ch);
  unidad = "[Unit]\n";
  unidad += "Description=" + desc + "\n";
  unidad += "After=network-online.target\nWants=network-online.target\n\n";
  unidad += "[Service]\nType=notify\nNotifyAccess=main\n";
  unidad += "Environment=" + PalabraSystemd(std::string(scm::kVarServicio) + "=" + c.nombre) + " " +
            PalabraSystemd(std::string(scm::kVarDirectorio) + "=" + dirBase) + "\n";
  unidad += "ExecStart=" + exec + "\n";
  unidad += "Restart=no\n";
  if (c.arranque == scm::TipoArranque::Automatico) unidad += "\n[Install]\nWantedBy=multi-user.target\n";
  return 0;
}

namespace {

int Unit(const Args& a) {
  if (a.size() != 2) return Uso();
  scm::Servicio s;
  if (AbreServicio("OpenService", a[1], scm::Acceso::Lectura, s) != 0) return 1;
  scm::ConfigServicio c;
  if (int err = scm::LeeConfig(s, c); err != 0) return Falla("QueryServiceConfig", err);
  char base[PATH_MAX];
  std::string dir = scm::DirectorioBase();
  if (realpath(dir.c_str(), base) != nullptr) dir = base;
  std::string unidad;
  if (int err = TextoUnidad(c, dir, unidad); err != 0) return Falla("QueryServiceConfig", err);
  fputs(unidad.c_str(), stdout);
  return 0;
}

}  // namespace

int Ejecuta(int argc, char** argv) {
  Args a(argv + 1, argv + argc);
  if (a.empty()) return Uso();
  const std::string& orden = a[0];
  if (orden == "--help" || orden == "-h" || orden == "help") {
    fputs(kAyuda, stdout);
    return 0;
  }
  if (orden == "start") return Start(a);
  for (const auto& o : kOrdenes)
    if (orden == o.orden) return Control(o, a);
  if (orden == "query") return Query(a);
  if (orden == "qc") return QueryConfig(a);
  if (orden == "list") return List(a);
  if (orden == "create") return Create(a);
  if (orden == "description") return Description(a);
  if (orden == "delete") return Delete(a);
  if (orden == "unit") return Unit(a);
  return Uso();
}

}  // namespace mvlsc
