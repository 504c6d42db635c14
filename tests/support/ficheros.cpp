#include "tests/support/ficheros.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <thread>
#include <vector>
#include <unistd.h>
#ifndef _WIN32
#include <poll.h>
#include <sys/inotify.h>
#endif

namespace prueba {

namespace {

std::string CarpetaTemporal() {
#ifdef _WIN32
  std::string t = std::filesystem::temp_directory_path().string();
  while (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.pop_back();
  return t;
#else
  return "/tmp";
#endif
}

}  // namespace

std::string PlantillaTemporal(const std::string& prefijo) { return CarpetaTemporal() + "/" + prefijo + "XXXXXX"; }

DirTemporal::DirTemporal() {
  std::string plantilla = PlantillaTemporal("mvlprueba");
#ifdef _WIN32
  // No mkdtemp there: a name of this process's own, tried until a folder of that
  // name could be made (one left by an earlier run, whose files a process still
  // held open, stays where it is).
  static std::atomic<unsigned> serie{0};
  const std::string base = plantilla.substr(0, plantilla.size() - 6) + std::to_string(getpid()) + "-";
  for (int intento = 0; ruta_.empty(); ++intento) {
    const std::string ruta = base + std::to_string(serie.fetch_add(1)) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    std::error_code ec;
    if (std::filesystem::create_directory(ruta, ec) && !ec) ruta_ = ruta;
    if (intento > 1000) throw std::runtime_error("create_directory " + ruta);
  }
#else
  if (mkdtemp(plantilla.data()) == nullptr) throw std::runtime_error("mkdtemp");
  ruta_ = plantilla;
#endif
}

namespace {

// Removes the folder and what it holds, each entry once: a file another handle of
// this process still holds open (the journal keeps its pair open) may stay behind
// on Windows, and the folder with it.
void Borra(const std::filesystem::path& ruta) {
  std::error_code ec;
  std::vector<std::filesystem::path> dentro;
  for (std::filesystem::directory_iterator it(ruta, ec), fin; !ec && it != fin; it.increment(ec))
    dentro.push_back(it->path());
  for (const auto& p : dentro) {
    if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) {
      Borra(p);
    } else {
      std::filesystem::remove(p, ec);
    }
  }
  std::filesystem::remove(ruta, ec);
}

}  // namespace

DirTemporal::~DirTemporal() { Borra(ruta_); }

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

std::string LeeTexto(const std::string& ruta) { return ComoTexto(LeeFichero(ruta)); }

std::string ComoTexto(std::string s) {
#ifdef _WIN32
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) r += s[i];
  s = std::move(r);
#endif
  return s;
}

void EscribeFichero(const std::string& ruta, const std::string& contenido) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << contenido;
}

bool PonFechaModificacion(const std::string& ruta, int64_t segundos) {
  using namespace std::chrono;
  using Duracion = std::filesystem::file_time_type::duration;
  // The file clock's epoch is not the system clock's: the offset between the two now.
  const auto desfase = std::filesystem::file_time_type::clock::now().time_since_epoch() -
                       duration_cast<Duracion>(system_clock::now().time_since_epoch());
  std::error_code ec;
  std::filesystem::last_write_time(ruta, std::filesystem::file_time_type(duration_cast<Duracion>(seconds(segundos)) + desfase),
                                   ec);
  return !ec;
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
#ifdef _WIN32
  const int in = -1;  // no watch: a look every few milliseconds
#else
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in >= 0) {
    inotify_add_watch(in, std::filesystem::path(ruta).parent_path().c_str(),
                      IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
  }
#endif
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
#ifndef _WIN32
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, espera) > 0) {
      char eventos[4096];
      while (read(in, eventos, sizeof eventos) > 0) {
      }
    }
#endif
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
