#include "gateway/recarga.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/alarma/alarma.h"
#include "common/sockets/sockets.h"
#include "common/strutils/strutils.h"
#include "common/tiempos/tiempos.h"
#include "events/registraevento.h"
#include "gateway/comprobacion.h"
#include "gateway/contadores.h"
#include "gateway/estado.h"
#include "gateway/inicio.h"
#include "gateway/proxy.h"

namespace {

// The watcher and a SIGHUP read into the one staging record: one look at a time.
std::mutex g_mtxMirada;

// How long a SIGHUP waits for a configuration published a moment earlier to be
// applied (the accept loop does so at once) before it reads the file again.
constexpr auto kEsperaPendiente = std::chrono::seconds(5);

bool HayCfgPendiente() {
  std::lock_guard<std::mutex> lock(g_csCfg);
  return g_pEntornoNuevo != nullptr;
}

// One look at the file: read when it is newer than the configuration last read, or
// whatever its date when `forzada`.  The staging record is only touched while nothing
// is pending: a published configuration belongs to ProxyTh until AplicaCfg clears
// the pointer, so a second change waits for the next look instead of rewriting it.
// The file goes through the same check as at start-up and under `mvlproxy --check`;
// a file it refuses leaves the running configuration as it is.
void MiraCfg(bool forzada) {
  std::lock_guard<std::mutex> mirada(g_mtxMirada);
  if (HayCfgPendiente()) return;
  if (!forzada && CfgModificada() != 1) return;
  Alarma(2, "[CambioCfgDetectado]\n");
  BorrarEntornoProxy(&g_EntornoNuevo);
  if (LeerYComprobarEntorno(&g_EntornoNuevo, nullptr, nullptr) != 0) {
    Cuenta(g_Contadores.recargasRechazadas);
    return;
  }
  Alarma(1, "Fichero de configuracion de Morvale/PX modificado.\n");
  {
    std::lock_guard<std::mutex> lock(g_csCfg);
    g_pEntornoNuevo = &g_EntornoNuevo;
  }
  AvisaCfgPendiente();
}

}  // namespace

void DetectaCambioCfgTh(void* arg) {
  const int minutos = *static_cast<int*>(arg);
  Alarma(2, "[DetectaCambioCfgTh][%d]\n", minutos);
  {
    // A configuration a SIGHUP published before the watcher started is left alone.
    std::lock_guard<std::mutex> mirada(g_mtxMirada);
    if (!HayCfgPendiente()) BorrarEntornoProxy(&g_EntornoNuevo);
  }
  const auto periodo = mvl::tiempos::Escalado(mvl::tiempos::kMinuto * minutos);
  for (;;) {
    MiraCfg(false);
    std::this_thread::sleep_for(periodo);
  }
}

void RecargaCfg() {
  Alarma(1, "[SIGHUP]: se relee la configuracion\n");
  const auto limite = std::chrono::steady_clock::now() + mvl::tiempos::Escalado(kEsperaPendiente);
  while (HayCfgPendiente() && std::chrono::steady_clock::now() < limite) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  MiraCfg(true);
}

int AplicaCfg(TablaEscucha tabla, int nTabla) {
  const EntornoProxy& nuevo = *g_pEntornoNuevo;
  int heredado[MAX_LISTENERS];

  // Listeners that stay keep their socket, and so the calls waiting in its backlog.
  for (int j = 0; j < nuevo.nPuertos; ++j) {
    const PuertoEscucha& p = nuevo.puertos[j];
    heredado[j] = -1;
    for (int k = 0; k < nTabla; ++k) {
      Escucha& e = tabla[k];
      if (e.sock != -1 && e.puerto == p.puerto && std::strcmp(e.ip, p.ipEscucha) == 0) {
        Alarma(2, "[AplicaCfg][listen %d][s=%d][%s:%d]\n", k, e.sock, e.ip, e.puerto);
        heredado[j] = e.sock;
        e.sock = -1;
        break;
      }
    }
  }
  for (int k = 0; k < nTabla; ++k) {
    Escucha& e = tabla[k];
    if (e.sock != -1) {
      sockets::Cierra(e.sock);
      Alarma(2, "[AplicaCfg][close %d][%s:%d].\n", e.sock, e.ip, e.puerto);
    }
    std::memset(&e, 0, sizeof e);
    e.sock = -1;
  }

  RegistraEvento(nullptr, "Se aplican cambios en configuracion.");
  CopiarEntornoProxy(&g_EntornoProxy, &nuevo);

  LeerIpsPermitidas(g_IpsPermitidas, &g_nIpsPermitidas);
  LimitaIpsPermitidas();
  Alarma(2, "[AplicaCfg][Ips Permitidas=%d]\n", g_nIpsPermitidas);
  g_pEntornoNuevo = nullptr;

  int n = 0;
  for (int j = 0; j < g_EntornoProxy.nPuertos; ++j) {
    const PuertoEscucha& p = g_EntornoProxy.puertos[j];
    if (heredado[j] == -1) {
      if (ConectaEscucha(&tabla[n], p.puerto, p.ipEscucha) != -1) ++n;
      continue;
    }
    Escucha& e = tabla[n++];
    e.sock = heredado[j];
    e.puerto = p.puerto;
    CopiaAcotada(e.ip, p.ipEscucha, sizeof e.ip);
    RegistraEventoF(nullptr, "LISTEN [%d]->[%s:%d][socket %d]", j, e.ip, e.puerto, e.sock);
  }
  return n;
}
