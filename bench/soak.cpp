#include "bench/soak.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "bench/patron.h"
#include "bench/red.h"
#include "gateway/datosusuario.h"
#include "journal/formato.h"
#include "tests/support/proceso.h"
#include "tools/registros/registros.h"

namespace banco {

namespace {

using namespace std::chrono_literals;

// Every wait on a healthy call: far beyond what one needs, even under a sanitizer.
constexpr auto kPlazoLlamada = 30s;
constexpr auto kPlazoArranque = 30s;
constexpr auto kPlazoReposo = 30s;
constexpr std::size_t kMaxErrores = 50;
constexpr int kIntentosArranque = 3;
constexpr std::size_t kMaxCola = 4096;  // bytes read after the expected end of a call
constexpr int kEsperaDatosMs = 60000;   // the gateway's set-up wait before the time scale

enum class Caso {
  LimpiaParCierra,      // clean; the partner closes: the host gets release 5
  LimpiaHostCierra,     // clean; the host closes: the partner gets nothing more
  LimpiaRespaldo,       // clean, on a route whose first host is down
  CierraSinDatos,       // the partner closes at once
  ResetSinDatos,        // the partner resets at once
  Silencio,             // the partner sends nothing: release 1 after the set-up wait
  UnByte,               // one byte, then silence: closed without a record
  TruncadoSilencio,     // part of the user data, then silence: release 1
  TruncadoCierra,       // part of the user data, then close: closed without a record
  Goteo,                // a byte of the user data now and then, each piece in time:
                        // release 1 when the whole record's time is up
  BasuraVersion,        // a second byte that is no known version or type
  BasuraTamano,         // a record of a size the gateway does not know
  DatosInvalidos,       // 20 bytes that fail validation
  Registro35,           // a 35-byte record: read, then refused on its length byte
  ResetParEnRelevo,     // the partner resets in relay: the host gets release 6
  ResetHostEnRelevo,    // the host resets in relay: the partner is closed
  HostCierraAlAceptar,  // the host closes right after the encapsulated record
  HostResetAlAceptar,   // the host resets right after the encapsulated record
  HostCaido,            // the route's only host is down
  PeticionFueraCierra,  // a host's request, clean; the outside side closes: release 5
  PeticionHostCierra,   // a host's request, clean; the host closes
  PeticionDestinoCaido, // a host's request to a destination that is down: release 2
  PeticionTipoMalo,     // a host's request of the wrong type: release 8
  PeticionDatosMalos,   // a host's request with invalid user data inside: release 9
  PeticionResetFuera,   // the outside side resets in relay: release 6 to the host
  Total
};

struct InfoCaso {
  const char* nombre;
  int peso;
  bool limpia;
  bool relevo;      // reaches relay: one "Con" and one "Des"
  int liberacion;   // release code the journal must show for it, -1 none
  int posible;      // release code it may or may not produce (a race with a reset), -1 none
  char lado;        // who else takes part: 'H' the host, 'D' the outside destination, 0 nobody
};

constexpr InfoCaso kCasos[] = {
    {"clean-partner-closes", 20, true, true, LIB_CONEXION_CERRADA, -1, 'H'},
    {"clean-host-closes", 10, true, true, -1, -1, 'H'},
    {"clean-backup-host", 5, true, true, LIB_CONEXION_CERRADA, -1, 'H'},
    {"partner-closes-at-once", 3, false, false, -1, -1, 0},
    {"partner-resets-at-once", 3, false, false, -1, LIB_CONEXION_CAIDA, 0},
    {"partner-silent", 3, false, false, LIB_TIMEOUT, -1, 0},
    {"partner-one-byte-then-silent", 2, false, false, -1, -1, 0},
    {"partner-truncated-then-silent", 3, false, false, LIB_TIMEOUT, -1, 0},
    {"partner-truncated-then-closes", 3, false, false, -1, -1, 0},
    {"partner-dribbles", 2, false, false, LIB_TIMEOUT, -1, 0},
    {"garbage-version-byte", 3, false, false, -1, -1, 0},
    {"garbage-record-size", 3, false, false, -1, -1, 0},
    {"invalid-user-data", 3, false, false, -1, -1, 0},
    {"record-of-35-bytes", 2, false, false, -1, -1, 0},
    {"partner-resets-in-relay", 4, false, true, LIB_CONEXION_CAIDA, -1, 'H'},
    {"host-resets-in-relay", 4, false, true, -1, -1, 'H'},
    {"host-closes-at-accept", 3, false, true, -1, -1, 'H'},
    {"host-resets-at-accept", 3, false, true, -1, -1, 'H'},
    {"host-down", 3, false, false, -1, -1, 0},
    {"request-clean-outside-closes", 6, true, true, LIB_CONEXION_CERRADA, -1, 'D'},
    {"request-clean-host-closes", 6, true, true, -1, -1, 'D'},
    {"request-destination-down", 3, false, false, LIB_CONEXION_EXTERIOR, -1, 0},
    {"request-wrong-type", 2, false, false, LIB_ENCAPSULADOS_INVALIDOS, -1, 0},
    {"request-invalid-user-data", 2, false, false, LIB_DATOS_USUARIO_INVALIDOS, -1, 0},
    {"request-outside-resets", 3, false, true, LIB_CONEXION_CAIDA, -1, 'D'},
};
static_assert(std::size(kCasos) == static_cast<std::size_t>(Caso::Total));

const InfoCaso& Info(Caso c) { return kCasos[static_cast<int>(c)]; }

// One call of the plan: everything about it is drawn before the run, from the seed.
struct Plan {
  int id = 0;
  Caso caso = Caso::LimpiaParCierra;
  std::size_t haciaHost = 0;  // bytes from the calling side
  std::size_t deHost = 0;     // bytes back
  std::size_t corte = 0;      // bytes of a truncated record
  std::string basura;         // the bytes of a garbage record
};

std::size_t Tamano(std::mt19937_64& rng) {
  const int r = static_cast<int>(rng() % 10);
  if (r == 0) return 0;
  if (r == 1) return 64 * 1024 + rng() % (256 * 1024);  // longer than a few relay reads
  return 1 + rng() % 20000;
}

// A record the gateway will not take, by the second byte or by the size.
std::string Basura(Caso c, std::mt19937_64& rng) {
  std::string b;
  if (c == Caso::BasuraVersion) {
    uint8_t v;
    do v = static_cast<uint8_t>(rng()); while (v == kVersionMorvale || v == kTipoEncapsulados);
    b = {static_cast<char>(0x13), static_cast<char>(v)};
    for (int i = 0; i < 18; ++i) b += static_cast<char>(rng());
  } else if (c == Caso::BasuraTamano) {
    int l;
    do l = static_cast<int>(rng() % 256); while (l + 1 == 20 || l + 1 == 35 || l + 1 == 112);
    b = {static_cast<char>(l), static_cast<char>(kVersionMorvale)};
    for (int i = 2; i < l + 1; ++i) b += static_cast<char>(rng());
  } else if (c == Caso::Registro35) {
    b = {static_cast<char>(34), static_cast<char>(kVersionMorvale)};
    for (int i = 2; i < 35; ++i) b += static_cast<char>('0' + rng() % 10);
  }
  return b;
}

std::vector<Plan> HazPlan(const AjustesSoak& a) {
  std::mt19937_64 rng(a.semilla);
  int pesoTotal = 0;
  for (const auto& c : kCasos) pesoTotal += c.peso;
  std::vector<Plan> plan(static_cast<std::size_t>(a.llamadas) + 1);  // ids from 1
  for (int id = 1; id <= a.llamadas; ++id) {
    Plan& p = plan[static_cast<std::size_t>(id)];
    p.id = id;
    int r = static_cast<int>(rng() % static_cast<uint64_t>(pesoTotal));
    int k = 0;
    while (r >= kCasos[k].peso) r -= kCasos[k++].peso;
    p.caso = static_cast<Caso>(k);
    p.haciaHost = Tamano(rng);
    p.deHost = Tamano(rng);
    p.corte = 1 + rng() % 19;
    p.basura = Basura(p.caso, rng);
    // A partner resets only once it has seen the host's bytes, which the host sends
    // only once it has all of the partner's: no byte is then in flight for the reset
    // to throw away, and the record the host gets is settled.
    if ((p.caso == Caso::ResetParEnRelevo || p.caso == Caso::ResetHostEnRelevo) && p.deHost == 0) p.deHost = 1;
  }
  return plan;
}

// The calling NIF carries the call's number, so the host and the outside destination
// know which call a connection belongs to.
std::string NifLlamante(int id) {
  char t[16];
  snprintf(t, sizeof t, "B%07dX", id);
  return t;
}

std::string DatosUsuarioDe(int id) {
  DatosUsuario d{};
  registros::ConstruyeDatosUsuario(NifLlamante(id), "A7654321Z", "SOAK01", &d);
  return std::string(reinterpret_cast<const char*>(&d), sizeof d);
}

// The call number back from the calling NIF of a user data record; 0 when it is none.
int IdDe(const uint8_t* ud) {
  const uint8_t* nif = ud + 8;
  int id = 0;
  for (int i = 1; i <= 4; ++i) {
    const int alto = nif[i] >> 4, bajo = nif[i] & 0x0F;
    if (alto > 9 || bajo > 9) return 0;
    id = id * 100 + alto * 10 + bajo;
  }
  return id;
}

std::string Patron(uint64_t semilla, std::size_t n) {
  std::string s(n, '\0');
  LlenaPatron(semilla, 0, reinterpret_cast<uint8_t*>(s.data()), n);
  return s;
}
uint64_t SemillaIda(int id) { return static_cast<uint64_t>(id) * 2; }
uint64_t SemillaVuelta(int id) { return static_cast<uint64_t>(id) * 2 + 1; }

std::string Liberacion(int codigo) {
  const PaqueteLiberacion p = ConstruirLiberacion(codigo);
  return std::string(reinterpret_cast<const char*>(&p), sizeof p);
}

// How a byte string differs from the expected one, briefly.
std::string Diferencia(const std::string& que, const std::string& visto, const std::string& esperado) {
  if (visto == esperado) return "";
  std::ostringstream o;
  o << que << ": got " << visto.size() << " bytes, expected " << esperado.size();
  const auto m = std::mismatch(visto.begin(), visto.end(), esperado.begin(), esperado.end());
  o << ", first difference at byte " << (m.first - visto.begin());
  if (visto.size() >= 12 && visto.size() < esperado.size() + 100) {
    const std::string cola = visto.substr(visto.size() - 12);
    if (cola.compare(0, 3, "\x0B\x13\xFE") == 0) o << " (ends in release " << static_cast<int>(cola[3]) << ")";
  }
  return o.str();
}

bool Envia(int fd, const std::string& s, Reloj::time_point fin) { return EnviaTodo(fd, s.data(), s.size(), fin); }

std::string LeeN(int fd, std::size_t n, Reloj::time_point fin) {
  std::string s(n, '\0');
  s.resize(RecibeN(fd, s.data(), n, fin));
  return s;
}

// Everything up to the close; "(no close)" appended when the deadline came first.
std::string HastaCierre(int fd, std::size_t max, Reloj::time_point fin) {
  bool cerrado = false;
  std::string s = RecibeHastaCierre(fd, max, fin, &cerrado);
  if (!cerrado) s += "(no close)";
  return s;
}

// Verdicts of the host and the outside destination, by call number.
class Veredictos {
 public:
  void Pon(int id, const std::string& v) {
    {
      std::lock_guard<std::mutex> l(mtx_);
      v_[id] = v;
    }
    cv_.notify_all();
  }
  // The verdict for `id`, or "no word from ..." when it did not come in time.
  std::string Espera(int id, const char* quien, Reloj::time_point fin) {
    std::unique_lock<std::mutex> l(mtx_);
    if (!cv_.wait_until(l, fin, [&] { return v_.count(id) != 0; }))
      return std::string("no word from the ") + quien;
    return v_[id];
  }
  std::map<int, std::string> Todos() {
    std::lock_guard<std::mutex> l(mtx_);
    return v_;
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  std::map<int, std::string> v_;
};

// A loopback server that runs `atiende` on a thread of its own for each connection.
class Servidor {
 public:
  using Atiende = std::function<void(Socket)>;
  explicit Servidor(Atiende atiende) : atiende_(std::move(atiende)), escucha_(EscuchaLocal(&puerto_)) {
    hilo_ = std::thread([this] { Bucle(); });
  }
  ~Servidor() {
    fin_.store(true);
    hilo_.join();
    // Each connection's own waits end within kPlazoLlamada.
    prueba::EsperaHasta([&] { return activos_.load() == 0; }, 2 * kPlazoLlamada);
  }
  uint16_t puerto() const { return puerto_; }
  // Connections still being served.
  int activos() const { return activos_.load(); }

 private:
  void Bucle() {
    while (!fin_.load()) {
      pollfd p{escucha_.fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      Socket s(accept4(escucha_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!s.valido()) continue;
      activos_.fetch_add(1);
      std::thread([this, s = std::move(s)]() mutable {
        atiende_(std::move(s));
        activos_.fetch_sub(1);
      }).detach();
    }
  }

  Atiende atiende_;
  uint16_t puerto_ = 0;
  Socket escucha_;
  std::atomic<bool> fin_{false};
  std::atomic<int> activos_{0};
  std::thread hilo_;
};

struct Contexto {
  explicit Contexto(const std::vector<Plan>& p) : plan(p) {}
  const std::vector<Plan>& plan;
  Veredictos veredictos;
  uint16_t escuchaA = 0;   // route to the host
  uint16_t escuchaB = 0;   // route to a host that is down
  uint16_t escuchaC = 0;   // first host down, then the host
  uint16_t destino = 0;    // the outside destination of host requests
  uint16_t caido = 0;      // a port where nothing listens
  int esperaMs = 0;        // the gateway's scaled set-up wait
  std::mutex mtx;
  std::vector<std::string> extranos;  // connections nobody expected
};

void Extrano(Contexto& cx, const std::string& que) {
  std::lock_guard<std::mutex> l(cx.mtx);
  cx.extranos.push_back(que);
}

// The host's side of a call that the gateway opens.
void AtiendeHost(Contexto& cx, Socket s) {
  const auto fin = Reloj::now() + kPlazoLlamada;
  const std::string enc = LeeN(s.fd(), kLargoEncapsulados, fin);
  if (enc.size() != kLargoEncapsulados) return Extrano(cx, "host: a connection without an encapsulated record");
  const auto* r = reinterpret_cast<const uint8_t*>(enc.data());
  const int id = IdDe(r + 4);
  if (id <= 0 || id >= static_cast<int>(cx.plan.size())) return Extrano(cx, "host: a call of no known number");
  const Plan& p = cx.plan[static_cast<std::size_t>(id)];
  std::string v;
  if (Info(p.caso).lado != 'H') {
    cx.veredictos.Pon(id, "the host was called for a call that must not reach it");
    return;
  }
  if (r[0] != 0x6F || r[1] != kTipoEncapsulados || r[39] != kIdEncapsulados || r[42] != 127 || r[47] != 0 ||
      enc.compare(4, kLargoDatosUsuario, DatosUsuarioDe(id)) != 0) {
    cx.veredictos.Pon(id, "host: wrong encapsulated record");
    return;
  }
  switch (p.caso) {
    case Caso::HostCierraAlAceptar:
      s.cierra();
      break;
    case Caso::HostResetAlAceptar:
      CierraConReset(s);
      break;
    default: {
      v = Diferencia("host received", LeeN(s.fd(), p.haciaHost, fin), Patron(SemillaIda(id), p.haciaHost));
      if (!v.empty()) break;
      if (!Envia(s.fd(), Patron(SemillaVuelta(id), p.deHost), fin)) {
        v = "host: send failed";
        break;
      }
      if (p.caso == Caso::LimpiaHostCierra) {
        s.cierra();
      } else if (p.caso == Caso::ResetHostEnRelevo) {
        if (LeeN(s.fd(), 1, fin) != "K") v = "host: no acknowledgement from the partner";
        CierraConReset(s);
      } else {
        const int codigo = p.caso == Caso::ResetParEnRelevo ? LIB_CONEXION_CAIDA : LIB_CONEXION_CERRADA;
        v = Diferencia("host's end of call", HastaCierre(s.fd(), kMaxCola, fin), Liberacion(codigo));
      }
    }
  }
  cx.veredictos.Pon(id, v);
}

// The outside destination of a host's request.
void AtiendeDestino(Contexto& cx, Socket s) {
  const auto fin = Reloj::now() + kPlazoLlamada;
  const std::string ud = LeeN(s.fd(), kLargoDatosUsuario, fin);
  if (ud.size() != kLargoDatosUsuario) return Extrano(cx, "destination: a connection without user data");
  const int id = IdDe(reinterpret_cast<const uint8_t*>(ud.data()));
  if (id <= 0 || id >= static_cast<int>(cx.plan.size())) return Extrano(cx, "destination: a call of no known number");
  const Plan& p = cx.plan[static_cast<std::size_t>(id)];
  if (Info(p.caso).lado != 'D') {
    cx.veredictos.Pon(id, "the destination was called for a call that must not reach it");
    return;
  }
  std::string v = Diferencia("destination's user data", ud, DatosUsuarioDe(id));
  if (v.empty()) v = Diferencia("destination received", LeeN(s.fd(), p.haciaHost, fin), Patron(SemillaIda(id), p.haciaHost));
  if (v.empty()) {
    if (p.caso == Caso::PeticionResetFuera) {
      CierraConReset(s);
    } else if (!Envia(s.fd(), Patron(SemillaVuelta(id), p.deHost), fin)) {
      v = "destination: send failed";
    } else if (p.caso == Caso::PeticionFueraCierra) {
      s.cierra();
    } else {
      v = Diferencia("destination's end of call", HastaCierre(s.fd(), kMaxCola, fin), "");
    }
  }
  cx.veredictos.Pon(id, v);
}

std::string Peticion(int id, uint16_t puerto) {
  DatosUsuario d{};
  registros::ConstruyeDatosUsuario(NifLlamante(id), "A7654321Z", "SOAK01", &d);
  DatosEncapsulados e{};
  registros::ConstruyePeticion(d, "127.0.0.1", puerto, &e);
  return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

// 20 bytes of user data with one fault the validator must find.
std::string DatosDefectuosos(int id) {
  std::string d = DatosUsuarioDe(id);
  switch (id % 4) {
    case 0: d[4] = static_cast<char>(0x3A); break;    // a called NIF digit above 9
    case 1: d[8] = static_cast<char>(0x2F); break;    // calling NIF's first character below '0'
    case 2: d[15] = '-'; break;                        // an application character out of range
    default: d[1] = static_cast<char>(0xA5); break;   // a version no gateway serves
  }
  return d;
}

// Plays the calling side of call `p`; "" when everything it saw was right.
std::string Llama(Contexto& cx, const Plan& p) {
  const int id = p.id;
  const auto fin = Reloj::now() + kPlazoLlamada;
  // Cases that wait out the gateway's set-up wait (twice for one-byte records).
  const auto finLento = fin + milliseconds(4 * cx.esperaMs);
  const uint16_t puerto = p.caso == Caso::HostCaido ? cx.escuchaB
                          : p.caso == Caso::LimpiaRespaldo ? cx.escuchaC
                                                           : cx.escuchaA;
  Socket s = ConectaLocal(puerto);
  if (!s.valido()) return std::string("connect: ") + strerror(errno);
  const std::string ida = Patron(SemillaIda(id), p.haciaHost);
  const std::string vuelta = Patron(SemillaVuelta(id), p.deHost);
  const std::string ud = DatosUsuarioDe(id);
  std::string v;
  switch (p.caso) {
    case Caso::LimpiaParCierra:
    case Caso::LimpiaRespaldo:
    case Caso::ResetParEnRelevo:
      if (!Envia(s.fd(), ud + ida, fin)) return "partner: send failed";
      v = Diferencia("partner received", LeeN(s.fd(), vuelta.size(), fin), vuelta);
      if (p.caso == Caso::ResetParEnRelevo) CierraConReset(s);
      break;
    case Caso::LimpiaHostCierra:
      if (!Envia(s.fd(), ud + ida, fin)) return "partner: send failed";
      v = Diferencia("partner's call", HastaCierre(s.fd(), vuelta.size() + kMaxCola, fin), vuelta);
      break;
    case Caso::ResetHostEnRelevo:
      if (!Envia(s.fd(), ud + ida, fin)) return "partner: send failed";
      v = Diferencia("partner received", LeeN(s.fd(), vuelta.size(), fin), vuelta);
      if (v.empty() && !Envia(s.fd(), "K", fin)) v = "partner: acknowledgement not sent";
      if (v.empty()) v = Diferencia("partner's end of call", HastaCierre(s.fd(), kMaxCola, fin), "");
      break;
    case Caso::CierraSinDatos:
      s.cierra();
      return "";
    case Caso::ResetSinDatos:
      CierraConReset(s);
      return "";
    case Caso::Silencio:
      return Diferencia("silent partner got", HastaCierre(s.fd(), kMaxCola, finLento), Liberacion(LIB_TIMEOUT));
    case Caso::UnByte:
      if (!Envia(s.fd(), ud.substr(0, 1), fin)) return "partner: send failed";
      return Diferencia("one-byte partner got", HastaCierre(s.fd(), kMaxCola, finLento), "");
    case Caso::TruncadoSilencio:
      if (!Envia(s.fd(), ud.substr(0, std::max<std::size_t>(2, p.corte)), fin)) return "partner: send failed";
      return Diferencia("truncated partner got", HastaCierre(s.fd(), kMaxCola, finLento), Liberacion(LIB_TIMEOUT));
    case Caso::Goteo:
      // Two bytes, then one every half of the wait for a piece until the gateway
      // speaks: every piece comes in time, the whole record never does.
      if (!Envia(s.fd(), ud.substr(0, 2), fin)) return "partner: send failed";
      for (std::size_t i = 2; i + 1 < ud.size(); ++i) {
        pollfd listo{s.fd(), POLLIN, 0};
        if (poll(&listo, 1, std::max(1, cx.esperaMs / 2)) != 0 || !Envia(s.fd(), ud.substr(i, 1), fin)) break;
      }
      return Diferencia("dribbling partner got", HastaCierre(s.fd(), kMaxCola, finLento), Liberacion(LIB_TIMEOUT));
    case Caso::TruncadoCierra:
      if (!Envia(s.fd(), ud.substr(0, p.corte), fin)) return "partner: send failed";
      shutdown(s.fd(), SHUT_WR);
      return Diferencia("truncated partner got", HastaCierre(s.fd(), kMaxCola, fin), "");
    case Caso::BasuraVersion:
    case Caso::BasuraTamano:
    case Caso::Registro35:
      // The gateway may close with bytes unread (an RST): either way nothing comes back.
      if (!Envia(s.fd(), p.basura, fin)) return "";
      shutdown(s.fd(), SHUT_WR);
      return Diferencia("garbage partner got", HastaCierre(s.fd(), kMaxCola, fin), "");
    case Caso::DatosInvalidos:
      if (!Envia(s.fd(), DatosDefectuosos(id), fin)) return "partner: send failed";
      return Diferencia("invalid partner got", HastaCierre(s.fd(), kMaxCola, fin), "");
    case Caso::HostCierraAlAceptar:
    case Caso::HostResetAlAceptar:
    case Caso::HostCaido:
      if (!Envia(s.fd(), ud, fin)) return "partner: send failed";
      v = Diferencia("partner's call", HastaCierre(s.fd(), kMaxCola, fin), "");
      break;
    case Caso::PeticionFueraCierra:
      if (!Envia(s.fd(), Peticion(id, cx.destino) + ida, fin)) return "host: send failed";
      v = Diferencia("requesting host got", HastaCierre(s.fd(), vuelta.size() + kMaxCola, fin),
                     vuelta + Liberacion(LIB_CONEXION_CERRADA));
      break;
    case Caso::PeticionHostCierra:
      if (!Envia(s.fd(), Peticion(id, cx.destino) + ida, fin)) return "host: send failed";
      v = Diferencia("requesting host got", LeeN(s.fd(), vuelta.size(), fin), vuelta);
      s.cierra();
      break;
    case Caso::PeticionResetFuera:
      if (!Envia(s.fd(), Peticion(id, cx.destino) + ida, fin)) return "host: send failed";
      v = Diferencia("requesting host got", HastaCierre(s.fd(), kMaxCola, fin), Liberacion(LIB_CONEXION_CAIDA));
      break;
    case Caso::PeticionDestinoCaido:
    case Caso::PeticionTipoMalo:
    case Caso::PeticionDatosMalos: {
      std::string pet = Peticion(id, p.caso == Caso::PeticionDestinoCaido ? cx.caido : cx.destino);
      // The reader takes a 112-byte record whatever its second byte says, as long as
      // it is one of the two it knows; the validator then finds the user data's
      // version where the type belongs, or a wrong identification byte.
      if (p.caso == Caso::PeticionTipoMalo) (id % 2 == 0 ? pet[1] : pet[39]) = static_cast<char>(id % 2 == 0 ? kVersionMorvale : 0);
      if (p.caso == Caso::PeticionDatosMalos) pet.replace(4, kLargoDatosUsuario, DatosDefectuosos(id));
      if (!Envia(s.fd(), pet, fin)) return "host: send failed";
      return Diferencia("refused host got", HastaCierre(s.fd(), kMaxCola, fin), Liberacion(Info(p.caso).liberacion));
    }
    case Caso::Total:
      return "no such case";
  }
  // The calling side has played its part; its close is what some ends wait for.
  s.cierra();
  const char lado = Info(p.caso).lado;
  if (lado != 0) {
    const std::string otro = cx.veredictos.Espera(id, lado == 'H' ? "host" : "destination", fin);
    if (!otro.empty()) v += (v.empty() ? "" : "; ") + otro;
  }
  return v;
}

// "Con" and "Des" trace lines and release lines of the journal, by their event texts.
void CuentaDiario(const std::string& texto, ResultadoSoak& r) {
  std::istringstream f(texto);
  std::string l;
  constexpr std::string_view kLiberacion = "Liberacion(diag:";
  while (std::getline(f, l)) {
    const std::optional<diario::Campos> c = diario::Parte(l);
    if (!c) continue;
    const std::string t(c->texto);
    if (t.rfind("Con ", 0) == 0) ++r.con;
    if (t.rfind("Des ", 0) == 0) ++r.des;
    if (t.rfind(kLiberacion, 0) == 0) ++r.liberaciones[std::atoi(t.c_str() + kLiberacion.size())];
  }
}

std::string Sanitizador(const std::string& err) {
  for (const char* marca : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer",
                            "runtime error:"}) {
    const auto p = err.find(marca);
    if (p != std::string::npos) return err.substr(p, 2000);
  }
  return "";
}

}  // namespace

std::vector<std::string> CasosSoak() {
  std::vector<std::string> v;
  for (const auto& c : kCasos) v.push_back(c.nombre);
  return v;
}

std::vector<std::string> PlanSoak(const AjustesSoak& a) {
  std::vector<std::string> v;
  const std::vector<Plan> plan = HazPlan(a);
  for (std::size_t i = 1; i < plan.size(); ++i) v.push_back(Info(plan[i].caso).nombre);
  return v;
}

bool ResultadoSoak::correcto() const {
  if (erroresTotales != 0 || !vivo || !informeSanitizador.empty()) return false;
  if (fdsFinal != fdsReposo || hilosFinal != hilosReposo) return false;
  if (con != des || con != conEsperadas) return false;
  for (const auto& [codigo, n] : liberacionesEsperadas) {
    const auto it = liberaciones.find(codigo);
    if ((it == liberaciones.end() ? 0 : it->second) < n) return false;
  }
  for (const auto& [codigo, n] : liberaciones) {
    const auto it = liberacionesMaximas.find(codigo);
    if (n > (it == liberacionesMaximas.end() ? 0 : it->second)) return false;
  }
  return salida == SIGTERM;
}

std::string DescribeSoak(const ResultadoSoak& r) {
  std::ostringstream o;
  o << "soak: " << r.llamadas << " calls (" << r.limpias << " clean) in " << r.segundos << " s\n";
  for (const auto& [c, n] : r.porCaso) o << "  " << c << ": " << n << "\n";
  o << "gateway descriptors idle/end: " << r.fdsReposo << "/" << r.fdsFinal << ", threads idle/end: " << r.hilosReposo
    << "/" << r.hilosFinal << "\n";
  o << "journal: Con " << r.con << ", Des " << r.des << ", calls that reached relay " << r.conEsperadas << "\n";
  o << "journal release lines (code: seen, expected range):";
  std::map<int, int> codigos = r.liberacionesMaximas;
  for (const auto& [c, n] : r.liberaciones) codigos[c] += 0;
  for (const auto& [c, n] : codigos) {
    const auto vis = r.liberaciones.find(c);
    const auto min = r.liberacionesEsperadas.find(c);
    o << " " << c << ": " << (vis == r.liberaciones.end() ? 0 : vis->second) << " in ["
      << (min == r.liberacionesEsperadas.end() ? 0 : min->second) << ", " << n << "]";
  }
  o << "\ngateway " << (r.vivo ? "alive" : "DEAD") << " at the end; exit status after SIGTERM " << r.salida << "\n";
  if (!r.informeSanitizador.empty()) o << "sanitizer report:\n" << r.informeSanitizador << "\n";
  if (!r.vivo) o << "the end of its stderr:\n" << r.colaErrores << "\n";
  o << r.erroresTotales << " call(s) went wrong\n";
  for (const auto& e : r.errores) o << "  " << e << "\n";
  o << (r.correcto() ? "SOAK PASSED\n" : "SOAK FAILED\n");
  return o.str();
}

ResultadoSoak EjecutaSoak(const AjustesSoak& a, FILE* progreso) {
  ResultadoSoak res;
  const auto t0 = Reloj::now();
  const std::vector<Plan> plan = HazPlan(a);
  Contexto cx(plan);
  cx.esperaMs = std::max(1, kEsperaDatosMs / std::max(1, a.escala));
  Servidor host([&](Socket s) { AtiendeHost(cx, std::move(s)); });
  Servidor destino([&](Socket s) { AtiendeDestino(cx, std::move(s)); });
  cx.destino = destino.puerto();
  cx.caido = PuertoCerrado();
  const std::string h = "127.0.0.1:" + std::to_string(host.puerto());
  const std::string caido = "127.0.0.1:" + std::to_string(cx.caido);
  auto seccion = [](uint16_t p, const std::string& hosts) {
    return "[127.0.0.1:" + std::to_string(p) + "]\nip morvale = " + hosts + "\n[]\n";
  };
  auto escucha = [](uint16_t p) { return "LISTEN [127.0.0.1:" + std::to_string(p) + "]"; };
  prueba::Proceso::Opciones op;
  op.etiqueta = "mvlproxy";
  op.quitar = {"TCHECK_CFG", "HOST_ACT", "MVL_DBGL"};
  // Every partner of the soak calls from 127.0.0.1, many at once: the share of one
  // address in the set-up phase is off, so that only the kinds of call decide.
  op.entorno = {{"CHECK_DNS", "0"}, {"MVL_TIMESCALE", std::to_string(a.escala)}, {"MVL_MAX_SETUP_PER_IP", "0"}};
  const std::string programa = a.programa.empty() ? a.dirBin + "/mvlproxy" : a.programa;
  std::unique_ptr<prueba::DirTemporal> dirp;
  std::unique_ptr<prueba::Proceso> gwp;
  // The ports were free when chosen; another program may take one before the gateway
  // binds it.  The gateway's own journal says which listeners it opened: all three,
  // or a new start on other ports.
  for (int intento = 0; intento < kIntentosArranque && !gwp; ++intento) {
    cx.escuchaA = PuertoParaRelevo();
    do cx.escuchaB = PuertoParaRelevo(); while (cx.escuchaB == cx.escuchaA);
    do cx.escuchaC = PuertoParaRelevo(); while (cx.escuchaC == cx.escuchaA || cx.escuchaC == cx.escuchaB);
    dirp = std::make_unique<prueba::DirTemporal>();
    dirp->Escribe("mvlproxy.cfg",
                  seccion(cx.escuchaA, h) + seccion(cx.escuchaB, caido) + seccion(cx.escuchaC, caido + ", " + h));
    dirp->Escribe("ipPermitidas.cfg", "127.0.0.1\n");
    op.dir = dirp->ruta();
    gwp = std::make_unique<prueba::Proceso>(programa, std::vector<std::string>{}, op);
    const bool abiertos = prueba::EsperaHasta(
        [&] {
          const std::string d = dirp->Lee("log.txt");
          return (d.find(escucha(cx.escuchaA)) != std::string::npos && d.find(escucha(cx.escuchaB)) != std::string::npos &&
                  d.find(escucha(cx.escuchaC)) != std::string::npos) ||
                 !gwp->Vivo();
        },
        kPlazoArranque);
    const std::string d = dirp->Lee("log.txt");
    if (!abiertos || !gwp->Vivo() || d.find(escucha(cx.escuchaA)) == std::string::npos ||
        d.find(escucha(cx.escuchaB)) == std::string::npos || d.find(escucha(cx.escuchaC)) == std::string::npos) {
      if (intento + 1 == kIntentosArranque)
        res.errores.push_back("the gateway did not open its listeners: " + gwp->Errores() + d);
      gwp.reset();
    }
  }
  if (!gwp) {
    res.erroresTotales = 1;
    return res;
  }
  prueba::Proceso& gw = *gwp;
  prueba::DirTemporal& dir = *dirp;
  res.fdsReposo = gw.Descriptores();
  res.hilosReposo = gw.Hilos();

  std::atomic<int> siguiente{1};
  std::mutex mtx;
  auto trabajador = [&] {
    for (int id = siguiente++; id <= a.llamadas; id = siguiente++) {
      const Plan& p = plan[static_cast<std::size_t>(id)];
      const std::string v = Llama(cx, p);
      std::lock_guard<std::mutex> l(mtx);
      ++res.porCaso[Info(p.caso).nombre];
      if (!v.empty()) {
        ++res.erroresTotales;
        if (res.errores.size() < kMaxErrores)
          res.errores.push_back("call " + std::to_string(id) + " (" + Info(p.caso).nombre + "): " + v);
      }
      if (progreso != nullptr && id % 500 == 0) fprintf(progreso, "soak: %d calls\n", id);
    }
  };
  std::vector<std::thread> hilos;
  for (int i = 0; i < std::max(1, a.trabajadores); ++i) hilos.emplace_back(trabajador);
  for (auto& t : hilos) t.join();
  res.llamadas = a.llamadas;

  for (int id = 1; id <= a.llamadas; ++id) {
    const InfoCaso& i = Info(plan[static_cast<std::size_t>(id)].caso);
    if (i.limpia) ++res.limpias;
    if (i.relevo) ++res.conEsperadas;
    if (i.liberacion >= 0) {
      ++res.liberacionesEsperadas[i.liberacion];
      ++res.liberacionesMaximas[i.liberacion];
    }
    if (i.posible >= 0) ++res.liberacionesMaximas[i.posible];
  }
  {
    std::lock_guard<std::mutex> l(cx.mtx);
    for (const auto& e : cx.extranos) {
      ++res.erroresTotales;
      if (res.errores.size() < kMaxErrores) res.errores.push_back(e);
    }
  }

  // Back to idle: every call gone from its loop, every socket closed.
  prueba::EsperaHasta([&] { return gw.Descriptores() <= res.fdsReposo && gw.Hilos() <= res.hilosReposo; },
                      kPlazoReposo);
  res.fdsFinal = gw.Descriptores();
  res.hilosFinal = gw.Hilos();
  // The journal line of the last call may still be on its way.
  prueba::EsperaHasta(
      [&] {
        ResultadoSoak x;
        CuentaDiario(dir.Lee("log.txt"), x);
        return x.des >= res.conEsperadas;
      },
      kPlazoReposo);
  CuentaDiario(dir.Lee("log.txt"), res);
  res.vivo = gw.Vivo();
  gw.Senal(SIGTERM);
  res.salida = gw.Espera(kPlazoReposo).value_or(-1);
  const std::string err = gw.Errores();
  res.informeSanitizador = Sanitizador(err);
  res.colaErrores = err.size() > 3000 ? err.substr(err.size() - 3000) : err;
  if (!a.conservar.empty()) {
    prueba::EscribeFichero(a.conservar + "/log.txt", dir.Lee("log.txt"));
    prueba::EscribeFichero(a.conservar + "/mvlproxy.err", err);
  }
  res.segundos = std::chrono::duration<double>(Reloj::now() - t0).count();
  return res;
}

}  // namespace banco
