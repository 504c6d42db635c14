// Child processes on Windows: CreateProcess, the standard streams on files, the exit
// code from the process handle.
#include "tests/support/proceso.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace prueba {

namespace {

// The variable that tells a test program run again for one test (Proceso with a
// function) that it is the child.
constexpr const char* kVarHijo = "MVL_PRUEBA_HIJO";

// One word of a command line, quoted as the C runtime splits them again.
std::string Cita(const std::string& palabra) {
  if (!palabra.empty() && palabra.find_first_of(" \t\"") == std::string::npos) return palabra;
  std::string r = "\"";
  size_t barras = 0;
  for (char c : palabra) {
    if (c == '\\') {
      ++barras;
      continue;
    }
    if (c == '"') r.append(2 * barras + 1, '\\');
    else r.append(barras, '\\');
    barras = 0;
    r += c;
  }
  r.append(2 * barras, '\\');
  return r + "\"";
}

// This process's environment with the changes asked for, as the block CreateProcess
// takes (names compare without regard to case on Windows).
std::string Entorno(const Proceso::Opciones& op) {
  struct SinMayusculas {
    bool operator()(const std::string& a, const std::string& b) const { return _stricmp(a.c_str(), b.c_str()) < 0; }
  };
  std::map<std::string, std::string, SinMayusculas> env;
  if (char* bloque = GetEnvironmentStringsA()) {
    for (const char* p = bloque; *p != '\0'; p += strlen(p) + 1) {
      std::string s(p);
      const size_t eq = s.find('=', 1);  // "=C:=C:\..." entries start with '='
      if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    FreeEnvironmentStringsA(bloque);
  }
  for (const auto& q : op.quitar) env.erase(q);
  for (const auto& [k, v] : op.entorno) env[k] = v;
  std::string bloque;
  for (const auto& [k, v] : env) bloque += k + "=" + v + '\0';
  return bloque + '\0';
}

HANDLE AbreEscritura(const std::string& ruta) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileA(ruta.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE AbreLectura(const std::string& ruta) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileA(ruta.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The attribute list that names the only handles a child inherits
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).  Not valid when the system cannot make one:
// the child then inherits every inheritable handle, as without a list.
class ListaAtributos {
 public:
  explicit ListaAtributos(std::vector<HANDLE> asas) : asas_(std::move(asas)) {
    SIZE_T tamano = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &tamano);
    memoria_.resize(tamano);
    auto* lista = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memoria_.data());
    if (tamano == 0 || !InitializeProcThreadAttributeList(lista, 1, 0, &tamano)) return;
    iniciada_ = true;
    if (!UpdateProcThreadAttribute(lista, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, asas_.data(),
                                   asas_.size() * sizeof(HANDLE), nullptr, nullptr))
      return;
    valida_ = true;
  }
  ~ListaAtributos() {
    if (iniciada_) DeleteProcThreadAttributeList(get());
  }
  ListaAtributos(const ListaAtributos&) = delete;
  ListaAtributos& operator=(const ListaAtributos&) = delete;
  bool valida() const { return valida_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memoria_.data()); }

 private:
  std::vector<HANDLE> asas_;  // the list points into it: it lives as long
  std::vector<unsigned char> memoria_;
  bool iniciada_ = false;
  bool valida_ = false;
};

// A Ctrl-C in the console of the process `pid`: this process joins that console for a
// moment and sends it there.  The event reaches every process of the console, this
// one too, which from then on ignores Ctrl-C (a test program has no use for it, and
// the event arrives after this returns).  One console at a time: a process has one.
bool CtrlC(DWORD pid) {
  static std::mutex mtx;
  std::lock_guard lock(mtx);
  SetConsoleCtrlHandler(nullptr, TRUE);
  FreeConsole();
  bool enviado = false;
  if (AttachConsole(pid)) {
    enviado = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    FreeConsole();
  }
  // Back to the console of the program that started this one, when it had one.
  AttachConsole(ATTACH_PARENT_PROCESS);
  return enviado;
}

std::string ProgramaPropio() {
  char buf[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  return std::string(buf, n);
}

}  // namespace

std::string Programa(const std::string& nombre) {
  const bool conSufijo = nombre.size() > 4 && _stricmp(nombre.c_str() + nombre.size() - 4, ".exe") == 0;
  return std::string(MVL_TEST_BIN_DIR) + "/" + nombre + (conSufijo ? "" : ".exe");
}

Proceso::Proceso(const std::string& programa, const std::vector<std::string>& args, const Opciones& op) {
  const std::string dir = op.dir.empty() ? std::filesystem::current_path().string() : op.dir;
  out_ = dir + "/" + op.etiqueta + ".out";
  err_ = op.erroresEnSalida ? out_ : dir + "/" + op.etiqueta + ".err";
  std::string linea = Cita(op.nombre.empty() ? programa : op.nombre);
  for (const std::string& a : args) linea += " " + Cita(a);
  std::string entorno = Entorno(op);

  HANDLE salida = AbreEscritura(out_);
  HANDLE errores = op.erroresEnSalida ? salida : AbreEscritura(err_);
  HANDLE entrada = op.entrada.empty() ? AbreLectura("NUL") : AbreLectura(op.entrada);
  STARTUPINFOEXA inicio{};
  inicio.StartupInfo.cb = sizeof inicio;
  inicio.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  inicio.StartupInfo.hStdInput = entrada;
  inicio.StartupInfo.hStdOutput = salida;
  inicio.StartupInfo.hStdError = errores;
  // The child inherits its three standard handles and nothing else: the sockets the
  // test holds are inheritable (Winsock makes them so), and on Windows a child
  // holding a copy keeps a listener or a connection open after the test closed it.
  // (Wine closes a socket with its last handle in the test all the same, so this
  // cannot be shown there.)
  std::vector<HANDLE> heredados = {entrada, salida};
  if (errores != salida) heredados.push_back(errores);
  ListaAtributos atributos(heredados);
  // A process group of its own, or a console of its own (hidden): a console event
  // meant for the test program never reaches it.  A new group would ignore Ctrl-C,
  // which a console of its own gets from Senal.
  if (op.consolaPropia) {
    inicio.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    inicio.StartupInfo.wShowWindow = SW_HIDE;
  }
  const DWORD banderas = (op.consolaPropia ? CREATE_NEW_CONSOLE : CREATE_NEW_PROCESS_GROUP) |
                         (atributos.valida() ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (atributos.valida()) inicio.lpAttributeList = atributos.get();
  PROCESS_INFORMATION info{};
  BOOL creado = CreateProcessA(programa.c_str(), linea.data(), nullptr, nullptr, TRUE, banderas, entorno.data(),
                               dir.c_str(), &inicio.StartupInfo, &info);
  // Wine answers ERROR_INTERNAL_ERROR when the new process ended before its start-up
  // was complete, which its server now and then does to a process started while
  // many others start and end (seen once in a loaded run).  Nothing of the child ran
  // then, so it is started once more, and the test's output says so; any other
  // failure, or a second one, is the test's.
  if (!creado && GetLastError() == ERROR_INTERNAL_ERROR) {
    fprintf(stderr, "CreateProcess %s: error %d, started once more\n", programa.c_str(),
            static_cast<int>(ERROR_INTERNAL_ERROR));
    creado = CreateProcessA(programa.c_str(), linea.data(), nullptr, nullptr, TRUE, banderas, entorno.data(),
                            dir.c_str(), &inicio.StartupInfo, &info);
  }
  const DWORD error = GetLastError();
  CloseHandle(salida);
  if (errores != salida) CloseHandle(errores);
  CloseHandle(entrada);
  if (!creado) throw std::runtime_error("CreateProcess " + programa + ": error " + std::to_string(error));
  CloseHandle(info.hThread);
  pid_ = static_cast<pid_t>(info.dwProcessId);
  asa_ = info.hProcess;
}

// Windows has no fork: the child is this test program run again for the current test
// alone (the filter comes from the variable the test runner sets, see en_proceso.h),
// with the child's variable set, so that this same constructor, reached there, runs
// `cuerpo` and ends.  Everything the test did before is done again in the child: a
// test uses it as EnProcesoPropio does, once, at its start.
Proceso::Proceso(const std::function<int()>& cuerpo) {
  if (const char* hijo = getenv(kVarHijo); hijo != nullptr && *hijo != '\0') {
    const int estado = cuerpo();
    fflush(nullptr);
    exit(estado);
  }
  const char* filtro = getenv("MVL_PRUEBA_FILTRO");
  Opciones op;
  op.entorno[kVarHijo] = "1";
  op.etiqueta = "hijo" + std::to_string(GetCurrentProcessId());
  op.dir = std::filesystem::temp_directory_path().string();
  op.erroresEnSalida = true;
  Proceso p(ProgramaPropio(), {std::string("--gtest_filter=") + (filtro != nullptr ? filtro : "*")}, op);
  pid_ = p.pid_;
  asa_ = std::exchange(p.asa_, nullptr);
  out_ = p.out_;
  err_ = p.err_;
  p.estado_ = 0;  // nothing left for its destructor
}

Proceso::~Proceso() {
  if (asa_ == nullptr) return;
  if (!estado_) {
    TerminateProcess(asa_, 137);
    WaitForSingleObject(asa_, INFINITE);
  }
  CloseHandle(asa_);
}

bool Proceso::Vivo() {
  if (estado_) return false;
  if (WaitForSingleObject(asa_, 0) != WAIT_OBJECT_0) return true;
  DWORD codigo = 0;
  GetExitCodeProcess(asa_, &codigo);
  estado_ = static_cast<int>(codigo);
  return false;
}

// SIGKILL ends the process at once.  The reload and reopen signals set the named
// event of the process (a program of the system waits for it); Windows has no way to
// deliver any other signal to another process.
bool Proceso::Senal(int sig) {
  if (!Vivo()) return false;
  if (sig == SIGKILL) {
    if (!TerminateProcess(asa_, 128 + SIGKILL)) return false;
    senal_ = SIGKILL;
    return true;
  }
  if (sig == SIGINT) return CtrlC(static_cast<DWORD>(pid_));
  if (sig != mvl::senales::kSenalRecarga && sig != mvl::senales::kSenalReabre) return false;
  const std::string nombre = mvl::senales::NombreEvento(sig, static_cast<unsigned long>(pid_));
  HANDLE evento = OpenEventA(EVENT_MODIFY_STATE, FALSE, nombre.c_str());
  if (evento == nullptr) return false;
  const bool ok = SetEvent(evento) != 0;
  CloseHandle(evento);
  return ok;
}

std::optional<int> Proceso::Espera(Plazo plazo) {
  EsperaHasta([this] { return !Vivo(); }, plazo);
  return estado_;
}

std::string Proceso::Salida() const { return LeeFichero(out_); }
std::string Proceso::Errores() const { return LeeFichero(err_); }

int Proceso::Descriptores() const {
  DWORD n = 0;
  return GetProcessHandleCount(asa_, &n) ? static_cast<int>(n) : -1;
}

int Proceso::Hilos() const {
  HANDLE foto = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (foto == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32 e{};
  e.dwSize = sizeof e;
  int hilos = -1;
  for (BOOL hay = Process32First(foto, &e); hay; hay = Process32Next(foto, &e))
    if (e.th32ProcessID == static_cast<DWORD>(pid_)) hilos = static_cast<int>(e.cntThreads);
  CloseHandle(foto);
  return hilos;
}

bool Vivo(pid_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool vivo = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return vivo;
}

}  // namespace prueba
