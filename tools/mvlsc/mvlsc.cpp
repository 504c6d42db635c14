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

#include "common/opciones/opciones.h"
#include "platform/scm.h"
#include "service/marco.h"

namespace mvlsc {

namespace {

// The gateway service's program: its unit reloads it with SIGHUP.
constexpr const char* kProgramaPasarela = "mvlproxyserv";

using Args = std::vector<std::string>;

// The program name used in usage error messages.
constexpr const char* kPrograma = "mvlsc";
// Status for usage errors, distinct from the status 1 that Falla returns.
constexpr int kSalidaUso = 2;

constexpr const char* kAyuda =
    "Usage: mvlsc COMMAND [arguments]\n"
    "\n"
    "Controls the services of the Morvale/PX service manager, after Windows' sc.exe.\n"
    "\n"
    "Commands:\n"
    "  start NAME [parameters...]  start the service and wait until it leaves\n"
    "                              START_PENDING; the parameters reach its service main\n"
    "  stop NAME                   send STOP and wait until the service has stopped\n"
    "  pause NAME                  send PAUSE and wait until the service is paused\n"
    "  continue NAME               send CONTINUE and wait until it runs again\n"
    "  interrogate NAME            ask the service to report its status\n"
    "  query NAME                  state, pid and exit codes\n"
    "  qc NAME                     the installed record of the service\n"
    "  list                        every installed service and its state\n"
    "  create NAME COMMAND_LINE [--display TEXT] [--description TEXT]\n"
    "         [--start auto|demand|disabled] [--account USER]\n"
    "                              install a service that runs COMMAND_LINE (words\n"
    "                              separated by blanks, grouped by double quotes),\n"
    "                              as USER when root starts it (default LocalSystem:\n"
    "                              as whoever starts it)\n"
    "  description NAME TEXT       change the description\n"
    "  delete NAME                 delete the service (when it stops, if it runs)\n"
    "  unit NAME                   print a systemd unit (Type=notify) for the\n"
    "                              installed service\n"
    "\n"
    "Options:\n"
    "  -h, --help                  show this text\n"
    "      --version               show the version\n"
    "\n"
    "A failure prints \"[SC] <operation> FAILED <code>:\" and the reason and exits\n"
    "with status 1; a usage error exits with 2.  Codes above 1000 are the manager's\n"
    "own (1060 not installed, 1062 not running, 1056 already running), those below\n"
    "are system errors (13: access denied).\n"
    "\n"
    "Environment:\n"
    "  MVL_SCM_DIR                 the service database (default /var/lib/morvale/scm)\n"
    "\n"
    "A started service gets the environment of whoever starts it and the working\n"
    "directory \"/\"; a service of the product then works in its program's directory.\n";

// Prints the operation, the code and the manager's text for that code. It always returns 1, so
// callers write `return Falla(...)`.
int Falla(const char* operacion, int codigo) {
  fprintf(stderr, "[SC] %s FAILED %d:\n\n%s\n", operacion, codigo, scm::TextoError(codigo).c_str());
  return 1;
}

// a[0] is the command word. Ejecuta refuses an empty argument list before dispatching, so a[0]
// always exists here.
int Uso(const Args& a) { return mvl::opciones::ErrorUso(kPrograma, "wrong arguments for " + a[0], kSalidaUso); }

// For example, a value holding only kAceptaParar gives "STOPPABLE, NOT_PAUSABLE".
std::string Controles(uint32_t c) {
  std::string r;
  r += (c & scm::kAceptaParar) ? "STOPPABLE" : "NOT_STOPPABLE";
  r += (c & scm::kAceptaPausaContinuar) ? ", PAUSABLE" : ", NOT_PAUSABLE";
  return r;
}

// Prints the block laid out as sc.exe prints a query. TYPE is printed in hex and STATE both as a
// number and by name.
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
  // A manager that cannot be opened is always reported as OpenSCManager; a missing service is
  // reported under the caller's operation name. Either way 1 is returned.
  if (int err = scm::AbreGestor(acceso, g); err != 0) return Falla("OpenSCManager", err);
  if (int err = scm::Abre(g, nombre, s); err != 0) return Falla(operacion, err);
  return 0;
}

int Start(const Args& a) {
  // Only NAME is required; every word after it is passed to the service main as a parameter.
  if (a.size() < 2) return Uso(a);
  scm::Servicio s;
  if (AbreServicio("StartService", a[1], scm::Acceso::Lectura, s) != 0) return 1;
  scm::EstadoProceso e;
  int err = scm::Arranca(s, Args(a.begin() + 2, a.end()), e);
  if (err != 0) {
    // When the process aborted or the service stopped answering, the state it reached is still
    // printed before the failure line.
    if (err == scm::kProcesoAbortado || err == scm::kServicioNoResponde) MuestraEstado(a[1], e);
    return Falla("StartService", err);
  }
  MuestraEstado(a[1], e);
  // A service that stopped on its way up did not start.
  return e.estado.estado == scm::Estado::Parado ? 1 : 0;
}

// One row per control command: the word typed, the control sent, and the pending state waited out.
struct OrdenControl {
  const char* orden;
  uint32_t control;
  scm::Estado pendiente;  // the state the command waits out
};

// interrogate's EnMarcha entry is never waited on, because Control skips the wait for
// kControlInterrogar.
constexpr OrdenControl kOrdenes[] = {
    {"stop", scm::kControlParar, scm::Estado::ParadaPendiente},
    {"pause", scm::kControlPausar, scm::Estado::PausaPendiente},
    {"continue", scm::kControlContinuar, scm::Estado::ContinuacionPendiente},
    {"interrogate", scm::kControlInterrogar, scm::Estado::EnMarcha},
};

int Control(const OrdenControl& o, const Args& a) {
  if (a.size() != 2) return Uso(a);
  scm::Servicio s;
  if (AbreServicio("OpenService", a[1], scm::Acceso::Lectura, s) != 0) return 1;
  scm::EstadoProceso e;
  if (int err = scm::EnviaControl(s, o.control, e); err != 0) return Falla("ControlService", err);
  // The wait happens only if the state just after the control is the pending one. A service that
  // stopped at once is shown without waiting.
  if (o.control != scm::kControlInterrogar && e.estado.estado == o.pendiente) {
    // On a failed wait the last state known is printed first, then the failure.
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
  if (a.size() != 2) return Uso(a);
  scm::Servicio s;
  if (AbreServicio("OpenService", a[1], scm::Acceso::Lectura, s) != 0) return 1;
  scm::EstadoProceso e;
  if (int err = scm::Consulta(s, e); err != 0) return Falla("QueryServiceStatus", err);
  MuestraEstado(a[1], e);
  return 0;
}

// "?" covers any value outside the three start types.
const char* TextoArranque(scm::TipoArranque t) {
  switch (t) {
    case scm::TipoArranque::Automatico: return "AUTO_START";
    case scm::TipoArranque::Manual: return "DEMAND_START";
    case scm::TipoArranque::Deshabilitado: return "DISABLED";
  }
  return "?";
}

int QueryConfig(const Args& a) {
  if (a.size() != 2) return Uso(a);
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
  // list takes no arguments beyond the command word.
  if (a.size() != 1) return Uso(a);
  scm::Gestor g;
  if (int err = scm::AbreGestor(scm::Acceso::Lectura, g); err != 0) return Falla("OpenSCManager", err);
  std::vector<scm::Entrada> lista;
  if (int err = scm::ListaServicios(g, false, lista); err != 0) return Falla("EnumServicesStatus", err);
  // Column widths match the header: a name longer than 24 characters pushes the later columns to
  // the right.
  printf("%-24s %-16s %8s  %s\n", "SERVICE_NAME", "STATE", "PID", "DISPLAY_NAME");
  for (const auto& e : lista)
    printf("%-24s %-16s %8d  %s\n", e.nombre.c_str(), scm::NombreEstado(e.estado.estado.estado),
           static_cast<int>(e.estado.pid), e.nombreVisible.c_str());
  return 0;
}

// The match is exact and case-sensitive, so "AUTO" is refused.
bool LeeArranque(const std::string& t, scm::TipoArranque& r) {
  if (t == "auto") r = scm::TipoArranque::Automatico;
  else if (t == "demand") r = scm::TipoArranque::Manual;
  else if (t == "disabled") r = scm::TipoArranque::Deshabilitado;
  else return false;
  return true;
}

// `create NAME COMMAND_LINE` and its options, anywhere after the command.
int Create(const Args& a) {
  enum { kDisplay = 256, kDescription, kStart, kAccount };
  const option largas[] = {{"display", required_argument, nullptr, kDisplay},
                           {"description", required_argument, nullptr, kDescription},
                           {"start", required_argument, nullptr, kStart},
                           {"account", required_argument, nullptr, kAccount},
                           {nullptr, 0, nullptr, 0}};
  scm::ConfigServicio c;
  bool conVisible = false;
  // The words are turned back into an argv so the option parser can handle them. a[0], "create",
  // takes the program name's place, and the array ends with the null pointer that getopt-style
  // parsers expect.
  std::vector<char*> argv;
  for (const std::string& w : a) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  Args palabras;
  std::string error = mvl::opciones::Analiza(
      static_cast<int>(a.size()), argv.data(), "", largas,
      [&](int codigo, const char* valor) -> std::string {
        // largas has four entries, so the final else can only be --start.
        if (codigo == kDisplay) {
          c.nombreVisible = valor;
          conVisible = true;
        } else if (codigo == kDescription) {
          c.descripcion = valor;
        } else if (codigo == kAccount) {
          c.cuenta = valor;
        } else if (!LeeArranque(valor, c.arranque)) {
          return "--start takes auto, demand or disabled";
        }
        return "";
      },
      palabras);
  if (!error.empty()) return mvl::opciones::ErrorUso(kPrograma, error, kSalidaUso);
  // Exactly NAME and COMMAND_LINE must remain once the options are taken out. For example, `create
  // gw "/opt/bin/mvlproxyserv -v" --start auto` leaves gw and "/opt/bin/mvlproxyserv -v".
  if (palabras.size() != 2) return Uso(a);
  c.nombre = palabras[0];
  // The display name defaults to the service name. The flag, not an empty check, decides, so an
  // explicit empty --display is kept.
  if (!conVisible) c.nombreVisible = palabras[0];
  c.lineaComandos = palabras[1];
  scm::Gestor g;
  // Changing commands (create, description, delete) open with full access; the others open for
  // reading only.
  if (int err = scm::AbreGestor(scm::Acceso::Total, g); err != 0) return Falla("OpenSCManager", err);
  scm::Servicio s;
  if (int err = scm::Crea(g, c, s); err != 0) return Falla("CreateService", err);
  printf("[SC] CreateService SUCCESS\n");
  return 0;
}

int Description(const Args& a) {
  if (a.size() != 3) return Uso(a);
  scm::Servicio s;
  if (AbreServicio("OpenService", a[1], scm::Acceso::Total, s) != 0) return 1;
  if (int err = scm::Describe(s, a[2]); err != 0) return Falla("ChangeServiceConfig2", err);
  printf("[SC] ChangeServiceConfig2 SUCCESS\n");
  return 0;
}

int Delete(const Args& a) {
  if (a.size() != 2) return Uso(a);
  scm::Servicio s;
  if (AbreServicio("OpenService", a[1], scm::Acceso::Total, s) != 0) return 1;
  if (int err = scm::Borra(s); err != 0) return Falla("DeleteService", err);
  printf("[SC] DeleteService SUCCESS\n");
  return 0;
}

}  // namespace

// A word of a unit file: quoted when it holds anything systemd would read apart;
// '%' and, in a command line, '$' are doubled, which systemd reads back as
// themselves.
std::string PalabraSystemd(const std::string& w, bool enOrden) {
  // Tracing the loop: `a%b c` becomes `"a%%b c"`. `$HOME` inside a command line becomes `$$HOME`,
  // unquoted. An empty word becomes `""`, because comillas starts true.
  std::string r;
  bool comillas = w.empty();
  for (char c : w) {
    // The extra copy is appended before the character itself, so each '%' (or '$') comes out
    // twice.
    if (c == '%' || (c == '$' && enOrden)) r += c;
    // '"' and '\' get a backslash; the next line makes both of them force quotes as well.
    if (c == '"' || c == '\\') r += '\\';
    if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\'' || c == ';') comillas = true;
    r += c;
  }
  return comillas ? "\"" + r + "\"" : r;
}

namespace {

// The product's service programs, which have a manual page.
bool ProgramaDelProducto(const std::string& nombre) { return nombre == kProgramaPasarela || nombre == "mvlproxylogserv"; }

// A prefix match on a folder boundary: "/home" and "/home/ana" match, "/homework" does not, and an
// empty path matches nothing.
bool Bajo(const std::string& ruta, const char* carpeta) {
  const std::string c = carpeta;
  return ruta == c || ruta.rfind(c + "/", 0) == 0;
}

// What a service may do, as Debian's own daemons are sandboxed: it reads the system,
// writes only its working folder and its folder of the service database, cannot gain
// privileges, and opens only the sockets a gateway needs (netlink: the syslog
// client's network mask).  `trabajo` empty: a program without a folder.
std::string Aislamiento(const std::string& trabajo, const std::string& dirServicio, bool usuario) {
  std::string u;
  u += "UMask=0027\n";
  u += "NoNewPrivileges=yes\n";
  u += "ProtectSystem=strict\n";
  // A service whose program has no folder gets only its service-database folder as writable.
  u += "ReadWritePaths=" + (trabajo.empty() ? "" : PalabraSystemd(trabajo, false) + " ") +
       PalabraSystemd(dirServicio, false) + "\n";
  // A working folder in a home or a temporary folder must stay reachable.
  if (Bajo(trabajo, "/home") || Bajo(trabajo, "/root") || Bajo(trabajo, "/run/user"))
    u += "ProtectHome=read-only\n";
  else
    u += "ProtectHome=yes\n";
  // A working folder under /tmp or /var/tmp must not be hidden behind a private temporary folder.
  if (!Bajo(trabajo, "/tmp") && !Bajo(trabajo, "/var/tmp")) u += "PrivateTmp=yes\n";
  u += "PrivateDevices=yes\n";
  u += "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n";
  u += "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\nProtectProc=invisible\n";
  u += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n";
  u += "RestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\n";
  u += "LockPersonality=yes\nMemoryDenyWriteExecute=yes\n";
  u += "SystemCallArchitectures=native\n";
  // A call outside the set fails with EPERM instead of killing the service.
  u += "SystemCallFilter=@system-service\nSystemCallFilter=~@privileged\nSystemCallErrorNumber=EPERM\n";
  // Listening below 1024 is all a gateway needs of root's powers.
  u += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  // Under User= the service gets the bind capability only through the ambient set; as root, the
  // bounding set alone leaves it.
  if (usuario) u += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  return u;
}

}  // namespace

int TextoUnidad(const scm::ConfigServicio& c, const std::string& dirBase, std::string& unidad) {
  // A CR or LF in any of these fields would end a unit directive and start another, so the text is
  // refused with EINVAL. An empty command line gives ENOENT, and 0 means unidad is filled.
  for (const std::string* t : {&c.lineaComandos, &c.nombreVisible, &dirBase, &c.cuenta})
    if (t->find_first_of("\r\n") != std::string::npos) return EINVAL;
  std::vector<std::string> partes = scm::PartesLineaComandos(c.lineaComandos);
  if (partes.empty()) return ENOENT;
  std::string exec;
  // The command line is split into words and rejoined, each word escaped on its own.
  for (const auto& p : partes) exec += (exec.empty() ? "" : " ") + PalabraSystemd(p);
  std::string visible = c.nombreVisible.empty() ? c.nombre : c.nombreVisible;
  std::string desc;
  // Description only needs '%' doubled, so "Gateway 100%" becomes "Gateway 100%%".
  for (char ch : visible) desc += ch == '%' ? std::string("%%") : std::string(1, ch);
  const std::string& programa = partes[0];
  const size_t barra = programa.rfind('/');
  // "/opt/mvl/bin/mvlproxyserv" gives "mvlproxyserv"; a bare "mvlproxyserv" stays as it is.
  const std::string nombrePrograma = programa.substr(barra == std::string::npos ? 0 : barra + 1);
  // The folder the service will work in, as the service frame chooses it.
  const std::string trabajo =
      barra == std::string::npos || barra == 0 ? "" : CarpetaDeTrabajo(programa.substr(0, barra), nombrePrograma, dirBase);
  // A run-as user is written only for an account other than LocalSystem.
  const bool usuario = !c.cuenta.empty() && c.cuenta != scm::kCuentaSistema;

  unidad = "[Unit]\n";
  unidad += "Description=" + desc + "\n";
  if (ProgramaDelProducto(nombrePrograma)) {
    unidad += "Documentation=man:" + nombrePrograma + "(8)";
    if (nombrePrograma == kProgramaPasarela) unidad += " man:mvlproxy.cfg(5)";
    unidad += "\n";
  }
  unidad += "After=network-online.target\nWants=network-online.target\n\n";
  unidad += "[Service]\nType=notify\nNotifyAccess=main\n";
  // The service name and the database folder reach the program as two environment words, each
  // escaped whole.
  unidad += "Environment=" + PalabraSystemd(std::string(scm::kVarServicio) + "=" + c.nombre) + " " +
            PalabraSystemd(std::string(scm::kVarDirectorio) + "=" + dirBase) + "\n";
  unidad += "ExecStart=" + exec + "\n";
  // The gateway service reloads its configuration on SIGHUP, once its own check has
  // accepted the folder's files (a refused file fails the reload, and the running
  // configuration stays); any other program could end on SIGHUP, so only the
  // gateway's unit says how to reload.
  if (nombrePrograma == kProgramaPasarela) {
    // systemd runs the ExecReload lines in order. If --check fails, the kill on the next line is
    // never run and the running configuration stays.
    unidad += "ExecReload=" + PalabraSystemd(programa) + " --check" +
              (trabajo.empty() ? "" : " " + PalabraSystemd(trabajo)) + "\n";
    unidad += "ExecReload=/bin/kill -HUP $MAINPID\n";
  }
  unidad += "Restart=on-failure\n";
  if (usuario) unidad += "User=" + PalabraSystemd(c.cuenta) + "\n";
  // The service's own database folder is dirBase/NAME.
  unidad += Aislamiento(trabajo, dirBase + "/" + c.nombre, usuario);
  // Only auto-start services get an [Install] section; demand and disabled units are not pulled in
  // by multi-user.target.
  if (c.arranque == scm::TipoArranque::Automatico) unidad += "\n[Install]\nWantedBy=multi-user.target\n";
  return 0;
}

namespace {

int Unit(const Args& a) {
  if (a.size() != 2) return Uso(a);
  scm::Servicio s;
  if (AbreServicio("OpenService", a[1], scm::Acceso::Lectura, s) != 0) return 1;
  scm::ConfigServicio c;
  if (int err = scm::LeeConfig(s, c); err != 0) return Falla("QueryServiceConfig", err);
  char base[PATH_MAX];
  std::string dir = scm::DirectorioBase();
  // The database folder is written into the unit with links resolved when realpath succeeds;
  // otherwise it is used as given.
  if (realpath(dir.c_str(), base) != nullptr) dir = base;
  std::string unidad;
  // A field that cannot go into a unit is reported as a QueryServiceConfig failure with EINVAL or
  // ENOENT.
  if (int err = TextoUnidad(c, dir, unidad); err != 0) return Falla("QueryServiceConfig", err);
  fputs(unidad.c_str(), stdout);
  return 0;
}

}  // namespace

int Ejecuta(int argc, char** argv) {
  // Only the built-in --help and --version exist, so the lambda never receives a code.
  const option largas[] = {{nullptr, 0, nullptr, 0}};
  Args a;
  // '+': the options end at the command; what follows is the command's, however
  // it looks (a service's start parameters begin with '-').
  const auto leida = mvl::opciones::LeeLinea(
      argc, argv, kPrograma, kAyuda, "+", largas, [](int, const char*) { return std::string(); }, a);
  if (leida != mvl::opciones::Lectura::kSigue) return leida == mvl::opciones::Lectura::kRespondida ? 0 : kSalidaUso;
  // The word "help" works like --help and prints the same text.
  if (!a.empty() && a[0] == "help") {
    fputs(kAyuda, stdout);
    return 0;
  }
  if (a.empty()) return mvl::opciones::ErrorUso(kPrograma, "no command given", kSalidaUso);
  const std::string& orden = a[0];
  if (orden == "start") return Start(a);
  // stop, pause, continue and interrogate are all dispatched through the kOrdenes table.
  for (const auto& o : kOrdenes)
    if (orden == o.orden) return Control(o, a);
  if (orden == "query") return Query(a);
  if (orden == "qc") return QueryConfig(a);
  if (orden == "list") return List(a);
  if (orden == "create") return Create(a);
  if (orden == "description") return Description(a);
  if (orden == "delete") return Delete(a);
  if (orden == "unit") return Unit(a);
  return mvl::opciones::ErrorUso(kPrograma, "unknown command " + orden, kSalidaUso);
}

}  // namespace mvlsc
