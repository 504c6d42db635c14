// Signals on Windows: the console's control events stand for the stop signals, a
// named event for the reload signal, and an unhandled-exception filter turns faults
// into their signals.
#include "common/senales/senales.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace mvl::senales {

namespace {

// The signals asked for, one bit each (Windows' numbers are all below 32).
std::atomic<unsigned> g_esperadas{0};
std::atomic<void (*)(int)> g_atiende{nullptr};
// One signal at a time, as a single waiting thread would take them: the console's
// events and the reload event come on different threads.
std::mutex g_mtxAtiende;

std::atomic<unsigned> g_fallos{0};
std::atomic<void (*)(int)> g_fallo{nullptr};

unsigned Bit(int sig) { return sig > 0 && sig < 32 ? 1u << sig : 0u; }

bool Esperada(int sig) { return (g_esperadas.load() & Bit(sig)) != 0; }

void Atiende(int sig) {
  void (*atiende)(int) = g_atiende.load();
  if (atiende == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mtxAtiende);
  atiende(sig);
}

// The signal a console event stands for; 0 for one that is not a stop or a reload.
int SenalDeEvento(DWORD evento) {
  switch (evento) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return kSenalRecarga;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SIGTERM;
    default:
      return 0;
  }
}

BOOL WINAPI ManejadorConsola(DWORD evento) {
  // A log-off reaches services only (interactive programs are gone by then), and a
  // user logging off must not stop them.
  if (evento == CTRL_LOGOFF_EVENT) return TRUE;
  const int sig = SenalDeEvento(evento);
  if (sig == 0 || !Esperada(sig)) return FALSE;  // the system's default: the process ends
  Atiende(sig);
  return TRUE;
}

void EsperaEvento(HANDLE evento, int sig) {
  for (;;) {
    if (WaitForSingleObject(evento, INFINITE) != WAIT_OBJECT_0) return;
    Atiende(sig);
  }
}

// The named event of `sig` for this process, and its waiting thread; an error text,
// empty when it waits.
std::string ArrancaEvento(int sig) {
  const std::string nombre = NombreEvento(sig, GetCurrentProcessId());
  // Auto-reset: one SetEvent, one signal.
  HANDLE evento = CreateEventA(nullptr, FALSE, FALSE, nombre.c_str());
  if (evento == nullptr) return "CreateEvent(" + nombre + "): error " + std::to_string(GetLastError());
  try {
    std::thread(EsperaEvento, evento, sig).detach();
  } catch (const std::system_error& e) {
    CloseHandle(evento);
    return e.what();
  }
  return {};
}

int SenalDeExcepcion(DWORD codigo) {
  switch (codigo) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_STACK_OVERFLOW:
      return SIGSEGV;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return SIGILL;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
      return SIGFPE;
    default:
      return 0;
  }
}

LONG WINAPI FiltroExcepciones(EXCEPTION_POINTERS* info) {
  const int sig = info != nullptr && info->ExceptionRecord != nullptr ? SenalDeExcepcion(info->ExceptionRecord->ExceptionCode) : 0;
  void (*fallo)(int) = g_fallo.load();
  if (sig == 0 || fallo == nullptr || (g_fallos.load() & Bit(sig)) == 0) return EXCEPTION_CONTINUE_SEARCH;
  fallo(sig);  // ends the process
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void Bloquea(std::initializer_list<int>) {}

std::string EsperaEnHilo(std::initializer_list<int> senales, void (*atiende)(int)) {
  g_atiende.store(atiende);
  unsigned bits = 0;
  for (int sig : senales) bits |= Bit(sig);
  g_esperadas.store(bits);
  if (!SetConsoleCtrlHandler(ManejadorConsola, TRUE))
    return "SetConsoleCtrlHandler: error " + std::to_string(GetLastError());
  for (int sig : {kSenalRecarga, kSenalReabre}) {
    if ((bits & Bit(sig)) == 0) continue;
    if (std::string error = ArrancaEvento(sig); !error.empty()) return error;
  }
  return {};
}

// Windows delivers no signal to a thread: any thread will do.
bool LanzaSinSenales(std::function<void()> cuerpo) {
  try {
    std::thread(std::move(cuerpo)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool AtiendeFork(void (*)(), void (*)(), void (*)()) { return true; }

void InstalaFallos(std::initializer_list<int> senales, void (*manejador)(int)) {
  unsigned bits = 0;
  for (int sig : senales) {
    bits |= Bit(sig);
    // raise() and abort() go through the C library's own signals.
    signal(sig, manejador);
  }
  g_fallos.fetch_or(bits);
  g_fallo.store(manejador);
  SetUnhandledExceptionFilter(FiltroExcepciones);
}

}  // namespace mvl::senales
