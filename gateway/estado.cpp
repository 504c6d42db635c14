/*
 * Holds the gateway's process-wide globals and the counts for calls in their set-up phase.
 * FichaApertura::Toma first takes a place in g_nAccept (or a grace place, also in g_nAcceptGracia)
 * under g_csAccept, then one in the caller address's share in g_porIp under g_mtxPorIp. Devuelve
 * gives both back, and only when a place is held. The move operations pass the place on and clear
 * the source, so exactly one holder gives it back.
 */
#include "gateway/estado.h"

#include <cstring>
#include <unordered_map>

EntornoProxy g_EntornoProxy{};
char g_IpsPermitidas[kMaxIpsPermitidas][kLargoIp]{};
int g_nIpsPermitidas = 0;
char g_IpsSinTraza[kMaxIpsSinTraza][kLargoIp]{};
int g_nAccept = 0;
int g_nAcceptGracia = 0;
int g_nConexiones = 0;
bool g_bHostActivo = false;
bool g_bCheckDns = true;
int g_nMinutosCfg = 0;
EntornoProxy g_EntornoNuevo{};
EntornoProxy* g_pEntornoNuevo = nullptr;
std::mutex g_csAccept;
std::mutex g_csConexiones;
std::mutex g_csCfg;

bool IpConTraza(const char* ip) {
  if (ip == nullptr) return true;
  for (const auto& slot : g_IpsSinTraza) {
    if (slot[0] != '\0' && std::strcmp(slot, ip) == 0) return false;
  }
  return true;
}

namespace {

// Calls in their set-up phase by caller address.  Taken by the accept side and by
// every loop as calls leave their set-up phase: a short lock of its own.
std::mutex g_mtxPorIp;
std::unordered_map<uint32_t, int> g_porIp;  // guarded by g_mtxPorIp; no zero entries

}  // namespace

bool EntraPorIp(uint32_t ipRed, int maximo) {
  std::lock_guard<std::mutex> lock(g_mtxPorIp);
  // For an unseen address operator[] creates an entry of 0; when the share is allowed it is raised
  // to 1 below.
  int& n = g_porIp[ipRed];
  if (maximo > 0 && n >= maximo) {
    if (n == 0) g_porIp.erase(ipRed);
    return false;
  }
  ++n;
  return true;
}

FichaApertura& FichaApertura::operator=(FichaApertura&& o) noexcept {
  if (this != &o) {
    // Any place this object already holds is given back before it takes the other's, so no count
    // is left behind.
    Devuelve();
    tomada_ = o.tomada_;
    enGracia_ = o.enGracia_;
    ipRed_ = o.ipRed_;
    o.tomada_ = false;
  }
  return *this;
}

FichaApertura::Resultado FichaApertura::Toma(uint32_t ipRed, int maxApertura, int maxIp, bool gracia) {
  Devuelve();
  {
    std::lock_guard<std::mutex> lock(g_csAccept);
    const int enGracia = LeeCuenta(g_nAcceptGracia);
    // Own places are the total minus those on grace. With maxApertura 3, g_nAccept 5 and 2 on
    // grace there are 3 own places, so the call is not admitted as its own. With gracia it gets a
    // grace place, since 2 < 3.
    if (LeeCuenta(g_nAccept) - enGracia < maxApertura) {
      enGracia_ = false;
    } else if (gracia && enGracia < maxApertura) {
      enGracia_ = true;
      SumaCuentaSinLock(g_nAcceptGracia, 1);
    } else {
      return Resultado::kSinPlaza;
    }
    SumaCuentaSinLock(g_nAccept, 1);
  }
  // The address share is judged after g_csAccept is released; on refusal DejaCuentas undoes the
  // counts just added while tomada_ is still false.
  if (!EntraPorIp(ipRed, maxIp)) {
    DejaCuentas();
    return Resultado::kSinPlazaIp;
  }
  tomada_ = true;
  ipRed_ = ipRed;
  return Resultado::kTomada;
}

void FichaApertura::Devuelve() {
  if (!tomada_) return;
  tomada_ = false;
  DejaCuentas();
  SalePorIp(ipRed_);
}

void FichaApertura::DejaCuentas() {
  std::lock_guard<std::mutex> lock(g_csAccept);
  SumaCuentaSinLock(g_nAccept, -1);
  if (enGracia_) SumaCuentaSinLock(g_nAcceptGracia, -1);
  enGracia_ = false;
}

void SalePorIp(uint32_t ipRed) {
  std::lock_guard<std::mutex> lock(g_mtxPorIp);
  auto it = g_porIp.find(ipRed);
  if (it == g_porIp.end()) return;
  // An address whose count reaches zero is removed, so the map keeps no zero entries.
  if (--it->second <= 0) g_porIp.erase(it);
}
