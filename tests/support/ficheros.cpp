#include "tests/support/ficheros.h"

#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace prueba {

DirTemporal::DirTemporal() {
  char plantilla[] = "/tmp/mvlpruebaXXXXXX";
  if (mkdtemp(plantilla) == nullptr) throw std::runtime_error("mkdtemp");
  ruta_ = plantilla;
}

DirTemporal::~DirTemporal() {
  std::error_code ec;
  std::filesystem::remove_all(ruta_, ec);
}

void DirTemporal::Escribe(const std::string& nombre, const std::string& contenido) const {
  EscribeFichero(*this / nombre, contenido);
}

std::string DirTemporal::Lee(const std::string& nombre) const { return LeeFichero(*this / nombre); }

std::string LeeFichero(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void EscribeFichero(const std::string& ruta, const std::string& contenido) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << contenido;
}

bool EsperaHasta(const std::function<bool()>& cond, Plazo plazo) {
  const auto fin = std::chrono::steady_clock::now() + plazo;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= fin) return cond();
    std::this_thread::sleep_for(5ms);
  }
}

bool EsperaTexto(const std::string& ruta, const std::string& texto, Plazo plazo) {
  // The longest sleep between two looks when no change wakes the wait.
  constexpr int kVueltaMs = 20;
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in >= 0) {
    inotify_add_watch(in, std::filesystem::path(ruta).parent_path().c_str(),
                      IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  const auto fin = std::chrono::steady_clock::now() + plazo;
  bool hallado = false;
  for (;;) {
    // Looked at after the watch is set, so that no change slips between the two.
    if (LeeFichero(ruta).find(texto) != std::string::npos) {
      hallado = true;
      break;
    }
    const auto falta = std::chrono::duration_cast<Plazo>(fin - std::chrono::steady_clock::now()).count();
    if (falta <= 0) break;
    const int espera = static_cast<int>(std::min<long long>(falta, kVueltaMs));
    if (in < 0) {
      std::this_thread::sleep_for(Plazo(espera));
      continue;
    }
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, espera) > 0) {
      char eventos[4096];
      while (read(in, eventos, sizeof eventos) > 0) {
      }
    }
  }
  if (in >= 0) close(in);
  return hallado;
}

int Cuenta(const std::string& s, const std::string& texto) {
  int n = 0;
  for (size_t p = s.find(texto); p != std::string::npos; p = s.find(texto, p + texto.size())) ++n;
  return n;
}

}  // namespace prueba
