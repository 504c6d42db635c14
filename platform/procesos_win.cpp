// Processes on Windows: CreateProcess, TerminateProcess, the wait on the process
// handle, GetModuleFileName and EnumProcesses.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/tiempos/tiempos.h"
#include "platform/procesos.h"

namespace procesos {

namespace {

HANDLE Asa(intptr_t a) { return reinterpret_cast<HANDLE>(a); }

// The full path of another process's program: its first module, or, where that
// cannot be read (a process of another user or session), its image name.
std::string Ejecutable(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  char buf[MAX_PATH * 2];
  std::string r;
  if (h != nullptr) {
    const DWORD n = GetModuleFileNameExA(h, nullptr, buf, sizeof buf);
    if (n > 0) r.assign(buf, n);
    CloseHandle(h);
  }
  if (!r.empty()) return r;
  h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return r;
  DWORD n = sizeof buf;
  if (QueryFullProcessImageNameA(h, 0, buf, &n)) r.assign(buf, n);
  CloseHandle(h);
  return r;
}

}  // namespace

Proceso::~Proceso() { Libera(); }

void Proceso::Libera() {
  if (asa_ != -1) CloseHandle(Asa(asa_));
  asa_ = -1;
  pid_ = -1;
  recogido_ = false;
  estado_ = 0;
}

int CreaOculto(const std::string& programa, Proceso& proceso) {
  proceso = Proceso{};
  std::string titulo = programa;
  STARTUPINFOA inicio{};
  inicio.cb = sizeof inicio;
  inicio.dwFlags = STARTF_USESHOWWINDOW;
  inicio.wShowWindow = SW_HIDE;
  inicio.lpTitle = titulo.data();
  PROCESS_INFORMATION info{};
  // The program as the application name, no command line: a relative name is taken
  // from the working directory, never searched for.  No handle is inherited; no
  // console (DETACHED_PROCESS), normal priority; the caller's environment and folder.
  if (!CreateProcessA(programa.c_str(), nullptr, nullptr, nullptr, FALSE, DETACHED_PROCESS | NORMAL_PRIORITY_CLASS,
                      nullptr, nullptr, &inicio, &info))
    return static_cast<int>(GetLastError());
  CloseHandle(info.hThread);
  proceso.pid_ = static_cast<pid_t>(info.dwProcessId);
  proceso.asa_ = reinterpret_cast<intptr_t>(info.hProcess);
  return 0;
}

int Termina(Proceso& proceso) {
  if (!proceso.valido()) return ESRCH;
  if (!TerminateProcess(Asa(proceso.asa_), 0)) return static_cast<int>(GetLastError());
  // TerminateProcess only starts the end; the handle is signalled once it is over.
  const DWORD r = WaitForSingleObject(Asa(proceso.asa_), static_cast<DWORD>(mvl::tiempos::kEsperaFinProceso.count()));
  if (r == WAIT_OBJECT_0) return 0;
  return r == WAIT_TIMEOUT ? ETIMEDOUT : static_cast<int>(GetLastError());
}

int Espera(Proceso& proceso, std::chrono::milliseconds plazo, int* estado) {
  if (!proceso.valido()) return ECHILD;
  const long long ms = plazo.count();
  const DWORD espera = ms < 0 ? INFINITE : static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
  const DWORD r = WaitForSingleObject(Asa(proceso.asa_), espera);
  if (r == WAIT_TIMEOUT) return ETIMEDOUT;
  if (r != WAIT_OBJECT_0) return static_cast<int>(GetLastError());
  DWORD codigo = 0;
  if (!GetExitCodeProcess(Asa(proceso.asa_), &codigo)) return static_cast<int>(GetLastError());
  if (estado != nullptr) *estado = static_cast<int>(codigo);
  return 0;
}

std::string NombrePropio() {
  char buf[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  // A path cut at the buffer's end is no path.
  if (n == 0 || n >= sizeof buf) return "";
  return std::string(buf, n);
}

long DescriptoresAbiertos() {
  DWORD n = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return -1;
  return static_cast<long>(n);
}

// Windows sets no per-process limit on handles.
long LimiteDescriptores() { return -1; }

std::vector<InfoProceso> Lista() {
  std::vector<InfoProceso> lista;
  std::vector<DWORD> pids(1024);
  for (;;) {
    DWORD bytes = 0;
    if (!EnumProcesses(pids.data(), static_cast<DWORD>(pids.size() * sizeof(DWORD)), &bytes)) return lista;
    // A full array may have left processes out: ask again with room for more.
    if (bytes < pids.size() * sizeof(DWORD)) {
      pids.resize(bytes / sizeof(DWORD));
      break;
    }
    pids.resize(pids.size() * 2);
  }
  for (DWORD pid : pids) {
    if (pid == 0) continue;  // the idle process has no program
    std::string exe = Ejecutable(pid);
    if (exe.empty()) continue;  // ended meanwhile, or not ours to look at
    lista.push_back({static_cast<pid_t>(pid), std::move(exe)});
  }
  return lista;
}

std::string NombreBase(const std::string& ruta) {
  const size_t p = ruta.find_last_of("\\/");
  return p == std::string::npos ? ruta : ruta.substr(p + 1);
}

}  // namespace procesos
