// Child processes on Windows: CreateProcess, the standard streams on files, the exit
// code from the process handle.
#include "tests/support/proceso.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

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
  STARTUPINFOA inicio{};
  inicio.cb = sizeof inicio;
  inicio.dwFlags = STARTF_USESTDHANDLES;
  inicio.hStdInput = entrada;
  inicio.hStdOutput = salida;
  inicio.hStdError = errores;
  PROCESS_INFORMATION info{};
  // A process group of its own: a console event meant for the test program never
  // reaches it.
  const BOOL creado = CreateProcessA(programa.c_str(), linea.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                     entorno.data(), dir.c_str(), &inicio, &info);
  CloseHandle(salida);
  if (errores != salida) CloseHandle(errores);
  CloseHandle(entrada);
  if (!creado) throw std::runtime_error("CreateProcess " + programa + ": error " + std::to_string(GetLastError()));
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
