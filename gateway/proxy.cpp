#include "gateway/proxy.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
#include "gateway/admision.h"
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

// A loop that holds more calls than another by more than this steps behind the others
// in the order the listeners wake them: the next callers go to a loop that waits.
// Short calls seldom part the loops this far; calls held long are spread out.
constexpr int kVentajaMaxima = 2;

struct Aceptador;

// The listeners as the loops watch them: the open sockets, each with the position of
// its listener in the configuration, and the configuration new calls start with.
// Made by ProxyTh whenever its table changes and shared, never changed, by every loop.
struct Escuchas {
  Escucha tabla[MAX_LISTENERS]{};
  int indices[MAX_LISTENERS]{};
  int ranuras[MAX_LISTENERS]{};  // each listener's label slot in the figures
  int n = 0;
  PConfiguracion cfg;
};
using PEscuchas = std::shared_ptr<const Escuchas>;

// The accept side of one loop.  Every loop watches every listener and starts the
// calls it takes on itself: a call never crosses to another thread, and a loop that
// is busy leaves the next caller to one that waits (the listeners are shared: one
// waiting loop is woken per caller where the back end can).  The limits are the
// process's counts, whichever loop judges them.  Loop thread only.
struct Puerta {
  // A listener takes at most its share of callers in a round and counts on being told
  // again while more wait: it is watched level-triggered.
  struct FuenteEscucha final : Bucle::Fuente {
    Puerta* p = nullptr;
    int pos = 0;
    void Evento(Bucle::Listo) override { p->AceptaEn(pos); }
  };

  void Vigila(PEscuchas nuevas);
  void Olvida();
  void Reparte();
  void AceptaEn(int pos);
  void Atiende(std::shared_ptr<LlamadaEntrante> e, Veredicto v);
  void Admite(LlamadaEntrante e, Veredicto v);

  Aceptador* a = nullptr;
  Trabajador* t = nullptr;
  PEscuchas escuchas;  // what this loop watches; none while ProxyTh changes the table
  FuenteEscucha fuentes[MAX_LISTENERS];
  // For ProxyTh's wait on the other loops (Aceptador::OlvidanLasOtras), guarded by
  // its lock: the last request this loop answered, and whether its loop has ended.
  uint64_t contestada = 0;
  bool acabada = false;
};

// The accept side as a whole: ProxyTh's loop, its listener table, every loop's door,
// and the configuration new calls start with.  Made once, never released: loops and
// calls may still run while the process ends.
struct Aceptador {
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

  void AplicaPendiente();
  void DejaDeAceptar();
  void VigilanTodas();
  void OlvidanLasOtras();

  // ProxyTh's own loop is a worker too, and accepts like the others.
  Trabajador propio;
  Bucle& bucle = propio.bucle;
  TablaEscucha tabla{};
  int nEscuchas = 0;
  Periodo periodo;
  std::vector<Trabajador*> trabajadores;
  std::vector<Puerta*> puertas;  // one per loop, ProxyTh's first
  PConfiguracion cfg;
  // The gateway stops: no listener, no new call.  Set on ProxyTh's thread, read by
  // every loop's accept side.
  std::atomic<bool> detenido{false};

  // ProxyTh waits here until the other loops stopped watching the listeners.
  std::mutex mtxPuertas;
  std::condition_variable cvPuertas;
  uint64_t peticiones = 0;  // guarded by mtxPuertas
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

// Callers are judged in the order the listeners gave them up, whichever loop took
// each: a caller is taken off its listener and judged (the relay limit, a place in
// the set-up phase) under this lock.  What the judgement leads to (the call, or the
// refusal and its lines) waits for the caller's journal line.
std::mutex g_mtxTurnoAcepta;

void Puerta::AceptaEn(int pos) {
  // A source of this round may have been dropped by an earlier one of the batch.
  if (!escuchas || pos >= escuchas->n) return;
  const int escucha = escuchas->tabla[pos].sock;
  const int ranura = escuchas->ranuras[pos];
  const std::vector<Balanceador>& balanceadores = Ajustes().balanceadores;
  for (int i = 0; i < kAceptacionesPorRonda; ++i) {
    auto e = std::make_shared<LlamadaEntrante>();
    uint32_t ipRed = 0;
    Veredicto v = Veredicto::kAdmitida;
    {
      std::lock_guard<std::mutex> turno(g_mtxTurnoAcepta);
      e->sock = AceptaConexion(escucha, e->ip, &ipRed);
      if (e->sock < 0) break;
      e->aceptada = std::chrono::steady_clock::now();
      // A trusted balancer's connection is judged once its PROXY header has said
      // whose call it is.
      e->cabeceraProxy = EsBalanceador(balanceadores, ipRed);
      if (!e->cabeceraProxy) v = JuzgaLlamante(ipRed, e->ficha);
    }
    t->cifras.escuchas[ranura].aceptadas.Suma();
    e->indice = escuchas->indices[pos];
    e->ranura = ranura;
    // The call keeps the configuration its listener belongs to, should a reload come
    // before the group is written.
    e->cfg = escuchas->cfg;
    if (e->cabeceraProxy) {
      // Its line and its judgement come with its header.
      EmpiezaLlamada(*t, std::move(*e));
      continue;
    }
    Atiende(std::move(e), v);
  }
  TomaReserva();  // again after a shortage of descriptors used it up
  Reparte();
}

// Watching the listeners again puts this loop behind every other one in the order
// they wake the loops that wait (the back end's order of watchers).
void Puerta::Reparte() {
  const int mias = t->enCurso.load(std::memory_order_relaxed);
  int menos = mias;
  for (const Trabajador* o : a->trabajadores) menos = std::min(menos, o->enCurso.load(std::memory_order_relaxed));
  if (mias > menos + kVentajaMaxima) Vigila(escuchas);
}

// One accepted caller: its line goes to this round's journal group, and once it is
// written the caller's call starts or it is refused.  Callers without a line wait
// their turn behind those with one, so they are served in the order they came.
void Puerta::Atiende(std::shared_ptr<LlamadaEntrante> e, Veredicto v) {
  Anotaciones::Lineas lineas;
  if (IpConTraza(e->ip)) {
    const PuertoEscucha& p = e->cfg->entorno.puertos[e->indice];
    char texto[128];
    snprintf(texto, sizeof texto, "%s:%d - Nueva conexion (ip:%s)", p.ipEscucha, p.puerto, e->ip);
    lineas.push_back({false, {}, texto});
  }
  t->anotaciones.Anota(std::move(lineas), [this, e = std::move(e), v] { Admite(std::move(*e), v); });
}

// What the judgement said, once the caller's line is written: the call starts on
// this loop, or the caller is refused.
void Puerta::Admite(LlamadaEntrante e, Veredicto v) {
  // Taken off a listener just before the stop: it is not served.
  if (a->detenido.load(std::memory_order_relaxed)) {
    sockets::Cierra(e.sock);
    return;
  }
  if (v != Veredicto::kAdmitida) {
    RechazaLlamante(e.sock, e.ip, v, t->cifras.escuchas[e.ranura], t->cifras);
    sockets::Cierra(e.sock);
    return;
  }
  EmpiezaLlamada(*t, std::move(e));
}

void Puerta::Vigila(PEscuchas nuevas) {
  Olvida();  // `nuevas` may be what was watched: it is held here meanwhile
  escuchas = std::move(nuevas);
  for (int i = 0; i < escuchas->n; ++i) {
    fuentes[i].p = this;
    fuentes[i].pos = i;
    if (!t->bucle.Vigila(escuchas->tabla[i].sock, Bucle::kLectura, &fuentes[i], Bucle::Disparo::kCompartido))
      Alarma(1, "[ProxyTh]epoll_ctl(%d): %s\n", escuchas->tabla[i].sock, strerror(errno));
  }
}

void Puerta::Olvida() {
  if (!escuchas) return;
  for (int i = 0; i < escuchas->n; ++i) t->bucle.Olvida(escuchas->tabla[i].sock);
  escuchas.reset();
}

// Every loop watches the table as it stands now.  ProxyTh's thread.
void Aceptador::VigilanTodas() {
  auto nuevas = std::make_shared<Escuchas>();
  nuevas->n = nEscuchas;
  for (int i = 0; i < nEscuchas; ++i) {
    nuevas->tabla[i] = tabla[i];
    nuevas->indices[i] = IndiceListener(tabla[i], i);
    nuevas->ranuras[i] = RanuraEscucha(tabla[i].ip, tabla[i].puerto);
  }
  nuevas->cfg = cfg;
  PEscuchas compartidas = std::move(nuevas);
  puertas.front()->Vigila(compartidas);
  for (std::size_t i = 1; i < puertas.size(); ++i) {
    Puerta* p = puertas[i];
    p->t->bucle.Encola([p, compartidas] { p->Vigila(compartidas); });
  }
}

// Every other loop stops watching the listeners, and this returns once each did (or
// its loop has ended): only then may ProxyTh close a listener or open one in its
// place.  ProxyTh's thread; the other loops never wait on it.
void Aceptador::OlvidanLasOtras() {
  std::unique_lock<std::mutex> lock(mtxPuertas);
  const uint64_t peticion = ++peticiones;
  for (std::size_t i = 1; i < puertas.size(); ++i) {
    Puerta* p = puertas[i];
    p->t->bucle.Encola([this, p, peticion] {
      p->Olvida();
      std::lock_guard<std::mutex> l(mtxPuertas);
      p->contestada = peticion;
      cvPuertas.notify_all();
    });
  }
  cvPuertas.wait(lock, [&] {
    for (std::size_t i = 1; i < puertas.size(); ++i)
      if (puertas[i]->contestada != peticion && !puertas[i]->acabada) return false;
    return true;
  });
}

// Applies a configuration the watcher left pending.  Calls in their set-up phase keep
// the configuration they started with, so nothing waits for them.
void Aceptador::AplicaPendiente() {
  std::lock_guard<std::mutex> lock(g_csCfg);
  if (g_pEntornoNuevo == nullptr || detenido) return;
  Alarma(2, "[ProxyTh][AplicarConfiguracion][g_nAccept=%d]\n", LeeCuenta(g_nAccept));
  Alarma(2, "[ProxyTh][AplicarConfiguracion][espera=%d]\n", 0);
  OlvidanLasOtras();
  puertas.front()->Olvida();
  nEscuchas = AplicaCfg(tabla, nEscuchas);
  cfg = CopiaConfiguracion();
  Cuenta(g_Contadores.recargasAplicadas);
  if (nEscuchas == 0) {
    RegistraEvento(nullptr, "Tabla de descriptores vacia!.");
    bucle.Para();
    return;
  }
  VigilanTodas();
}

// The gateway stops: callers are refused by the system from now on (the listeners
// are closed), and no reload opens them again.  The loop goes on carrying the calls.
void Aceptador::DejaDeAceptar() {
  if (detenido.load(std::memory_order_relaxed)) return;
  detenido.store(true, std::memory_order_relaxed);
  bucle.Desarma(&periodo);
  OlvidanLasOtras();
  puertas.front()->Olvida();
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

// The balancers trusted with a PROXY header, as the journal names them.
void AnunciaBalanceadores() {
  const std::vector<Balanceador>& lista = Ajustes().balanceadores;
  if (lista.empty()) return;
  std::string texto;
  for (const Balanceador& b : lista) {
    uint8_t o[4];
    std::memcpy(o, &b.red, 4);
    const int octetos = std::popcount(b.mascara) / 8;
    if (!texto.empty()) texto += ',';
    for (int i = 0; i < octetos; ++i) {
      texto += std::to_string(o[i]);
      if (i < 3) texto += '.';
    }
  }
  RegistraEventoF(nullptr, "PROXY [%s]", texto.c_str());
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

// What a loop thread is handed at its start: its worker and door, the accept side
// they belong to, and the semaphore it posts once it knows whether its loop could be
// made.
struct ArranqueTrabajador {
  Trabajador* t;
  Puerta* p;
  Aceptador* a;
  Semaforo* listo;
  bool creado;
};

void CorreTrabajador(void* arg) {
  auto* arranque = static_cast<ArranqueTrabajador*>(arg);
  Trabajador* t = arranque->t;
  Puerta* p = arranque->p;
  Aceptador* a = arranque->a;
  const bool creado = t->bucle.Crea(Ajustes().sondeo);
  arranque->creado = creado;
  SemaforoPublica(arranque->listo);
  // From here on neither `arranque` nor, when the loop could not be made, `t` and `p`
  // are this thread's to touch.
  if (!creado) return;
  if (t->bucle.Corre() != 0) Alarma(1, "[Trabajador]epoll_wait: %s\n", strerror(errno));
  // A loop that ended answers no request: ProxyTh must not wait for it.
  std::lock_guard<std::mutex> lock(a->mtxPuertas);
  p->acabada = true;
  a->cvPuertas.notify_all();
}

// Starts the event loops beside ProxyTh's own, `hilos` in all; a loop that cannot
// start leaves the others to carry the calls.
void LanzaTrabajadores(Aceptador& a, Resolutor* resolutor, int hilos) {
  a.propio.resolutor = resolutor;
  a.trabajadores.push_back(&a.propio);
  RegistraCifras(&a.propio.cifras);
  auto* propia = new Puerta;
  propia->a = &a;
  propia->t = &a.propio;
  a.puertas.push_back(propia);
  for (int i = 1; i < hilos; ++i) {
    auto* t = new Trabajador;
    t->resolutor = resolutor;
    auto* p = new Puerta;
    p->a = &a;
    p->t = t;
    Semaforo* listo = nullptr;
    if (SemaforoCrea(&listo) == 0) {
      delete p;
      delete t;
      break;
    }
    ArranqueTrabajador arranque{t, p, &a, listo, false};
    if (LanzaThread(&t->hilo, CorreTrabajador, &arranque) == 0) {
      SemaforoCierra(listo);
      delete p;
      delete t;
      break;
    }
    SemaforoEspera(listo);
    SemaforoCierra(listo);
    t->hilo.detach();
    if (!arranque.creado) {  // the thread is done with its worker
      delete p;
      delete t;
      break;
    }
    a.trabajadores.push_back(t);
    RegistraCifras(&t->cifras);
    a.puertas.push_back(p);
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
  AnunciaBalanceadores();
  ArrancaMetricas();

  a->cfg = CopiaConfiguracion();
  a->VigilanTodas();
  if (timeout != -1) {
    a->periodo.a = a;
    a->periodo.plazo = std::chrono::milliseconds(timeout);
    a->bucle.Arma(&a->periodo, a->periodo.plazo);
  }
  g_aceptador.store(a, std::memory_order_release);
  // A configuration published before the loop could be woken is applied now.
  a->AplicaPendiente();
  if (a->bucle.Corre() != 0) RegistraEvento(nullptr, "Tabla de descriptores erronea!.");
  // No loop takes another caller while the gateway ends.
  a->OlvidanLasOtras();
  // The lines of the last round's callers are written before the gateway ends.
  a->propio.anotaciones.Vuelca();
  g_aceptador.store(nullptr, std::memory_order_release);
  xEndProxy();
  return -1;
}
