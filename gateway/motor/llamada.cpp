#include "gateway/motor/llamada.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/alarma/alarma.h"
#include "common/sockets/red.h"
#include "common/sockets/sinespera.h"
#include "common/texto/formato.h"
#include "common/sockets/sockets.h"
#include "common/tiempos/tiempos.h"
#include "events/registraevento.h"
#include "gateway/admision.h"
#include "gateway/ajustes.h"
#include "gateway/contadores.h"
#include "gateway/datosusuario.h"
#include "gateway/estado.h"
#include "gateway/lector.h"
#include "gateway/motor/conexion.h"
#include "gateway/motor/resolutor.h"
#include "gateway/rutas.h"

namespace {

// Every receive and send of a call is non-blocking whatever the socket's own mode.
// The call remembers what the loop said of each socket (readable, writable) until a
// read or a write finds the side drained, and tells the loop what it wants of each
// where that changes: on an edge-triggered loop back-pressure then costs no system
// call, and a level-triggered one is never asked for what the call will not act on.

// Reads of one direction in one turn before the other calls of the loop get theirs
// (with 64 KiB buffers, up to 256 KiB a direction per turn).
constexpr int kLecturasPorTurno = 4;

// What one receive of the first record takes at most: the longest record (112 bytes)
// and the first bytes a peer sends with it, which wait in the call until it relays.
// One receive then does what took three (the record's two leading bytes, the rest of
// it, and the bytes after it once relaying); more than this stays in the socket.
constexpr std::size_t kLecturaRegistro = 2048;

// The calls alive in the process, for a stop to wait on; woken when none is left.
std::atomic<int> g_vivas{0};
std::mutex g_mtxVivas;
std::condition_variable g_cvVivas;

void CuentaViva(int delta) {
  if (g_vivas.fetch_add(delta, std::memory_order_acq_rel) + delta != 0) return;
  // Under the lock: a waiter between its look at the count and its wait would miss it.
  std::lock_guard<std::mutex> lock(g_mtxVivas);
  g_cvVivas.notify_all();
}

// The gateway stops: set once, read by every call as it gets control back.
std::atomic<bool> g_deteniendo{false};
std::atomic<long long> g_vaciadoParadaMs{0};

bool DeteniendoLlamadas() { return g_deteniendo.load(std::memory_order_acquire); }
std::chrono::milliseconds PlazoVaciadoParada() {
  return std::chrono::milliseconds(g_vaciadoParadaMs.load(std::memory_order_relaxed));
}

// The numeric text of the address a socket was connected to, or "" when unknown.
void TextoDireccion(const sockaddr_in& dir, char* ip) {
  if (dir.sin_family != AF_INET || inet_ntop(AF_INET, &dir.sin_addr, ip, kLargoIp) == nullptr) ip[0] = '\0';
}

class Llamada final : public LlamadaViva,
                      public Bucle::Desechable,
                      public Bucle::Temporizador,
                      public Bucle::Reanudable,
                      public Anotador {
 public:
  Llamada(Trabajador& t, LlamadaEntrante entrante);
  ~Llamada() override;
  void Empieza();

  void Vence() override;
  void Reanuda() override {
    Turno();
    Vuelve();
  }
  void Detiene() override;

  // The lines of the call's connects (Anotador).
  void Anota(const ClaveLog* clave, const char* texto) override;
  void TrasLineas(std::function<void()> sigue) override { Aparca(Fase::kEspera, std::move(sigue)); }

 private:
  enum class Fase {
    kCabecera,    // a trusted balancer's PROXY header, before the caller is judged
    kPrimerByte,  // waiting for the first byte of the first record
    kRegistro,    // the rest of the first record, a wait per piece
    kEspera,      // a name look-up or a connect is under way; no socket is read
    kAnotando,    // the call's lines are on their way to the journal; nothing is read or sent
    kRelay,
    kVaciado,     // no more reading; the last bytes go out
    kTerminada,
  };

  struct Extremo final : Bucle::Fuente {
    Llamada* llamada = nullptr;
    DatosAccept datos{-1, "", 0};
    Cola salida;               // bytes for this end
    PaqueteLiberacion liberacion{};
    std::size_t liberacionPorEnviar = 0;  // bytes of the release record still to go, after `salida`
    bool legible = false;      // the last edge said readable, and no read found it drained since
    bool escribible = false;   // likewise for writing
    bool fallido = false;      // a send failed: nothing more goes to this end
    bool finVisto = false;     // the peer shut its side down or hung up (bytes may remain unread)
    // The last bytes sent went as "more to come" (a record, a release record): the
    // system may hold them until the next send, an Empuja or the end of the sending.
    bool retenido = false;
    Bucle::Interes interes = Bucle::kNada;  // what the loop was last told this end wants
    void Evento(Bucle::Listo listo) override { llamada->EventoDe(*this, listo); }
    bool Pendiente() const { return datos.sock >= 0 && !fallido && (!salida.Vacia() || liberacionPorEnviar > 0); }
  };

  // Result of writing out an end's pending bytes.
  struct Escrito {
    int err = 0;             // 0: everything went or the end is not writable now
    std::size_t enviados = 0;
    std::size_t pendientes = 0;  // what was pending when the write began
  };

  void EventoDe(Extremo& e, Bucle::Listo listo);
  Extremo& Otro(const Extremo& e) { return &e == &acepta_ ? destino_ : acepta_; }
  const Extremo& Otro(const Extremo& e) const { return &e == &acepta_ ? destino_ : acepta_; }
  // What the call wants to hear about `e` in its phase now, and telling the loop.
  Bucle::Interes InteresDe(const Extremo& e) const;
  void AjustaInteres();
  // Where the loop gets control back from the call: a call that comes back while the
  // gateway stops is ended then, and the loop is told what the call wants.
  void Vuelve() {
    if (DeteniendoLlamadas()) Detiene();
    AjustaInteres();
  }
  // A receive that got less than it asked for emptied the socket: a stream socket
  // hands over everything it holds, and the next arrival raises a new edge.  Not so
  // once the peer has closed: its end of stream must still be read.
  static bool Agotado(const Extremo& e, std::size_t recibidos, std::size_t pedidos) {
    return recibidos < pedidos && !e.finVisto;
  }
  static bool EsFuera(const Extremo& e) { return e.datos.esHost == 0; }

  // Runs `paso` and then `sigue` with its answer: at once, or, when it may wait on the
  // system resolver (`bloquea`), on the resolver pool with the answer brought back to
  // the call's loop.  The call waits meanwhile; nothing else moves it.
  template <typename Paso, typename Sigue>
  void Resuelve(bool bloquea, Paso paso, Sigue sigue) {
    if (!bloquea) {
      sigue(paso());
      return;
    }
    Bucle* b = &t_.bucle;
    t_.resolutor->Pide([this, b, paso = std::move(paso), sigue = std::move(sigue)]() mutable {
      const int r = paso();
      b->Encola([this, r, sigue = std::move(sigue)]() mutable {
        sigue(r);
        Vuelve();
      });
    });
  }

  // Set-up phase.
  void LeeCabecera();
  void CabeceraLeida(const LectorCabecera::Veredicto& v);
  void Admite(uint32_t ipRed);
  void EsperaRegistro();
  void LeeRegistro();
  void FirmaProxy(const uint8_t* tras, std::size_t n);
  void RegistroLeido(int tipo);
  void AbreEntrante();
  void ConectaHost();
  void HostConectado(int sock);
  void AbreSaliente();
  void DestinoSaliente();
  void ConectaFuera();
  void FueraConectado(int sock);
  void Rechaza(int codigo, const char* texto);
  void TomaDestino(int sock);
  bool EnviaRegistro(Extremo& e, const void* datos, std::size_t n);
  // The bytes read after the first record join the other side's queue, behind it.
  void EncolaSobrante();
  void SaleDeApertura();
  void FinApertura();

  // Relay and end.
  void EntraEnRelay();
  void Turno();
  bool Mueve(Extremo& desde, Extremo& hacia);
  // `conMas`: what is pending is followed soon by more bytes or by the close, and may
  // wait for them to share a packet.
  Escrito Escribe(Extremo& e, bool conMas = false);
  void EmpujaRetenidos();
  void FinLectura(Extremo& desde, int err);
  void FalloEnvio(Extremo& hacia, const Escrito& w);
  void EncolaLiberacion(Extremo& e, int codigo, const ClaveLog* clave, const char* antes = nullptr,
                        const char* despues = nullptr);
  void Corta(int codigo, const char* linea);
  void ArmaEsperaRegistro();
  void CortaRegistro();
  void Movimiento() {
    if (plazoInactividad_.count() > 0) ultimoMovimiento_ = Bucle::Reloj::now();
  }
  void Inactiva();
  void EmpiezaVaciado();
  void Vacia();
  void AgotaVaciado();
  void Fin();

  // The call's journal lines, its connects' included (Anota).  They gather in
  // `pendientes_` and go to the loop's journal group of the round, the one way they
  // reach the journal.  Aparca is the one step where the call waits for them before
  // it next does something a peer sees: it enters kAnotando, and once every line
  // handed over so far is written it goes to phase `despues` and runs `paso` (at once
  // when no line waits).  A later Aparca before that (the call ended meanwhile) takes
  // the place of the earlier one, whose step is then not run.  Lines with nothing
  // waiting on them (a release record that could not go while the other side still
  // drains) go to the same group without stopping the call (Suelta).
  void AnotaF(const ClaveLog* clave, const char* formato, ...) MVL_FORMATO_PRINTF(3, 4);
  void Aparca(Fase despues, std::function<void()> paso);
  void Suelta();

  Trabajador& t_;
  Fase fase_ = Fase::kPrimerByte;
  Extremo acepta_;
  Extremo destino_;
  ClaveLog clave_{};
  const ClaveLog sinClave_{};  // the key of lines written before the record is read
  int indice_;
  int ranura_;                // the listener's label slot in the figures
  PConfiguracion cfg_;        // held only while the set-up phase may read it
  FichaApertura ficha_;       // the call's place in the set-up phase
  std::unique_ptr<LectorCabecera> cabecera_;  // while a balancer's header is read
  // The whole first record's deadline (the time point's max: none), and whether the
  // call's deadline now armed is this one rather than the wait for the next piece.
  Bucle::Reloj::time_point limiteRegistro_ = Bucle::Reloj::time_point::max();
  bool esperaEsLimite_ = false;
  bool enRelay_ = false;      // counted in g_nConexiones
  bool enApertura_ = true;
  uint16_t puertoDestino_ = 0;
  std::chrono::steady_clock::time_point aceptada_;  // for the figures' set-up time
  std::chrono::steady_clock::time_point conectada_;  // entry into relay: its duration's start
  LectorRegistro lector_;
  // Read with the first record, after it: the first bytes to relay.  Held apart, as
  // most calls of a site send nothing with their record.
  std::unique_ptr<std::string> sobrante_;
  DatosEncapsulados encapsulado_{};
  std::vector<sockaddr_in> dirsDestino_;  // a destination name's addresses, in the resolver's order
  ConexionHost conexionHost_;
  ConexionFuera conexionFuera_;
  Anotaciones::Lineas pendientes_;

  // The idle time-out of a relayed call: a deadline of its own beside the call's.  It
  // is not moved with every byte: it looks at the time of the last one when it comes.
  struct Inactividad final : Bucle::Temporizador {
    Llamada* llamada = nullptr;
    void Vence() override { llamada->Inactiva(); }
  };
  Inactividad inactividad_;
  std::chrono::milliseconds plazoInactividad_;  // 0: none
  Bucle::Reloj::time_point ultimoMovimiento_{};
  // How long the last bytes may wait for a receiver; shorter once the gateway stops.
  std::chrono::milliseconds plazoVaciado_;
  uint64_t aparcada_ = 0;     // the last Aparca made; its step is the one that runs
  int enGrupo_ = 0;           // Aparcas whose lines are not written yet
};

Llamada::Llamada(Trabajador& t, LlamadaEntrante e)
    : t_(t),
      indice_(e.indice),
      ranura_(e.ranura),
      cfg_(std::move(e.cfg)),
      ficha_(std::move(e.ficha)),
      aceptada_(e.aceptada),
      lector_(e.sock, acepta_.datos.ip),
      plazoInactividad_(Ajustes().inactividad),
      plazoVaciado_(Ajustes().vaciado) {
  t_.enCurso.fetch_add(1, std::memory_order_relaxed);
  acepta_.llamada = this;
  destino_.llamada = this;
  inactividad_.llamada = this;
  acepta_.datos.sock = e.sock;
  std::memcpy(acepta_.datos.ip, e.ip, sizeof acepta_.datos.ip);
  if (e.cabeceraProxy) {
    fase_ = Fase::kCabecera;
    // The balancer's address names the connection until the header names the caller
    // (the reader is gone by then).
    cabecera_ = std::make_unique<LectorCabecera>(e.sock, acepta_.datos.ip);
  }
  t_.llamadas.insert(this);
  CuentaViva(1);
}

// Gone once its last lines are written: a stop waits for this.
Llamada::~Llamada() {
  t_.llamadas.erase(this);
  t_.enCurso.fetch_sub(1, std::memory_order_relaxed);
  CuentaViva(-1);
}

void Llamada::Empieza() {
  if (!t_.bucle.Vigila(acepta_.datos.sock, Bucle::kLectura, &acepta_)) {
    Alarma(1, "[Llamada]epoll_ctl(%d): %s\n", acepta_.datos.sock, strerror(errno));
    Fin();
    return;
  }
  acepta_.interes = Bucle::kLectura;
  if (fase_ == Fase::kCabecera) {
    // The header must be whole within the first record's wait; the record's own waits
    // begin once the caller it names is admitted.  A balancer sends its header with
    // the connection: try it before waiting.
    t_.bucle.Arma(this, mvl::tiempos::Escalado(mvl::tiempos::kEsperaDatos));
    acepta_.legible = true;
    LeeCabecera();
  } else {
    EsperaRegistro();
  }
  Vuelve();
}

void Llamada::EventoDe(Extremo& e, Bucle::Listo listo) {
  if (listo & (Bucle::kLegible | Bucle::kCerrado | Bucle::kColgado | Bucle::kFallo)) e.legible = true;
  if (listo & (Bucle::kEscribible | Bucle::kColgado | Bucle::kFallo)) e.escribible = true;
  if (listo & (Bucle::kCerrado | Bucle::kColgado | Bucle::kFallo)) e.finVisto = true;
  switch (fase_) {
    case Fase::kCabecera:
      if (&e == &acepta_) LeeCabecera();
      break;
    case Fase::kPrimerByte:
    case Fase::kRegistro:
      if (&e == &acepta_) LeeRegistro();
      break;
    case Fase::kRelay:
      Turno();
      break;
    case Fase::kVaciado:
      Vacia();
      break;
    case Fase::kEspera:
    case Fase::kAnotando:
    case Fase::kTerminada:
      break;  // what the loop said is kept for later
  }
  Vuelve();
}

void Llamada::Vence() {
  if ((fase_ == Fase::kPrimerByte || fase_ == Fase::kRegistro) && esperaEsLimite_) {
    CortaRegistro();
    Vuelve();
    return;
  }
  switch (fase_) {
    case Fase::kCabecera:
      CabeceraLeida(cabecera_->TiempoAgotado());
      break;
    case Fase::kPrimerByte: {
      char eliminado[80];
      snprintf(eliminado, sizeof eliminado, "Eliminado Cliente(s:%d, ip:%s) por TimeOut", acepta_.datos.sock,
               acepta_.datos.ip);
      // The key is still all zeros: the same blank fields as a line of no call.
      EncolaLiberacion(acepta_, LIB_TIMEOUT, &clave_, nullptr, eliminado);
      FinApertura();
      break;
    }
    case Fase::kRegistro: {
      const LectorRegistro::Veredicto v = lector_.TiempoAgotado();
      if (v.liberacion >= 0) EncolaLiberacion(acepta_, v.liberacion, &sinClave_);
      FinApertura();
      break;
    }
    case Fase::kRelay:
      // A side closed while the other stopped taking its last bytes: its close is
      // reported as if read, and the call ends with what could not be delivered.
      for (Extremo* e : {&acepta_, &destino_}) {
        if (!e->finVisto) continue;
        const sockets::Resultado r = sockets::ErrorPendiente(e->datos.sock);
        FinLectura(*e, r.valor < 0 ? 0 : static_cast<int>(r.valor));
        break;
      }
      AgotaVaciado();
      break;
    case Fase::kVaciado:
      AgotaVaciado();
      break;
    default:
      break;
  }
  Vuelve();
}

// The drain time passed without a byte delivered: the call ends with what is left.
void Llamada::AgotaVaciado() {
  if (fase_ == Fase::kTerminada) return;
  std::size_t resto = 0;
  for (const Extremo* e : {&acepta_, &destino_}) {
    if (e->Pendiente()) resto += e->salida.Pendiente() + e->liberacionPorEnviar;
    // What a closed side sent that the call never got to read is lost as well.
    if (e->finVisto && e->datos.sock >= 0) {
      const sockets::Resultado noLeidos = sockets::PorLeer(e->datos.sock);
      if (noLeidos.valor > 0) resto += static_cast<std::size_t>(noLeidos.valor);
    }
  }
  AnotaF(&clave_, "Vaciado agotado (%llu bytes sin entregar). Desconexion", static_cast<unsigned long long>(resto));
  Fin();
}

// ---- set-up phase ----

// The wait for the first byte or the next piece (60 s each), or what is left of the
// whole record's time when that ends sooner.
void Llamada::ArmaEsperaRegistro() {
  const std::chrono::milliseconds pieza = mvl::tiempos::Escalado(mvl::tiempos::kEsperaDatos);
  const Bucle::Reloj::time_point ahora = Bucle::Reloj::now();
  esperaEsLimite_ = limiteRegistro_ != Bucle::Reloj::time_point::max() && limiteRegistro_ - ahora <= pieza;
  if (!esperaEsLimite_) {
    t_.bucle.Arma(this, pieza);
    return;
  }
  const auto resto = std::chrono::ceil<std::chrono::milliseconds>(limiteRegistro_ - ahora);
  t_.bucle.Arma(this, std::max(resto, std::chrono::milliseconds::zero()));
}

// The whole record did not come in its time.  A caller on the grace of a full set-up
// phase is refused as the flood rule refuses, without a word; any other is told as a
// record that stopped coming is (release 1), and the journal names its address.
void Llamada::CortaRegistro() {
  if (ficha_.EnGracia()) {
    AnotaF(&clave_, kLineaInundacion, acepta_.datos.ip);
    t_.cifras.escuchas[ranura_].rechazadas[kRechazoInundacion].Suma();
    FinApertura();
    return;
  }
  char linea[96];
  snprintf(linea, sizeof linea, "Eliminado Cliente(s:%d, ip:%s) por TimeOut del primer registro", acepta_.datos.sock,
           acepta_.datos.ip);
  EncolaLiberacion(acepta_, LIB_TIMEOUT, &clave_, nullptr, linea);
  FinApertura();
}

// The bytes are looked at where they wait, and only the header's are taken.
void Llamada::LeeCabecera() {
  while (acepta_.legible && fase_ == Fase::kCabecera) {
    const std::size_t pedido = cabecera_->Falta();
    const sockets::Resultado r = sockets::MiraSinEspera(acepta_.datos.sock, cabecera_->Hueco(), pedido);
    if (r.valor < 0 && sockets::Bloquearia(r.err)) {
      acepta_.legible = false;
      return;
    }
    LectorCabecera::Veredicto v = cabecera_->Mirado(static_cast<long>(r.valor));
    if (v.tomar > 0) {
      // What was looked at is there to take; anything else is a connection that failed.
      const sockets::Resultado t = sockets::RecibeSinEspera(acepta_.datos.sock, cabecera_->Hueco(), v.tomar);
      if (t.valor != static_cast<ssize_t>(v.tomar)) v = cabecera_->Mirado(-1);
    }
    if (!v.hecho) {
      if (Agotado(acepta_, static_cast<std::size_t>(r.valor), pedido)) acepta_.legible = false;
      continue;
    }
    t_.bucle.Desarma(this);
    CabeceraLeida(v);
    return;
  }
}

// The header is whole or refused.  A valid one names the caller, whose line is
// journalled and who then meets the rules every caller meets when accepted, under
// its own address.
void Llamada::CabeceraLeida(const LectorCabecera::Veredicto& v) {
  t_.cifras.proxy[v.resultado].Suma();
  cabecera_.reset();
  if (v.resultado != kProxyOrigen && v.resultado != kProxyDesconocido) {
    Fin();  // a health check, or refused (the reader said why): nothing is sent
    return;
  }
  char balanceador[kLargoIp];
  std::memcpy(balanceador, acepta_.datos.ip, sizeof balanceador);
  uint32_t ipRed = 0;
  if (v.resultado == kProxyOrigen) {
    ipRed = v.cabecera.origen;
    in_addr a{};
    a.s_addr = ipRed;
    if (inet_ntop(AF_INET, &a, acepta_.datos.ip, kLargoIp) == nullptr) acepta_.datos.ip[0] = '\0';
  } else {
    inet_pton(AF_INET, acepta_.datos.ip, &ipRed);  // the balancer's own address stands
  }
  Alarma(2, "IP:%s por %s (PROXY v%d) socket:%d\n", acepta_.datos.ip, balanceador, v.cabecera.version,
         acepta_.datos.sock);
  if (IpConTraza(acepta_.datos.ip)) {
    const PuertoEscucha& p = cfg_->entorno.puertos[indice_];
    AnotaF(nullptr, "%s:%d - Nueva conexion (ip:%s)", p.ipEscucha, p.puerto, acepta_.datos.ip);
  }
  Aparca(Fase::kEspera, [this, ipRed] { Admite(ipRed); });
}

void Llamada::Admite(uint32_t ipRed) {
  // Named by its header just before the stop: not served, as the accept side does
  // with the callers it took then.
  if (DeteniendoLlamadas()) {
    Fin();
    return;
  }
  const Veredicto v = JuzgaLlamante(ipRed, ficha_);
  if (v != Veredicto::kAdmitida) {
    RechazaLlamante(acepta_.datos.sock, acepta_.datos.ip, v, t_.cifras.escuchas[ranura_], t_.cifras);
    Fin();
    return;
  }
  EsperaRegistro();
}

// The first record's waits begin: one for each piece, within the whole record's time
// (shorter for a caller on the grace of a full set-up phase).
void Llamada::EsperaRegistro() {
  fase_ = Fase::kPrimerByte;
  const std::chrono::milliseconds limite = ficha_.EnGracia() ? Ajustes().graciaApertura : Ajustes().registro;
  if (limite.count() > 0) limiteRegistro_ = Bucle::Reloj::now() + limite;
  ArmaEsperaRegistro();
  // A partner usually sends its record with the connection: try it before waiting.
  acepta_.legible = true;
  LeeRegistro();
}

void Llamada::LeeRegistro() {
  while (acepta_.legible && (fase_ == Fase::kPrimerByte || fase_ == Fase::kRegistro)) {
    uint8_t leido[kLecturaRegistro];
    const sockets::Resultado r = sockets::RecibeSinEspera(acepta_.datos.sock, leido, sizeof leido);
    const ssize_t n = r.valor;
    if (n < 0 && sockets::Bloquearia(r.err)) {
      acepta_.legible = false;
      return;
    }
    // The reader takes the record's bytes as it asks for them; what follows the record
    // stays with the call.
    LectorRegistro::Veredicto v;
    std::size_t usados = 0;
    if (n <= 0) {
      v = lector_.Recibido(n);
    } else {
      const auto llegados = static_cast<std::size_t>(n);
      while (usados < llegados) {
        const std::size_t k = std::min(lector_.Falta(), llegados - usados);
        std::memcpy(lector_.Hueco(), leido + usados, k);
        usados += k;
        v = lector_.Recibido(static_cast<ssize_t>(k));
        if (v.tipo != kLeidoPendiente) break;
      }
    }
    if (v.tipo == kLeidoFirmaProxy) {
      t_.bucle.Desarma(this);
      FirmaProxy(leido + usados, static_cast<std::size_t>(n) - usados);
      return;
    }
    if (v.tipo == kLeidoPendiente) {
      // Each piece of the record gets a fresh wait, within the whole record's.
      fase_ = Fase::kRegistro;
      ArmaEsperaRegistro();
      if (Agotado(acepta_, static_cast<std::size_t>(n), sizeof leido)) acepta_.legible = false;
      continue;
    }
    t_.bucle.Desarma(this);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > usados)
        sobrante_ = std::make_unique<std::string>(reinterpret_cast<const char*>(leido) + usados,
                                                  static_cast<std::size_t>(n) - usados);
      if (Agotado(acepta_, static_cast<std::size_t>(n), sizeof leido)) acepta_.legible = false;
    }
    RegistroLeido(v.tipo);
    return;
  }
}

// A record that begins as a PROXY header does: the bytes after its first two tell
// whether it is one (from a balancer the operator did not name).  `tras` holds those
// read with the two; more are looked at where they wait.
void Llamada::FirmaProxy(const uint8_t* tras, std::size_t n) {
  uint8_t siguientes[LectorRegistro::kMasFirmaProxy];
  n = std::min(n, sizeof siguientes);
  std::memcpy(siguientes, tras, n);
  if (n < sizeof siguientes) {
    const sockets::Resultado r = sockets::MiraSinEspera(acepta_.datos.sock, siguientes + n, sizeof siguientes - n);
    if (r.valor > 0) n += static_cast<std::size_t>(r.valor);
  }
  if (lector_.FirmaProxy(siguientes, n)) t_.cifras.proxy[kProxyNoConfiable].Suma();
  RegistroLeido(kLeidoError);
}

void Llamada::RegistroLeido(int tipo) {
  fase_ = Fase::kEspera;
  std::memset(&destino_.datos, 0, sizeof destino_.datos);
  destino_.datos.sock = -1;
  switch (tipo) {
    case kLeidoDatosUsuario:
      AbreEntrante();
      return;
    case kLeidoEncapsulados:
      AbreSaliente();
      return;
    default:
      FinApertura();
      return;
  }
}

// An outside partner calls a host of the site.
void Llamada::AbreEntrante() {
  Alarma(2, "DATOS_USUARIO -->HOST\n");
  acepta_.datos.esHost = 0;
  destino_.datos.esHost = 1;
  const uint8_t* datos = lector_.registro().data();
  ConstruirClaveLog(datos, &clave_);
  if (ValidarDatosUsuario(datos) == 0) {
    Anota(&clave_, "Han llegado datos de usuario invalidos de fuera");
    FinApertura();
    return;
  }
  // With CHECK_DNS the record carries the partner's reverse name: a look-up.
  Resuelve(
      g_bCheckDns,
      [this] {
        EncapsularDatosUsuario(lector_.registro().data(), acepta_.datos.ip, &encapsulado_);
        return 1;
      },
      [this](int) { ConectaHost(); });
}

void Llamada::ConectaHost() {
  Aparca(Fase::kEspera, [this] {
    conexionHost_.Empieza(t_.bucle, *t_.resolutor, cfg_, indice_, &clave_, *this, [this](int sock) {
      HostConectado(sock);
      Vuelve();
    });
  });
}

void Llamada::HostConectado(int sock) {
  if (sock < 0) {
    Anota(&clave_, "Imposible conectarse con el Host");
    FinApertura();
    return;
  }
  TomaDestino(sock);
  // The attempt's line ("Conexion entrante ... OK") is the call's now: it goes out
  // with the next ones, the record going to the host at once.  A record that reaches
  // the host only in part is of no use to it: the host connection has failed.
  if (!EnviaRegistro(destino_, &encapsulado_, sizeof encapsulado_)) {
    Anota(&clave_, "Error al enviar datos de Usuario encapsulados al host");
    FinApertura();
    return;
  }
  EncolaSobrante();
  TextoDireccion(conexionHost_.conectadoA(), destino_.datos.ip);
  EntraEnRelay();
}

// A host asks the gateway to call an outside destination.
void Llamada::AbreSaliente() {
  Alarma(2, "HOST --> DATOS_USUARIO\n");
  acepta_.datos.esHost = 1;
  destino_.datos.esHost = 0;
  const uint8_t* registro = lector_.registro().data();
  const uint8_t* datos = registro + offsetof(DatosEncapsulados, datosUsuario);
  ConstruirClaveLog(datos, &clave_);
  if (ValidarEncapsulados(registro) == 0) {
    Rechaza(LIB_ENCAPSULADOS_INVALIDOS, "Han llegado datos de usuario invalidos del host");
    return;
  }
  if (ValidarDatosUsuario(datos) == 0) {
    Rechaza(LIB_DATOS_USUARIO_INVALIDOS, "Han llegado datos de usuario invalidos del host(Datos Usuario)");
    return;
  }
  // Unless an allowed prefix or a configured host address admits it, only the host's
  // reverse name can: a look-up.
  const bool directa = AdmisionHostDirecta(*cfg_, acepta_.datos.ip) == 1;
  Resuelve(
      !directa, [this, directa] { return directa ? 1 : AdmisionHostPorNombre(*cfg_, acepta_.datos.ip, &clave_); },
      [this](int admitido) {
        if (admitido == 1) {
          DestinoSaliente();
        } else {
          Rechaza(LIB_HOST_NO_PERMITIDO, nullptr);
        }
      });
}

void Llamada::DestinoSaliente() {
  // The reader's record is the call's own: the name field may be converted in place.
  uint8_t* registro = const_cast<uint8_t*>(lector_.registro().data());
  Resuelve(
      DestinoPorNombre(registro),
      [this, registro] { return DameIPPuertoDestino(registro, destino_.datos.ip, &puertoDestino_, &dirsDestino_); },
      [this](int ok) {
        if (ok == 1) {
          ConectaFuera();
        } else {
          Rechaza(LIB_GETHOSTBYNAME, nullptr);
        }
      });
}

void Llamada::ConectaFuera() {
  Aparca(Fase::kEspera, [this] {
    auto sigue = [this](int sock) {
      FueraConectado(sock);
      Vuelve();
    };
    // A name's addresses are tried in turn; the trace line names the one that answered.
    if (dirsDestino_.empty()) {
      conexionFuera_.Empieza(t_.bucle, destino_.datos.ip, puertoDestino_, &clave_, *this, std::move(sigue));
    } else {
      conexionFuera_.Empieza(t_.bucle, std::move(dirsDestino_), &clave_, *this, std::move(sigue));
    }
  });
}

void Llamada::FueraConectado(int sock) {
  if (sock < 0) {
    Rechaza(LIB_CONEXION_EXTERIOR, nullptr);
    return;
  }
  TomaDestino(sock);
  TextoDireccion(conexionFuera_.conectadoA(), destino_.datos.ip);
  const uint8_t* datos = lector_.registro().data() + offsetof(DatosEncapsulados, datosUsuario);
  // The length byte was validated (19 or 20): 20 or 21 bytes, all inside the record.
  const std::size_t largo = static_cast<std::size_t>(datos[0]) + 1;
  if (!EnviaRegistro(destino_, datos, largo)) {
    Rechaza(LIB_ENVIO_DATOS_USUARIO, "Error al enviar datos de Usuario fuera");
    return;
  }
  EncolaSobrante();
  EntraEnRelay();
}

// Refuses a host's request: the host learns why, then the journal line (if any).
void Llamada::Rechaza(int codigo, const char* texto) {
  EncolaLiberacion(acepta_, codigo, &clave_, nullptr, texto);
  FinApertura();
}

// The connected other side joins the call; its socket is still watched on behalf of
// the connect, and now on the call's.
void Llamada::TomaDestino(int sock) {
  destino_.datos.sock = sock;
  destino_.escribible = true;
  destino_.interes = InteresDe(destino_);
  if (!t_.bucle.Traspasa(sock, destino_.interes, &destino_) && !t_.bucle.Vigila(sock, destino_.interes, &destino_))
    Alarma(1, "[Llamada]epoll_ctl(%d): %s\n", sock, strerror(errno));
}

// Sends one of the gateway's own records (the other side's queue is empty then).
// False when the connection failed before the whole record went, after the lines
// that say how much went.  The only line that may wait then is the one of the connect
// that answered, which goes out with what follows the record.
bool Llamada::EnviaRegistro(Extremo& e, const void* datos, std::size_t n) {
  e.salida.Copia(t_.reserva, datos, n);
  // The peer reads the record with the first bytes relayed after it, which follow
  // once the call's lines are written: one packet, one wake-up for the peer.
  const Escrito w = Escribe(e, true);
  if (w.err == 0) return true;
  e.fallido = true;
  e.salida.Libera(t_.reserva);
  if (w.enviados == 0) {
    Anota(&clave_, "send error");
  } else {
    AnotaF(&clave_, "send %d of %d bytes", static_cast<int>(w.enviados), static_cast<int>(n));
  }
  return false;
}

// They go once the call relays, as the first bytes relayed; the record ahead of them
// was sent already.
void Llamada::EncolaSobrante() {
  if (!sobrante_) return;
  destino_.salida.Copia(t_.reserva, sobrante_->data(), sobrante_->size());
  (EsFuera(acepta_) ? t_.cifras.bytesHaciaHost : t_.cifras.bytesHaciaFuera).Suma(sobrante_->size());
  sobrante_.reset();
}

void Llamada::SaleDeApertura() {
  if (!enApertura_) return;
  enApertura_ = false;
  ficha_.Devuelve();
  cfg_.reset();
}

// The set-up phase failed: the release record owed (if any) goes out, then the end.
void Llamada::FinApertura() {
  SaleDeApertura();
  EmpiezaVaciado();
}

// ---- relay ----

// The lines that wait (the host that answered) go out with the "Con" line in one group.
void Llamada::EntraEnRelay() {
  SaleDeApertura();
  {
    std::lock_guard<std::mutex> lock(g_csConexiones);
    const int n = SumaCuentaSinLock(g_nConexiones, 1);
    enRelay_ = true;
    conectada_ = std::chrono::steady_clock::now();
    t_.cifras.apertura.Observa(kLimitesApertura, conectada_ - aceptada_);
    Anota(&clave_, LineaTraza("Con", &acepta_.datos, &destino_.datos, n, &clave_).c_str());
  }
  Aparca(Fase::kRelay, [this] {
    if (plazoInactividad_.count() > 0) {
      ultimoMovimiento_ = Bucle::Reloj::now();
      t_.bucle.Arma(&inactividad_, plazoInactividad_);
    }
    Turno();
    // The other side had nothing to relay yet: the record goes alone.
    EmpujaRetenidos();
  });
}

void Llamada::EmpujaRetenidos() {
  for (Extremo* e : {&acepta_, &destino_}) {
    if (!e->retenido || e->datos.sock < 0) continue;
    e->retenido = false;
    sockets::Empuja(e->datos.sock);
  }
}

// One turn: both directions, the accepted side first.
void Llamada::Turno() {
  if (fase_ != Fase::kRelay) return;
  bool mas = Mueve(acepta_, destino_);
  if (fase_ != Fase::kRelay) return;
  mas = Mueve(destino_, acepta_) || mas;
  if (fase_ == Fase::kRelay && mas) t_.bucle.Reanuda(this);
}

// Moves what `desde` has to `hacia` while `hacia` takes it.  True when the turn's
// share was used up with more to do.
bool Llamada::Mueve(Extremo& desde, Extremo& hacia) {
  Cifra& cuenta = EsFuera(desde) ? t_.cifras.bytesHaciaHost : t_.cifras.bytesHaciaFuera;
  for (int lecturas = 0;; ++lecturas) {
    const Escrito w = Escribe(hacia);
    if (w.err != 0) {
      FalloEnvio(hacia, w);
      return false;
    }
    if (!desde.legible) return false;
    const std::size_t hueco = hacia.salida.Hueco(t_.reserva);
    if (hueco == 0) {
      // Back-pressure: `hacia`'s writability resumes it.  When `desde` has closed
      // meanwhile, its last bytes get the drain time to go.
      if (desde.finVisto && !Armado()) t_.bucle.Arma(this, plazoVaciado_);
      return false;
    }
    if (lecturas == kLecturasPorTurno) {
      hacia.salida.LiberaSiVacia(t_.reserva);
      return true;
    }
    const sockets::Resultado r = sockets::RecibeSinEspera(desde.datos.sock, hacia.salida.Final(), hueco);
    const ssize_t n = r.valor;
    if (n > 0) {
      hacia.salida.Anade(static_cast<std::size_t>(n));
      cuenta.Suma(static_cast<uint64_t>(n));
      Movimiento();
      if (Agotado(desde, static_cast<std::size_t>(n), hueco)) desde.legible = false;
      continue;
    }
    const int err = n == 0 ? 0 : r.err;
    hacia.salida.LiberaSiVacia(t_.reserva);
    if (sockets::Bloquearia(err)) {
      desde.legible = false;
      return false;
    }
    FinLectura(desde, err);
    return false;
  }
}

Llamada::Escrito Llamada::Escribe(Extremo& e, bool conMas) {
  Escrito w;
  if (!e.Pendiente() || !e.escribible) return w;
  w.pendientes = e.salida.Pendiente() + e.liberacionPorEnviar;
  while (e.Pendiente()) {
    const bool datos = !e.salida.Vacia();
    const char* p = datos ? e.salida.Inicio()
                          : reinterpret_cast<const char*>(&e.liberacion) + sizeof e.liberacion - e.liberacionPorEnviar;
    const std::size_t n = datos ? e.salida.Pendiente() : e.liberacionPorEnviar;
    const sockets::Resultado envio =
        conMas ? sockets::EnviaConMas(e.datos.sock, p, n) : sockets::EnviaSinEspera(e.datos.sock, p, n);
    const ssize_t r = envio.valor;
    if (r > 0) {
      e.retenido = conMas && sockets::kRetieneEnvios;
      // Bytes delivered: a drain under way waits afresh.
      if (Armado() && (fase_ == Fase::kRelay || fase_ == Fase::kVaciado)) t_.bucle.Arma(this, plazoVaciado_);
      Movimiento();
      w.enviados += static_cast<std::size_t>(r);
      if (datos) {
        e.salida.Consume(static_cast<std::size_t>(r), t_.reserva);
      } else {
        e.liberacionPorEnviar -= static_cast<std::size_t>(r);
      }
      // Taken only in part: the socket's buffer is full, and the loop says when there
      // is room again.
      if (static_cast<std::size_t>(r) < n) {
        e.escribible = false;
        return w;
      }
      continue;
    }
    if (r < 0 && sockets::Bloquearia(envio.err)) {
      e.escribible = false;
      return w;
    }
    w.err = r < 0 ? envio.err : sockets::kErrRota;
    return w;
  }
  return w;
}

// The side `desde` closed (err 0) or failed while relaying.
void Llamada::FinLectura(Extremo& desde, int err) {
  Extremo& otro = Otro(desde);
  if (err == 0) {
    Alarma(2, "Recibido close (socket:%d).\n", desde.datos.sock);
    if (EsFuera(desde)) {
      EncolaLiberacion(otro, LIB_CONEXION_CERRADA, &clave_, "Recibido close de fuera. Se envia liberacion al host");
    } else {
      Anota(&clave_, "Recibido close del host");
    }
  } else if (EsFuera(desde)) {
    char linea[96];
    snprintf(linea, sizeof linea, "Recibido error de fuera: (%d). Se envia liberacion al host", err);
    EncolaLiberacion(otro, LIB_CONEXION_CAIDA, &clave_, linea);
  } else {
    AnotaF(&clave_, "Enviar Paquete. Recibido error del host: (%d)", err);
  }
  EmpiezaVaciado();
}

// Sending to `hacia` failed while relaying: nothing more can go there.  A host whose
// partner cannot be written to is told.
void Llamada::FalloEnvio(Extremo& hacia, const Escrito& w) {
  hacia.fallido = true;
  hacia.salida.Libera(t_.reserva);
  // Short for good: the connection failed part-way through what was pending.
  if (w.enviados > 0)
    AnotaF(&clave_, "mvlproxy: send %d of %d bytes", static_cast<int>(w.enviados), static_cast<int>(w.pendientes));
  if (EsFuera(hacia)) {
    char linea[112];
    snprintf(linea, sizeof linea, "Enviar Datos. Recibido error al enviar fuera: (%d). Se envia liberacion al host",
             w.err);
    EncolaLiberacion(Otro(hacia), LIB_ENVIO_DATOS, &clave_, linea);
  } else {
    AnotaF(&clave_, "Enviar Datos. Recibido error al enviar al host: (%d)", w.err);
  }
  EmpiezaVaciado();
}

// Journals a release record, in one group with the event that causes it (`antes`)
// and the one it answers (`despues`), when given, and queues the record after
// whatever `e` still has to receive.
void Llamada::EncolaLiberacion(Extremo& e, int codigo, const ClaveLog* clave, const char* antes,
                               const char* despues) {
  if (antes != nullptr) Anota(clave, antes);
  Anota(clave, LineaLiberacion(codigo).c_str());
  if (despues != nullptr) Anota(clave, despues);
  if (codigo >= 0 && codigo < kCodigosLiberacion) t_.cifras.liberaciones[codigo].Suma();
  if (e.datos.sock < 0 || e.fallido) {
    Anota(clave, "Error al enviar paquete de liberacion al host");
    return;
  }
  e.liberacion = ConstruirLiberacion(codigo);
  e.liberacionPorEnviar = sizeof e.liberacion;
}

// Ends a relayed call on the gateway's own account: the host is told why, after the
// bytes already read from the other side; the outside side only sees the close.
void Llamada::Corta(int codigo, const char* linea) {
  EncolaLiberacion(EsFuera(acepta_) ? destino_ : acepta_, codigo, &clave_, linea);
  EmpiezaVaciado();
}

// The idle deadline came: the call ends unless a byte moved since it was set.
void Llamada::Inactiva() {
  if (fase_ != Fase::kRelay) return;
  const auto limite = ultimoMovimiento_ + plazoInactividad_;
  const auto ahora = Bucle::Reloj::now();
  if (ahora < limite) {
    t_.bucle.Arma(&inactividad_, std::chrono::ceil<std::chrono::milliseconds>(limite - ahora));
    return;
  }
  char linea[96];
  snprintf(linea, sizeof linea, "TimeOut por inactividad (%lld s). Se envia liberacion al host",
           static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(plazoInactividad_).count()));
  Corta(LIB_TIMEOUT, linea);
  Vuelve();
}

// The gateway stops.  A call in relay ends with release 6 to its host; a call still
// reading its first record tells the peer the same (its kind is not known yet); a
// call already ending has its last bytes' wait cut short.  A call waiting on a
// look-up, a connect or its journal lines is ended when it comes back (Vuelve).
void Llamada::Detiene() {
  const std::chrono::milliseconds plazo = PlazoVaciadoParada();
  const bool acorta = plazo < plazoVaciado_;
  plazoVaciado_ = std::min(plazoVaciado_, plazo);
  switch (fase_) {
    case Fase::kCabecera:
      // A balancer's connection whose header has not named a caller yet: nobody to
      // tell, and a balancer is sent nothing.
      cabecera_.reset();
      Fin();
      break;
    case Fase::kPrimerByte:
    case Fase::kRegistro: {
      char linea[96];
      snprintf(linea, sizeof linea, "Eliminado Cliente(s:%d, ip:%s) por parada de Morvale/PX", acepta_.datos.sock,
               acepta_.datos.ip);
      EncolaLiberacion(acepta_, LIB_CONEXION_CAIDA, &clave_, nullptr, linea);
      FinApertura();
      break;
    }
    case Fase::kRelay:
      Corta(LIB_CONEXION_CAIDA, "Parada de Morvale/PX. Se envia liberacion al host");
      break;
    case Fase::kVaciado:
      if (acorta) t_.bucle.Arma(this, plazoVaciado_);
      break;
    case Fase::kEspera:
    case Fase::kAnotando:
    case Fase::kTerminada:
      break;
  }
  AjustaInteres();
}

// ---- the end ----

void Llamada::EmpiezaVaciado() {
  t_.bucle.Cancela(this);
  t_.bucle.Desarma(this);
  t_.bucle.Desarma(&inactividad_);
  Aparca(Fase::kVaciado, [this] {
    t_.bucle.Arma(this, plazoVaciado_);
    Vacia();
  });
}

void Llamada::Vacia() {
  for (Extremo* e : {&acepta_, &destino_}) {
    const bool debiaLiberacion = e->liberacionPorEnviar > 0;
    // With nothing left for the other side, the close follows these last bytes once
    // the "Des" line is written: they may wait for it and go with the FIN.
    const Escrito w = Escribe(*e, !Otro(*e).Pendiente());
    if (w.err == 0) continue;
    e->fallido = true;
    e->salida.Libera(t_.reserva);
    if (debiaLiberacion) Anota(&clave_, "Error al enviar paquete de liberacion al host");
  }
  if (!acepta_.Pendiente() && !destino_.Pendiente()) {
    Fin();
  } else {
    Suelta();  // a failed release record's line, while the other side still drains
  }
}

void Llamada::Fin() {
  t_.bucle.Desarma(this);
  t_.bucle.Desarma(&inactividad_);
  t_.bucle.Cancela(this);
  // Nothing more is read or sent while the last lines go out.
  for (Extremo* e : {&acepta_, &destino_}) {
    if (e->datos.sock < 0 || e->interes == Bucle::kNada) continue;
    e->interes = Bucle::kNada;
    t_.bucle.Interesa(e->datos.sock, Bucle::kNada);
  }
  SaleDeApertura();
  if (enRelay_) {
    std::lock_guard<std::mutex> lock(g_csConexiones);
    const int n = SumaCuentaSinLock(g_nConexiones, -1);
    enRelay_ = false;
    t_.cifras.duracion.Observa(kLimitesDuracion, std::chrono::steady_clock::now() - conectada_);
    Anota(&clave_, LineaTraza("Des", &acepta_.datos, &destino_.datos, n, &clave_).c_str());
  }
  // The sockets close once the call's last lines are written, and leave the loop's
  // watch with it.
  Aparca(Fase::kTerminada, [this] {
    for (Extremo* e : {&destino_, &acepta_}) {
      if (e->retenido) sockets::CierraEnvio(e->datos.sock);
      e->salida.Libera(t_.reserva);
      t_.bucle.Cierra(e->datos.sock);
    }
    t_.bucle.Desecha(this);
  });
}

// ---- what the call wants of the loop ----

Bucle::Interes Llamada::InteresDe(const Extremo& e) const {
  if (e.datos.sock < 0) return Bucle::kNada;
  Bucle::Interes i = Bucle::kNada;
  switch (fase_) {
    case Fase::kCabecera:
    case Fase::kPrimerByte:
    case Fase::kRegistro:
      if (&e == &acepta_ && !e.legible) i = Bucle::kLectura;
      break;
    case Fase::kRelay:
      if (e.Pendiente() && !e.escribible) i |= Bucle::kEscritura;
      // Read while what is read has room to go; a side held back by the other's full
      // buffer is still watched for its peer's close, which starts the drain time.
      if (Otro(e).salida.Llena()) {
        if (!e.finVisto) i |= Bucle::kCierre;
      } else if (!e.legible) {
        i |= Bucle::kLectura;
      }
      break;
    case Fase::kVaciado:
      if (e.Pendiente() && !e.escribible) i |= Bucle::kEscritura;
      // A peer that closes meanwhile: what it sent unread counts as undelivered.
      if (!e.finVisto && !e.fallido) i |= Bucle::kCierre;
      break;
    case Fase::kEspera:
    case Fase::kAnotando:
    case Fase::kTerminada:
      break;
  }
  return i;
}

// Called where the loop hands control back: after an event, a deadline, a resumed
// turn, and each continuation.
void Llamada::AjustaInteres() {
  if (!t_.bucle.PorNivel() || fase_ == Fase::kTerminada) return;
  for (Extremo* e : {&acepta_, &destino_}) {
    if (e->datos.sock < 0) continue;
    const Bucle::Interes i = InteresDe(*e);
    if (i == e->interes) continue;
    e->interes = i;
    t_.bucle.Interesa(e->datos.sock, i);
  }
}

// ---- the call's journal lines ----

void Llamada::Anota(const ClaveLog* clave, const char* texto) {
  if (texto == nullptr) return;
  Anotaciones::Linea l;
  if (clave != nullptr) {
    l.conClave = true;
    l.clave = *clave;
  }
  l.texto = texto;
  pendientes_.push_back(std::move(l));
}

void Llamada::AnotaF(const ClaveLog* clave, const char* formato, ...) {
  char texto[1000];
  va_list ap;
  va_start(ap, formato);
  vsnprintf(texto, sizeof texto, formato, ap);
  va_end(ap);
  Anota(clave, texto);
}

void Llamada::Aparca(Fase despues, std::function<void()> paso) {
  const uint64_t esta = ++aparcada_;
  if (pendientes_.empty() && enGrupo_ == 0) {
    fase_ = despues;
    paso();
    return;
  }
  fase_ = Fase::kAnotando;
  AjustaInteres();
  ++enGrupo_;
  // Lines or no lines, the step waits behind the group of any earlier stop.
  t_.anotaciones.Anota(std::move(pendientes_), [this, esta, despues, paso = std::move(paso)] {
    --enGrupo_;
    if (esta != aparcada_) return;
    fase_ = despues;
    paso();
    Vuelve();
  });
  pendientes_.clear();
}

void Llamada::Suelta() {
  if (pendientes_.empty()) return;
  t_.anotaciones.Anota(std::move(pendientes_), nullptr);
  pendientes_.clear();
}

}  // namespace

int LlamadasVivas() { return g_vivas.load(std::memory_order_acquire); }

bool EsperaSinLlamadas(std::chrono::steady_clock::time_point hasta) {
  std::unique_lock<std::mutex> lock(g_mtxVivas);
  return g_cvVivas.wait_until(lock, hasta, [] { return LlamadasVivas() == 0; });
}

void DetieneLlamadas(std::chrono::milliseconds plazoVaciado) {
  g_vaciadoParadaMs.store(plazoVaciado.count(), std::memory_order_relaxed);
  g_deteniendo.store(true, std::memory_order_release);
}

void DetieneLlamadasDe(Trabajador& t) {
  // A call leaves the set when it is deleted, at the end of the round: none leaves
  // while the set is walked.
  for (LlamadaViva* l : t.llamadas) l->Detiene();
}

void EmpiezaLlamada(Trabajador& t, LlamadaEntrante entrante) {
  auto* l = new Llamada(t, std::move(entrante));
  l->Empieza();
}

std::string LineaTraza(const char* tag, const DatosAccept* pDatosAccept, const DatosAccept* pDatosDestino, int n,
                       const ClaveLog* clave) {
  char texto[200];
  // The key's texts are terminated inside their fields; the widths only make sure.
  snprintf(texto, sizeof texto,
           pDatosAccept->esHost == 1 ? "%s %.15s:%d(H)-%.15s:%d T:%d (Loc:%.9s, Rem:%.9s, Apl:%.6s)"
                                     : "%s %.15s:%d-%.15s:%d(H) T:%d (Loc:%.9s, Rem:%.9s, Apl:%.6s)",
           tag, pDatosAccept->ip, pDatosAccept->sock, pDatosDestino->ip, pDatosDestino->sock, n, clave->origen,
           clave->destino, clave->aplicacion);
  return texto;
}

