#include "gateway/contadores.h"

#include <map>
#include <mutex>

Contadores g_Contadores;

namespace {

// Failures are rare next to calls; a map under a lock is cheap enough for them.
std::mutex g_mtxFallos;
std::map<std::string, uint64_t> g_fallos;  // guarded by g_mtxFallos

}  // namespace

void CuentaFalloHost(const char* host, uint16_t puerto) {
  std::string clave = std::string(host) + ":" + std::to_string(puerto);
  std::lock_guard<std::mutex> lock(g_mtxFallos);
  ++g_fallos[clave];
}

std::vector<std::pair<std::string, uint64_t>> FallosHost() {
  std::lock_guard<std::mutex> lock(g_mtxFallos);
  return {g_fallos.begin(), g_fallos.end()};
}
