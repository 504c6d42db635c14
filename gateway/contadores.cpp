#include "gateway/contadores.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <map>
#include <mutex>

Contadores g_Contadores;

namespace {

// Failures are rare next to calls; a map under a lock is cheap enough for them.
std::mutex g_mtxFallos;
std::map<std::string, uint64_t> g_fallos;  // guarded by g_mtxFallos

// Registered blocks: written once each by the accept side before the loop that owns
// it carries a call, published by the count.
std::array<CifrasBucle*, kMaxBloques> g_bloques{};
std::atomic<int> g_nBloques{0};

// Listener labels: a slot's text is written once, before the count that publishes it.
struct Etiqueta {
  char texto[80];
};
std::array<Etiqueta, kMaxEtiquetasEscucha> g_etiquetas{};
std::atomic<int> g_nEtiquetas{0};

// Set as the program is loaded, before any thread: read-only afterwards.
const std::chrono::system_clock::time_point g_arranque = std::chrono::system_clock::now();

}  // namespace

double ArranqueProceso() {
  return std::chrono::duration<double>(g_arranque.time_since_epoch()).count();
}

void RegistraCifras(CifrasBucle* bloque) {
  const int n = g_nBloques.load(std::memory_order_relaxed);
  if (n >= kMaxBloques) return;
  g_bloques[static_cast<std::size_t>(n)] = bloque;
  g_nBloques.store(n + 1, std::memory_order_release);
}

std::span<CifrasBucle* const> BloquesCifras() {
  return {g_bloques.data(), static_cast<std::size_t>(g_nBloques.load(std::memory_order_acquire))};
}

int RanuraEscucha(const char* ip, uint16_t puerto) {
  char texto[sizeof(Etiqueta::texto)];
  snprintf(texto, sizeof texto, "%s:%u", ip == nullptr ? "" : ip, static_cast<unsigned>(puerto));
  const int n = g_nEtiquetas.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (std::string_view(g_etiquetas[static_cast<std::size_t>(i)].texto) == texto) return i;
  }
  if (n >= kMaxEtiquetasEscucha) return kRanuraOtras;
  std::memcpy(g_etiquetas[static_cast<std::size_t>(n)].texto, texto, sizeof texto);
  g_nEtiquetas.store(n + 1, std::memory_order_release);
  return n;
}

std::vector<std::string> EtiquetasEscucha() {
  const int n = g_nEtiquetas.load(std::memory_order_acquire);
  std::vector<std::string> r;
  r.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) r.emplace_back(g_etiquetas[static_cast<std::size_t>(i)].texto);
  return r;
}

void CuentaFalloHost(const char* host, uint16_t puerto) {
  std::string clave = std::string(host) + ":" + std::to_string(puerto);
  std::lock_guard<std::mutex> lock(g_mtxFallos);
  ++g_fallos[clave];
}

std::vector<std::pair<std::string, uint64_t>> FallosHost() {
  std::lock_guard<std::mutex> lock(g_mtxFallos);
  return {g_fallos.begin(), g_fallos.end()};
}
