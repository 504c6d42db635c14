// A small service for the service manager's tests.  It writes what it receives (its
// service main's arguments, each control) to the file named by its first word, one
// line each, and behaves as its other words ask:
//   --sin-pausa       accepts STOP only
//   --sin-manejador   returns from its main at once, without a word
//   --salida N        reports STOPPED with service-specific exit code N
//   --sin-marcha      stays START_PENDING (until killed)
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/scm.h"

namespace {

std::string g_registro;
bool g_sinPausa = false;
bool g_sinManejador = false;
bool g_sinMarcha = false;
uint32_t g_salida = 0;

std::mutex g_mutex;  // guards the file and what follows
std::condition_variable g_cv;
bool g_parar = false;
scm::EstadoServicio g_estado;
scm::HandleEstado g_handle = nullptr;

void Anota(const std::string& linea) {
  std::lock_guard lock(g_mutex);
  if (FILE* f = fopen(g_registro.c_str(), "a")) {
    fprintf(f, "%s\n", linea.c_str());
    fclose(f);
  }
}

void Informa(scm::Estado e) {
  std::lock_guard lock(g_mutex);
  g_estado.estado = e;
  scm::InformaEstado(g_handle, g_estado);
}

void Manejador(uint32_t control) {
  Anota("control " + std::to_string(control));
  switch (control) {
    case scm::kControlParar: {
      Informa(scm::Estado::ParadaPendiente);
      std::lock_guard lock(g_mutex);
      g_parar = true;
      g_cv.notify_all();
      break;
    }
    case scm::kControlPausar: Informa(scm::Estado::Pausado); break;
    case scm::kControlContinuar: Informa(scm::Estado::EnMarcha); break;
    case scm::kControlInterrogar: {
      std::lock_guard lock(g_mutex);
      scm::InformaEstado(g_handle, g_estado);
      break;
    }
    default: break;
  }
}

void Main(int argc, char** argv) {
  std::string linea = "main";
  for (int i = 0; i < argc; ++i) linea += std::string(i == 0 ? " " : "|") + argv[i];
  Anota(linea);
  const char* servicio = getenv(scm::kVarServicio);
  Anota(std::string("entorno ") + (servicio != nullptr ? servicio : "-"));
  if (g_sinManejador) return;
  int err = 0;
  scm::HandleEstado h = scm::RegistraManejador("prueba", Manejador, &err);
  if (h == nullptr) {
    Anota("registro " + std::to_string(err));
    return;
  }
  {
    std::lock_guard lock(g_mutex);
    g_handle = h;
    g_estado.controlesAceptados = scm::kAceptaParar | (g_sinPausa ? 0 : scm::kAceptaPausaContinuar);
    g_estado.puntoControl = 1;
    g_estado.esperaIndicada = 300;
  }
  Informa(scm::Estado::ArranquePendiente);
  if (g_sinMarcha) {
    std::unique_lock lock(g_mutex);
    g_cv.wait(lock, [] { return g_parar; });
    return;
  }
  {
    std::lock_guard lock(g_mutex);
    g_estado.puntoControl = 0;
    g_estado.esperaIndicada = 0;
  }
  Informa(scm::Estado::EnMarcha);
  std::unique_lock lock(g_mutex);
  g_cv.wait(lock, [] { return g_parar; });
  g_estado.estado = scm::Estado::Parado;
  g_estado.codigoSalidaServicio = g_salida;
  scm::InformaEstado(g_handle, g_estado);
  lock.unlock();
  Anota("fin");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_registro = argv[1];
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--sin-pausa") == 0) g_sinPausa = true;
    else if (strcmp(argv[i], "--sin-manejador") == 0) g_sinManejador = true;
    else if (strcmp(argv[i], "--sin-marcha") == 0) g_sinMarcha = true;
    else if (strcmp(argv[i], "--salida") == 0 && i + 1 < argc) g_salida = static_cast<uint32_t>(atoi(argv[++i]));
  }
  int err = scm::ArrancaDespachador("prueba", Main);
  Anota("despachador " + std::to_string(err));
  return 0;
}
