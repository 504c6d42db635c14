#include "gateway/proxy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/alarma/alarma.h"
#include "common/sockets/sinespera.h"
#include "common/sockets/sockets.h"
#include "common/strutils/strutils.h"
#include "common/texto/entero.h"
#include "common/tiempos/tiempos.h"
#include "events/registraevento.h"
#include "gateway/ajustes.h"
#include "gateway/configuracion.h"
#include "gateway/contadores.h"
#include "gateway/datosusuario.h"
#include "gateway/estado.h"
#include "gateway/inicio.h"
#include "gateway/metricas.h"
#include "gateway/motor/bucle.h"
#include "gateway/motor/llamada.h"
#include "gateway/motor/resolutor.h"
#include "gateway/recarga.h"

namespace {

// Look-ups in flight at once.  The set-up phase admits a bounded number of calls, and
// the system resolver answers from /etc/hosts in microseconds: a few threads keep a
// slow name server from holding every call behind one look-up.
constexpr std::size_t kHilosResolutor = 4;

// Callers taken off one listener in one round before the other listeners and the
// pending reload get their turn.
constexpr int kAceptacionesPorRonda = 64;

// The accept side: ProxyTh's loop, its listener table, the loops it hands calls to,
// and the configuration new calls start with.  Made once, never released: loops and
// calls may still run while the process ends.
struct Aceptador {
  // A listener takes at most its share of callers in a round and counts on being told
  // again while more wait: it is watched level-triggered.
  struct FuenteEscucha final : Bucle::Fuente {
    Aceptador* a = nullptr;
    int pos = 0;
    void Evento(Bucle::Listo) override { a->AceptaEn(pos); }
  };
  // Wakes the loop after each period of the watcher, as the wait on the listeners
  // always did, so a published configuration is applied even with no wake-up.
  struct Periodo final : Bucle::Temporizador {
    Aceptador* a = nullptr;
    std::chrono::milliseconds plazo{};
    void Vence() override {
      a->AplicaPendiente();
      a->bucle.Arma(this, plazo);
    }
  };

  void AceptaEn(int pos);
  void Atiende(int sock, const char* ip, uint32_t ipRed, int indice);
  void Admite(LlamadaEntrante e);
  void AplicaPendiente();
  void DejaDeAceptar();
  void VigilaEscuchas();
  void OlvidaEscuchas();

  // ProxyTh's own loop is a worker too: the calls it hands to itself start at once,
  // with no hop to another thread.
  Trabajador propio;
  Bucle& bucle = propio.bucle;
  TablaEscucha tabla{};
  int nEscuchas = 0;
  FuenteEscucha fuentes[MAX_LISTENERS];
  Periodo periodo;
  std::vector<Trabajador*> trabajadores;
  std::size_t siguiente = 0;
  PConfiguracion cfg;
  bool detenido = false;  // the gateway stops: no listener, no new call
};

std::atomic<Aceptador*> g_aceptador{nullptr};
// The accept side of this process, kept reachable until the process ends: its loops
// may still run while it exits.
Aceptador* g_aceptadorDelProceso = nullptr;

// 500 calls in relay hold a thousand sockets, and the calls in their set-up phase
// more: beyond the usual soft limit of 1024 descriptors.  The soft limit is raised as
// far as the hard one allows.
void AmpliaLimiteDescriptores() {
  const sockets::Resultado r = sockets::AmpliaLimiteDescriptores();
  if (r.valor != 0) Alarma(2, "[ProxyTh]setrlimit(RLIMIT_NOFILE) error: %s\n", strerror(r.err));
}

// Refused for the relay limit: the caller is told, and closed.
void RechazaConExceso(int sock) {
  RegistraEvento(nullptr, "Demasiadas conexiones:MAX_SOCKETS_CONNECT");
  RegistraLiberacion(LIB_EXCESO_CONEXIONES, nullptr);
  Cuenta(g_Contadores.liberaciones[LIB_EXCESO_CONEXIONES]);
  // A fresh connection's send buffer is empty: the record goes whole or not at all.
  const PaqueteLiberacion p = ConstruirLiberacion(LIB_EXCESO_CONEXIONES);
  if (sockets::EnviaSinEspera(sock, &p, sizeof p).valor != static_cast<ssize_t>(sizeof p)) {
    RegistraEvento(nullptr, "send error");
    RegistraEvento(nullptr, "Error al enviar paquete de liberacion al host");
  }
  sockets::Cierra(sock);
}

void Aceptador::AceptaEn(int pos) {
  for (int i = 0; i < kAceptacionesPorRonda; ++i) {
    char ip[kLargoIp];
    uint32_t ipRed = 0;
    const int sock = AceptaConexion(tabla[pos].sock, ip, &ipRed);
    if (sock < 0) break;
    Cuenta(g_Contadores.aceptadas);
    Atiende(sock, ip, ipRed, IndiceListener(tabla[pos], pos));
  }
  TomaReserva();  // again after a shortage of descriptors used it up
}

// One accepted caller: its line goes to this round's journal group, and once it is
// written the caller is admitted or refused.  Callers without a line wait their turn
// behind those with one, so they are judged in the order they came.
void Aceptador::Atiende(int sock, const char* ip, uint32_t ipRed, int indice) {
  Anotaciones::Lineas lineas;
  if (IpConTraza(ip)) {
    const PuertoEscucha& p = g_EntornoProxy.puertos[indice];
    char texto[128];
    snprintf(texto, sizeof texto, "%s:%d - Nueva conexion (ip:%s)", p.ipEscucha, p.puerto, ip);
    lineas.push_back({false, {}, texto});
  }
  // The call keeps the configuration its listener belongs to, should a reload come
  // before the group is written.
  LlamadaEntrante e{sock, {}, ipRed, indice, cfg};
  std::memcpy(e.ip, ip, sizeof e.ip);
  propio.anotaciones.Anota(std::move(lineas), [this, e = std::move(e)]() mutable { Admite(std::move(e)); });
}

// The limits, then a loop takes the call.
void Aceptador::Admite(LlamadaEntrante e) {
  // Taken off a listener just before the stop: it is not served.
  if (detenido) {
    sockets::Cierra(e.sock);
    return;
  }
  const AjustesMotor& aj = Ajustes();
  if (LeeCuenta(g_nConexiones) > aj.maxRelay) {
    Cuenta(g_Contadores.rechazadasRelay);
    RechazaConExceso(e.sock);
    return;
  }
  // The count includes this call; the flood rule judges it as it stands then.
  if (SumaCuenta(g_csAccept, g_nAccept, 1) > aj.maxApertura) {
    RegistraEventoF(nullptr, "Bombing en Accept(%s). No se acepta", e.ip);
    SumaCuenta(g_csAccept, g_nAccept, -1);
    Cuenta(g_Contadores.rechazadasApertura);
    sockets::Cierra(e.sock);
    return;
  }
  // No single address takes the whole set-up phase.
  if (!EntraPorIp(e.ipRed, aj.maxAperturaIp)) {
    RegistraEventoF(nullptr, "Bombing en Accept(%s). Demasiadas conexiones de la IP. No se acepta", e.ip);
    SumaCuenta(g_csAccept, g_nAccept, -1);
    Cuenta(g_Contadores.rechazadasIp);
    sockets::Cierra(e.sock);
    return;
  }
  Trabajador* t = trabajadores[siguiente];
  siguiente = (siguiente + 1) % trabajadores.size();
  if (t == &propio) {
    EmpiezaLlamada(propio, std::move(e));
    return;
  }
  t->bucle.Encola([t, e = std::move(e)]() mutable { EmpiezaLlamada(*t, std::move(e)); });
}

void Aceptador::VigilaEscuchas() {
  for (int i = 0; i < nEscuchas; ++i) {
    fuentes[i].a = this;
    fuentes[i].pos = i;
    if (!bucle.Vigila(tabla[i].sock, Bucle::kLectura, &fuentes[i], Bucle::Disparo::kNivel))
      Alarma(1, "[ProxyTh]epoll_ctl(%d): %s\n", tabla[i].sock, strerror(errno));
  }
}

void Aceptador::OlvidaEscuchas() {
  for (int i = 0; i < nEscuchas; ++i) bucle.Olvida(tabla[i].sock);
}

// Applies a configuration the watcher left pending.  Calls in their set-up phase keep
// the configuration they started with, so nothing waits for them.
void Aceptador::AplicaPendiente() {
  std::lock_guard<std::mutex> lock(g_csCfg);
  if (g_pEntornoNuevo == nullptr || detenido) return;
  Alarma(2, "[ProxyTh][AplicarConfiguracion][g_nAccept=%d]\n", LeeCuenta(g_nAccept));
  Alarma(2, "[ProxyTh][AplicarConfiguracion][espera=%d]\n", 0);
  OlvidaEscuchas();
  nEscuchas = AplicaCfg(tabla, nEscuchas);
  cfg = CopiaConfiguracion();
  Cuenta(g_Contadores.recargasAplicadas);
  VigilaEscuchas();
  if (nEscuchas == 0) {
    RegistraEvento(nullptr, "Tabla de descriptores vacia!.");
    bucle.Para();
  }
}

// The gateway stops: callers are refused by the system from now on (the listeners
// are closed), and no reload opens them again.  The loop goes on carrying the calls.
void Aceptador::DejaDeAceptar() {
  if (detenido) return;
  detenido = true;
  bucle.Desarma(&periodo);
  for (int i = 0; i < nEscuchas; ++i) {
    bucle.Cierra(tabla[i].sock);
    tabla[i].sock = -1;
  }
  nEscuchas = 0;
}

// Settings read from the environment once the listeners are open.
void LeeEntorno() {
  g_bHostActivo = getenv(kEnvHostActivo) != nullptr;
  if (const char* t = getenv(kEnvMinutosCfg)) {
    Alarma(1, "[ProxyTh][getenv][TCHECK_CFG=%s]\n", t);
    // A negative period would make no sense as a wait: it means no watcher.
    const int minutos = mvl::texto::EnteroAcotado(t);
    g_nMinutosCfg = minutos <= 0 ? 0 : std::min(minutos, INT_MAX - 1);
  }
}

void LeeCheckDns() {
  if (const char* d = getenv(kEnvCheckDns)) {
    Alarma(1, "[ProxyTh][getenv][CHECK_DNS=%s]\n", d);
    g_bCheckDns = mvl::texto::EnteroAcotado(d) != 0;
  }
}

// Starts the configuration watcher when TCHECK_CFG asks for one.  The period of the
// accept loop's own look at a pending configuration: one period and a minute; -1
// (none) without a watcher.
int LanzaVigilante() {
  if (g_nMinutosCfg == 0) return -1;
  std::thread hilo;
  if (LanzaThread(&hilo, DetectaCambioCfgTh, &g_nMinutosCfg) == 0) {
    RegistraEvento(nullptr, "Error al iniciar la tarea para detectar cambios en la configuracion");
    return -1;
  }
  hilo.detach();
  const int timeout = mvl::tiempos::EscaladoMs(mvl::tiempos::kMinuto * (g_nMinutosCfg + 1));
  Alarma(2, "[PollFdSet][tout=%d]\n", timeout);
  return timeout;
}

// One listener per entry of the running configuration, in its order; one that cannot
// open is skipped (its own journal line says why) and takes no table entry.
int AbreEscuchas(TablaEscucha tabla) {
  int n = 0;
  for (int i = 0; i < g_EntornoProxy.nPuertos; ++i) {
    const PuertoEscucha& p = g_EntornoProxy.puertos[i];
    if (ConectaEscucha(&tabla[n], p.puerto, p.ipEscucha) >= 0) ++n;
  }
  return n;
}

// What a loop thread is handed at its start: its worker, and the semaphore it posts
// once it knows whether its loop could be made.
struct ArranqueTrabajador {
  Trabajador* t;
  Semaforo* listo;
  bool creado;
};

void CorreTrabajador(void* arg) {
  auto* a = static_cast<ArranqueTrabajador*>(arg);
  Trabajador* t = a->t;
  const bool creado = t->bucle.Crea(Ajustes().sondeo);
  a->creado = creado;
  SemaforoPublica(a->listo);
  // From here on neither `a` nor, when the loop could not be made, `t` is this
  // thread's to touch.
  if (creado && t->bucle.Corre() != 0) Alarma(1, "[Trabajador]epoll_wait: %s\n", strerror(errno));
}

// Starts the event loops beside ProxyTh's own, `hilos` in all; a loop that cannot
// start leaves the others to carry the calls.
void LanzaTrabajadores(Aceptador& a, Resolutor* resolutor, int hilos) {
  a.propio.resolutor = resolutor;
  a.trabajadores.push_back(&a.propio);
  for (int i = 1; i < hilos; ++i) {
    auto* t = new Trabajador;
    t->resolutor = resolutor;
    Semaforo* listo = nullptr;
    if (SemaforoCrea(&listo) == 0) {
      delete t;
      break;
    }
    ArranqueTrabajador arranque{t, listo, false};
    if (LanzaThread(&t->hilo, CorreTrabajador, &arranque) == 0) {
      SemaforoCierra(listo);
      delete t;
      break;
    }
    SemaforoEspera(listo);
    SemaforoCierra(listo);
    t->hilo.detach();
    if (!arranque.creado) {  // the thread is done with its worker
      delete t;
      break;
    }
    a.trabajadores.push_back(t);
  }
}

}  // namespace

void AvisaCfgPendiente() {
  Aceptador* a = g_aceptador.load(std::memory_order_acquire);
  if (a != nullptr) a->bucle.Encola([a] { a->AplicaPendiente(); });
}

void DetienePasarela() {
  Aceptador* a = g_aceptador.load(std::memory_order_acquire);
  if (a == nullptr) return;
  a->bucle.Encola([a] { a->DejaDeAceptar(); });
  using Reloj = std::chrono::steady_clock;
  if (EsperaSinLlamadas(Reloj::now() + Ajustes().parada)) return;
  const auto vaciado = mvl::tiempos::Escalado(mvl::tiempos::kVaciadoParada);
  DetieneLlamadas(vaciado);
  for (Trabajador* t : a->trabajadores) t->bucle.Encola([t] { DetieneLlamadasDe(*t); });
  // The last bytes' time, and the rounds that write the calls' last lines.
  EsperaSinLlamadas(Reloj::now() + vaciado + mvl::tiempos::Escalado(mvl::tiempos::kUltimasLineasParada));
}

int ProxyTh() {
  Alarma(2, "[ProxyTh][NumHost=%d]\n", g_EntornoProxy.nPuertos);
  AmpliaLimiteDescriptores();
  // The loops exist before the first listener opens: once a listener is journalled,
  // the gateway is whole.
  FijaAjustes(LeeAjustesMotor());
  auto* a = g_aceptadorDelProceso = new Aceptador;
  if (!a->bucle.Crea(Ajustes().sondeo)) {
    RegistraEvento(nullptr, "Error al crear el thread");
    return -1;
  }
  LanzaTrabajadores(*a, new Resolutor(kHilosResolutor), Ajustes().hilos);
  TomaReserva();
  a->nEscuchas = AbreEscuchas(a->tabla);
  Alarma(2, "[Entornos %d]:%d listen\n", g_EntornoProxy.nPuertos, a->nEscuchas);
  if (a->nEscuchas == 0) return -1;

  LeeEntorno();
  const int timeout = LanzaVigilante();
  LeeCheckDns();
  ArrancaMetricas();

  a->cfg = CopiaConfiguracion();
  a->VigilaEscuchas();
  if (timeout != -1) {
    a->periodo.a = a;
    a->periodo.plazo = std::chrono::milliseconds(timeout);
    a->bucle.Arma(&a->periodo, a->periodo.plazo);
  }
  g_aceptador.store(a, std::memory_order_release);
  // A configuration published before the loop could be woken is applied now.
  a->AplicaPendiente();
  if (a->bucle.Corre() != 0) RegistraEvento(nullptr, "Tabla de descriptores erronea!.");
  // The lines of the last round's callers are written before the gateway ends.
  while (!a->propio.anotaciones.Vacia()) a->propio.anotaciones.Escribe();
  g_aceptador.store(nullptr, std::memory_order_release);
  xEndProxy();
  return -1;
}
