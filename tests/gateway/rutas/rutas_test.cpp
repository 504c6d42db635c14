// Route and host choice, host admission, a host's destination and the outbound
// connections, against listeners of the test's own on loopback.
#include "common/sockets/red.h"
#include "gateway/rutas.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "common/sockets/sockets.h"
#include "gateway/datosusuario.h"
#include "gateway/ebcdic.h"
#include "gateway/estado.h"
#include "gateway/motor/conexion.h"
#include "gateway/motor/resolutor.h"
#include "tests/support/bucle_en_hilo.h"
#include "tests/support/dir_trabajo.h"
#include "tests/support/pasarela.h"
#include "tests/support/red.h"

namespace {

constexpr uint16_t kPuertoListener = 9000;

using e2e::Oyente;

// Peer port in host order, or 0 when getpeername fails; the tests compare it with a listener's
// port to tell which host a connection reached.
uint16_t PuertoRemoto(int fd) {
  sockaddr_in sa{};
  socklen_t n = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &n) != 0) return 0;
  return ntohs(sa.sin_port);
}

// Starts at -1 so that a failed getsockopt reads neither as off (0) nor as on (1).
int KeepAlive(int fd) {
  int v = -1;
  socklen_t n = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &n);
  return v;
}

// Zero-initialised, and snprintf cuts each text to its field and always terminates it; the
// application field is the same for every key.
ClaveLog Clave(const char* llamante, const char* llamado) {
  ClaveLog c{};
  snprintf(c.origen, sizeof c.origen, "%s", llamante);
  snprintf(c.destino, sizeof c.destino, "%s", llamado);
  snprintf(c.aplicacion, sizeof c.aplicacion, "%s", "APLIC1");
  return c;
}

// The tests use "000000000" as a bound that leaves its side open.
FiltroRuta Filtro(const char* min, const char* max) {
  FiltroRuta f{};
  snprintf(f.min, sizeof f.min, "%s", min);
  snprintf(f.max, sizeof f.max, "%s", max);
  return f;
}

// Builds listeners of the running configuration from routes the test owns; the
// configuration is cleared again when the test ends.
class ConEntorno : public prueba::ConDiarioPropio {
 protected:
  void SetUp() override {
    prueba::ConDiarioPropio::SetUp();
    Limpia();
  }
  void TearDown() override {
    Limpia();
    prueba::ConDiarioPropio::TearDown();
  }
  // The globals are zeroed before the route and filter storage is freed, so no pointer into that
  // storage stays in g_EntornoProxy; Admision also calls it between cases so no earlier listener
  // survives.
  void Limpia() {
    std::memset(&g_EntornoProxy, 0, sizeof g_EntornoProxy);
    std::memset(g_IpsPermitidas, 0, sizeof g_IpsPermitidas);
    g_nIpsPermitidas = 0;
    g_bHostActivo = false;
    for (auto& r : rutas_) r.clear();
    filtros_.clear();
  }

  struct Host {
    std::string texto;
    uint16_t puerto;
  };

  // A listener's routes live in rutas_[listener], and its lRutas is pointed at that vector's data
  // again on every call; filters are kept in a deque, whose push_back leaves earlier filter
  // vectors where they are, so lFiltros of routes added before stays valid. nPuertos grows to
  // cover the highest index used: a route on listener 3 makes it 4, leaving listeners 0 to 2 with
  // no routes.
  Ruta& AnadeRuta(int listener, char tipo, std::vector<FiltroRuta> filtros, std::vector<Host> hosts) {
    filtros_.push_back(std::move(filtros));
    Ruta r{};
    r.tipo = tipo;
    r.nFiltros = static_cast<uint16_t>(filtros_.back().size());
    r.lFiltros = filtros_.back().empty() ? nullptr : filtros_.back().data();
    r.nHosts = static_cast<uint16_t>(hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
      std::strncpy(r.hosts[i], hosts[i].texto.c_str(), sizeof r.hosts[i] - 1);
      r.puertos[i] = hosts[i].puerto;
    }
    auto& lista = rutas_[listener];
    lista.push_back(r);
    PuertoEscucha& pe = g_EntornoProxy.puertos[listener];
    pe.puerto = static_cast<uint16_t>(kPuertoListener + listener);
    std::strcpy(pe.ipEscucha, "127.0.0.1");
    pe.nRutas = static_cast<uint16_t>(lista.size());
    pe.lRutas = lista.data();
    if (g_EntornoProxy.nPuertos <= listener) g_EntornoProxy.nPuertos = static_cast<uint16_t>(listener + 1);
    return lista.back();
  }

  void Permite(std::vector<const char*> ips) {
    for (const char* ip : ips) std::strcpy(g_IpsPermitidas[g_nIpsPermitidas++], ip);
  }

  // One filter list per added route, owned here for as long as the configuration points at it.
  std::deque<std::vector<FiltroRuta>> filtros_;
  // Indexed by listener, as g_EntornoProxy.puertos is.
  std::vector<Ruta> rutas_[MAX_LISTENERS];

 public:
  // Room for eight routes per listener, so adding up to eight does not move the vector and the
  // references AnadeRuta returned stay valid.
  ConEntorno() {
    for (auto& r : rutas_) r.reserve(8);
  }
};

// ---- Route choice ----

TEST(Filtros, BoundsAreTexts) {
  // Bounds compare as text, not as numbers: "B5000000X" is above a max of "B5000000", and
  // "9999999999" is below a min of "A0000000" because '9' sorts before 'A'.
  struct Caso {
    FiltroRuta filtro;
    const char* texto;
    bool admite;
  } casos[] = {
      {Filtro("000000000", "000000000"), "ZZZZZZZZZ", true},  // no bounds at all
      {Filtro("000000000", "000000000"), "", true},
      {Filtro("B5000000", "000000000"), "B5000000X", true},
      {Filtro("B5000000", "000000000"), "C0000000A", true},
      {Filtro("B5000000", "000000000"), "B4999999Z", false},
      {Filtro("000000000", "B5000000"), "B4999999Z", true},
      {Filtro("000000000", "B5000000"), "B5000000X", false},  // longer than the bound: greater
      {Filtro("A0000000", "A9999999"), "A1234567B", true},
      {Filtro("A0000000", "A9999999"), "A0000000", true},  // both bounds are inclusive
      {Filtro("A0000000", "A9999999"), "A9999999", true},
      {Filtro("A0000000", "A9999999"), "B0000000A", false},
      {Filtro("A0000000", "A9999999"), "9999999999", false},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(FiltroAdmite(c.filtro, c.texto), c.admite) << c.filtro.min << ".." << c.filtro.max << " " << c.texto;
  }
}

class Ruteo : public ConEntorno {};

TEST_F(Ruteo, FirstMatchingRouteIsTaken) {
  struct Caso {
    const char* nombre;
    std::vector<std::pair<char, std::vector<FiltroRuta>>> rutas;
    const char* llamante;
    const char* llamado;
    int ruta;
  } casos[] = {
      {"range route", {{'R', {Filtro("A0000000", "A9999999")}}, {'R', {}}}, "A1234567B", "B0000000X", 0},
      {"falls to the open route", {{'R', {Filtro("A0000000", "A9999999")}}, {'R', {}}}, "C1234567B", "A1234567B", 1},
      // a local route is matched on the called NIF
      {"local route on called", {{'L', {Filtro("B0000000", "B9999999")}}, {'R', {}}}, "A0000000X", "B1234567X", 0},
      {"local misses, next on calling",
       {{'L', {Filtro("B0000000", "B9999999")}}, {'R', {Filtro("A0000000", "A9999999")}}},
       "A1234567X",
       "C1234567X",
       1},
      {"second filter of a route", {{'R', {Filtro("X0000000", "X9999999"), Filtro("A5000000", "000000000")}}}, "A7000000B", "", 0},
      {"no route matches", {{'R', {Filtro("X0000000", "X9999999")}}, {'L', {Filtro("000000000", "A0000000")}}}, "B1234567C", "B1234567C", -1},
      {"first route without filters wins", {{'R', {}}, {'R', {Filtro("A0000000", "A9999999")}}}, "A1234567B", "", 0},
  };
  // Each case gets a listener of its own, so routes of earlier cases cannot be chosen in later
  // ones.
  int listener = 0;
  for (const Caso& c : casos) {
    // One placeholder host per route, since only the chosen route's index is checked here.
    for (const auto& [tipo, filtros] : c.rutas) AnadeRuta(listener, tipo, filtros, {{"127.0.0.1", 1}});
    EXPECT_EQ(EligeRuta(g_EntornoProxy.puertos[listener], Clave(c.llamante, c.llamado)), c.ruta) << c.nombre;
    ++listener;
  }
  // A listener without routes chooses none.
  PuertoEscucha vacio{};
  EXPECT_EQ(EligeRuta(vacio, Clave("A", "B")), -1);
}

// ---- Host choice ----

class EleccionHost : public ConEntorno, public ::testing::WithParamInterface<TipoSondeo> {
 protected:
  std::string Linea(const char* formato, int h, uint16_t puerto, const char* estado) {
    char t[256];
    snprintf(t, sizeof t, formato, h, "127.0.0.1", kPuertoListener, "127.0.0.1", puerto, estado);
    return t;
  }
  std::string Intento(int h, uint16_t puerto, bool ok) {
    return Linea("Conexion entrante %d [%s:%d] --> [%s:%d] %s", h, puerto, ok ? "OK" : "Error");
  }
  std::string IntentoActivo(int h, uint16_t puerto, bool ok) {
    return Linea("Conexion entrante [activo %d] [%s:%d] --> [%s:%d] %s", h, puerto, ok ? "OK" : "Error");
  }
  // The configuration the calls share, made once the routes are in; the active host
  // moves in it.
  Configuracion& Cfg() {
    // Copied on first use only, so routes must be added before the first call; RutaCfg reads
    // hostActivo from this copy because that is where calls move it, not in g_EntornoProxy.
    if (!cfg_) cfg_ = CopiaConfiguracion();
    return *cfg_;
  }
  const Ruta& RutaCfg(int r) { return Cfg().entorno.puertos[0].lRutas[r]; }
  // One host connection as a call makes it: the connected socket (no longer watched
  // by the loop), or -1.
  Socket Conecta(int indice, const ClaveLog& clave) {
    // Makes sure cfg_ is set before it is handed to Empieza.
    Cfg();
    ConexionHost op;
    prueba::AnotadorEnBucle anotador(bucle_.trabajador().anotaciones);
    return Socket(bucle_.Espera([&](std::function<void(int)> responde) {
      op.Empieza(bucle_.bucle(), bucle_.resolutor(), cfg_, indice, &clave, anotador, [&, responde](int s) {
        // The loop stops watching a connected socket before the test takes it over and closes it
        // through Socket.
        if (s >= 0) bucle_.bucle().Olvida(s);
        // Answered once the attempts' lines are in the journal.
        anotador.TrasLineas([responde, s] { responde(s); });
      });
    }));
  }
  // Connects one call and checks it reached `esperado`; returns the journal lines it wrote.
  std::vector<std::string> Llamada(uint16_t esperado) {
    // Lines counted before the call, so only those this call wrote are returned.
    size_t antes = Textos().size();
    ClaveLog clave = Clave("A1234567B", "B7654321C");
    Socket s = Conecta(0, clave);
    EXPECT_TRUE(s.valido());
    EXPECT_EQ(PuertoRemoto(s.fd()), esperado);
    EXPECT_EQ(KeepAlive(s.fd()), 1);
    auto t = Textos();
    return std::vector<std::string>(t.begin() + static_cast<long>(antes), t.end());
  }

  // A free port with nothing listening on it, so a connect to it fails; the tests put it first
  // among the hosts.
  uint16_t cerrado_ = prueba::PuertoLibre();
  Oyente h1_, h2_;
  prueba::BucleEnHilo bucle_{GetParam(), 2};
  PConfiguracion cfg_;
};

// Each test runs once for every polling kind in kSondeos.
INSTANTIATE_TEST_SUITE_P(Sondeos, EleccionHost, prueba::kSondeos, prueba::NombreSondeo);

// Without active mode every call starts again from host 0: both calls log the failed host 0 and
// then host 1, and hostActivo stays 0. Once h1 is closed the third call fails on 0 and 1 and
// succeeds on 2.
TEST_P(EleccionHost, BackupsInOrderWithoutActiveMode) {
  AnadeRuta(0, 'R', {}, {{"127.0.0.1", cerrado_}, {"127.0.0.1", h1_.puerto()}, {"localhost", h2_.puerto()}});
  for (int llamada = 0; llamada < 2; ++llamada) {
    EXPECT_EQ(Llamada(h1_.puerto()),
              (std::vector<std::string>{Intento(0, cerrado_, false), Intento(1, h1_.puerto(), true)}));
  }
  EXPECT_EQ(RutaCfg(0).hostActivo, 0);
  // Host texts are resolved: a name serves as well as an address.
  h1_.Cierra();
  auto lineas = Llamada(h2_.puerto());
  ASSERT_EQ(lineas.size(), 3u);
  // Host 2 was given by name, so its line shows the name where the others show an address.
  EXPECT_EQ(lineas[2], "Conexion entrante 2 [127.0.0.1:9000] --> [localhost:" + std::to_string(h2_.puerto()) + "] OK");
}

// The first call starts at the active host 0, fails, and moves on to 1, which becomes active; the
// second call tries only host 1. When 1 goes down the next call fails on it, fails on 0, skips 1
// and lands on 2, which becomes the active host.
TEST_P(EleccionHost, ActiveModeMovesToTheHostThatAnsweredAndStays) {
  g_bHostActivo = true;
  AnadeRuta(0, 'R', {}, {{"127.0.0.1", cerrado_}, {"127.0.0.1", h1_.puerto()}, {"127.0.0.1", h2_.puerto()}});
  EXPECT_EQ(Llamada(h1_.puerto()),
            (std::vector<std::string>{IntentoActivo(0, cerrado_, false), Intento(1, h1_.puerto(), true)}));
  EXPECT_EQ(RutaCfg(0).hostActivo, 1);
  EXPECT_EQ(Llamada(h1_.puerto()), std::vector<std::string>{IntentoActivo(1, h1_.puerto(), true)});
  EXPECT_EQ(RutaCfg(0).hostActivo, 1);
  // The active host goes down: the others are tried from 0, skipping it.
  h1_.Cierra();
  EXPECT_EQ(Llamada(h2_.puerto()), (std::vector<std::string>{IntentoActivo(1, h1_.puerto(), false),
                                                             Intento(0, cerrado_, false),
                                                             Intento(2, h2_.puerto(), true)}));
  EXPECT_EQ(RutaCfg(0).hostActivo, 2);
}

// The caller A1234567B matches route 0's filter, so only route 0's active host moves.
TEST_P(EleccionHost, ActiveHostOfOneRouteOnly) {
  g_bHostActivo = true;
  AnadeRuta(0, 'R', {Filtro("A0000000", "A9999999")}, {{"127.0.0.1", cerrado_}, {"127.0.0.1", h1_.puerto()}});
  AnadeRuta(0, 'R', {}, {{"127.0.0.1", cerrado_}, {"127.0.0.1", h2_.puerto()}});
  Llamada(h1_.puerto());
  EXPECT_EQ(RutaCfg(0).hostActivo, 1);
  EXPECT_EQ(RutaCfg(1).hostActivo, 0);
}

// Route 0 takes callers starting with X and route 1 takes called NIFs in the B range; called
// C1234567D matches neither, so one no-route line is written under the caller's key.
TEST_P(EleccionHost, NoRouteOrNoHost) {
  AnadeRuta(0, 'R', {Filtro("X0000000", "X9999999")}, {{"127.0.0.1", h1_.puerto()}});
  AnadeRuta(0, 'L', {Filtro("B0000000", "B9999999")}, {{"127.0.0.1", cerrado_}});
  EXPECT_FALSE(Conecta(0, Clave("A1234567B", "C1234567D")).valido());
  auto lineas = Diario();
  ASSERT_EQ(lineas.size(), 1u);
  EXPECT_EQ(lineas[0].texto, "--> [127.0.0.1:9000] No se encuentra ruta para entidad remota");
  EXPECT_EQ(lineas[0].origen, "A1234567B");

  // A called NIF in the B range picks route 1, whose only host is the closed port: one Error line.
  ClaveLog caido = Clave("A1234567B", "B1234567D");
  EXPECT_FALSE(Conecta(0, caido).valido());
  EXPECT_EQ(Textos().back(), Intento(0, cerrado_, false));
  EXPECT_EQ(Textos().size(), 2u);
  // A listener index out of the table answers -1 and touches nothing.
  EXPECT_FALSE(Conecta(MAX_LISTENERS, caido).valido());
  EXPECT_FALSE(Conecta(-1, caido).valido());
  EXPECT_EQ(Textos().size(), 2u);
}

// All twenty operations start from the same copied configuration, so they all see the one active
// host and its move.
TEST_P(EleccionHost, ConcurrentCallsShareTheActiveHost) {
  g_bHostActivo = true;
  AnadeRuta(0, 'R', {}, {{"127.0.0.1", cerrado_}, {"127.0.0.1", h1_.puerto()}});
  Cfg();
  // Twenty calls in flight on the loop at once.
  const ClaveLog clave = Clave("A1234567B", "B7654321C");
  std::vector<ConexionHost> ops(20);
  std::vector<std::unique_ptr<prueba::AnotadorEnBucle>> anotadores;
  for (std::size_t i = 0; i < ops.size(); ++i)
    anotadores.push_back(std::make_unique<prueba::AnotadorEnBucle>(bucle_.trabajador().anotaciones));
  // -2 marks an operation that never answered, apart from -1, a failed one.
  std::vector<int> socks(ops.size(), -2);
  std::promise<void> todas;
  int pendientes = static_cast<int>(ops.size());
  bucle_.bucle().Encola([&] {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      ops[i].Empieza(bucle_.bucle(), bucle_.resolutor(), cfg_, 0, &clave, *anotadores[i], [&, i](int s) {
        if (s >= 0) bucle_.bucle().Olvida(s);
        socks[i] = s;
        anotadores[i]->TrasLineas([&] {
          // The promise is kept once the last operation's lines are in the journal.
          if (--pendientes == 0) todas.set_value();
        });
      });
    }
  });
  ASSERT_EQ(todas.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  bucle_.Sincroniza();
  int conectadas = 0;
  for (int s : socks) {
    // Each descriptor is wrapped so it is closed when the iteration ends.
    Socket sock(s);
    if (sock.valido() && PuertoRemoto(sock.fd()) == h1_.puerto()) ++conectadas;
  }
  EXPECT_EQ(conectadas, 20);
  EXPECT_EQ(RutaCfg(0).hostActivo, 1);
}

// ---- Connecting ----

class Conexiones : public ConEntorno, public ::testing::WithParamInterface<TipoSondeo> {
 protected:
  prueba::BucleEnHilo bucle_{GetParam(), 2};
};

INSTANTIATE_TEST_SUITE_P(Sondeos, Conexiones, prueba::kSondeos, prueba::NombreSondeo);

TEST_P(Conexiones, ServerSocketIsRenewedAfterAFailedConnect) {
  Oyente srv;
  int fd = NuevoSocketSaliente();
  ASSERT_GE(fd, 0);
  Socket s(fd);
  // Each operation goes on with the socket the last one left.
  auto conecta = [&](const char* host, uint16_t puerto) {
    ConexionServidor op;
    const int r = bucle_.Espera([&](std::function<void(int)> responde) {
      op.Empieza(bucle_.bucle(), bucle_.resolutor(), s.fd(), host, puerto, [&, responde](bool ok) {
        if (ok) bucle_.bucle().Olvida(op.sock());
        responde(ok ? 1 : 0);
      });
    });
    // A socket renewed under another handle closed the old one already.
    if (op.sock() != s.fd()) {
      // Released without closing, since the operation already closed the old descriptor.
      s.suelta();
      s = Socket(op.sock());
    }
    return r;
  };
  // The first attempt fails at name resolution, the second at a free port with nothing listening.
  EXPECT_EQ(conecta("no-existe.invalid", srv.puerto()), 0);
  EXPECT_EQ(conecta("127.0.0.1", prueba::PuertoLibre()), 0);
  // A fresh socket with keep-alive, under the same descriptor where the system allows
  // it: the next host can be tried on it.
  EXPECT_EQ(s.fd(), fd);
  EXPECT_EQ(KeepAlive(s.fd()), 1);
  EXPECT_EQ(conecta("127.0.0.1", srv.puerto()), 1);
  EXPECT_EQ(PuertoRemoto(s.fd()), srv.puerto());
  EXPECT_TRUE(Diario().empty()) << "debug lines only";
}

TEST_P(Conexiones, Outward) {
  Oyente srv;
  ClaveLog clave = Clave("A1234567B", "B7654321C");
  auto fuera = [&](const char* ip, uint16_t puerto) {
    ConexionFuera op;
    prueba::AnotadorEnBucle anotador(bucle_.trabajador().anotaciones);
    return Socket(bucle_.Espera([&](std::function<void(int)> responde) {
      op.Empieza(bucle_.bucle(), ip, puerto, &clave, anotador, [&, responde](int s) {
        if (s >= 0) bucle_.bucle().Olvida(s);
        anotador.TrasLineas([responde, s] { responde(s); });
      });
    }));
  };
  Socket s = fuera("127.0.0.1", srv.puerto());
  ASSERT_TRUE(s.valido());
  EXPECT_EQ(PuertoRemoto(s.fd()), srv.puerto());
  EXPECT_EQ(KeepAlive(s.fd()), 1);
  EXPECT_TRUE(Diario().empty());

  uint16_t cerrado = prueba::PuertoLibre();
  EXPECT_FALSE(fuera("127.0.0.1", cerrado).valido());
  auto lineas = Diario();
  ASSERT_EQ(lineas.size(), 1u);
  // The failed connect is journalled under the call's key, with the called NIF as destination.
  EXPECT_EQ(lineas[0].texto, "[ConectarFuera]connect(127.0.0.1:" + std::to_string(cerrado) + ") error. Conexion al exterior");
  EXPECT_EQ(lineas[0].destino, "B7654321C");

  EXPECT_FALSE(fuera("no-existe.invalid", 80).valido());
  ASSERT_EQ(Textos().size(), 2u);
  // rfind(..., 0) == 0 checks only the beginning, since the rest of the line is the resolver's
  // error text.
  EXPECT_EQ(Textos()[1].rfind("[ConectarFuera]getaddrinfo(no-existe.invalid:80) error: ", 0), 0u) << Textos()[1];
}

TEST_P(Conexiones, KeepAliveOnANonSocketIsJournalled) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // A pipe end is no socket, so setting keep-alive on it fails and the failure is journalled.
  ActivarKeepAlive(p[0]);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(Textos(), std::vector<std::string>{"setsockopt(KEEPALIVE)"});
}

// ---- Host admission ----

TEST(IpsPermitidas, EntriesMatchOnOctetBoundaries) {
  struct Caso {
    const char* entrada;
    const char* ip;
    bool admite;
  } casos[] = {
      {"0.0.0.0", "192.168.1.1", true},
      {"0.0.0.0", "127.0.0.1", true},
      {"192.168.1.1", "192.168.1.1", true},
      // a full address admits only itself, not the longer addresses it begins
      {"192.168.1.1", "192.168.1.10", false},
      {"192.168.1.1", "192.168.1.199", false},
      {"10.1.", "10.1.2.3", true},
      {"10.1.", "10.10.2.3", false},
      {"10.1", "10.1.2.3", true},
      {"10.1", "10.10.2.3", false},
      {"10.1.", "11.1.2.3", false},
      {"", "10.1.2.3", false},
  };
  for (const Caso& c : casos) EXPECT_EQ(IpPermitidaPor(c.entrada, c.ip), c.admite) << c.entrada << " / " << c.ip;
}

// The name must resolve to the given address; an empty name, an unknown one or a text that is no
// address gives false.
TEST(IpsPermitidas, NameMustLeadBackToTheAddress) {
  EXPECT_TRUE(NombreResuelveA("localhost", "127.0.0.1"));
  EXPECT_FALSE(NombreResuelveA("localhost", "127.0.0.2"));
  EXPECT_FALSE(NombreResuelveA("", "127.0.0.1"));
  EXPECT_FALSE(NombreResuelveA("no-existe.invalid", "127.0.0.1"));
  EXPECT_FALSE(NombreResuelveA("localhost", "no es una ip"));
}

class Admision : public ConEntorno {};

// A configured host is placed second on a route of listener 3, so the admission is seen to look
// past the first host and past listener 0.
TEST_F(Admision, WhoMayAskToCallOut) {
  struct Caso {
    const char* nombre;
    std::vector<const char*> permitidas;
    const char* hostConfigurado;  // a route host text of listener 3, or null
    const char* ip;
    const char* rechazo;  // the refusal line, null when admitted
  } casos[] = {
      {"prefix entry", {"10.1.", "127.0.0."}, nullptr, "127.0.0.2", nullptr},
      {"everyone", {"0.0.0.0"}, nullptr, "127.0.0.2", nullptr},
      {"full address admits no longer one", {"127.0.0.1"}, nullptr, "127.0.0.10",
       "Host no permitido: IP(127.0.0.10) Nombre(127.0.0.10)"},
      {"configured host address", {}, "127.0.0.2", "127.0.0.2", nullptr},
      {"configured host by reverse name", {}, "localhost", "127.0.0.1", nullptr},
      {"name of another address", {}, "localhost", "127.0.0.2", "Host no permitido: IP(127.0.0.2) Nombre(127.0.0.2)"},
      {"nothing", {}, nullptr, "127.0.0.3", "Host no permitido: IP(127.0.0.3) Nombre(127.0.0.3)"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Limpia();
    Permite(c.permitidas);
    if (c.hostConfigurado != nullptr) {
      AnadeRuta(3, 'R', {}, {{"10.0.0.1", 1}, {c.hostConfigurado, 2}});
    }
    ClaveLog clave = Clave("A1234567B", "B7654321C");
    size_t antes = Diario().size();
    // 1 admits, 0 refuses; the configuration is copied after the case's entries and routes are in.
    EXPECT_EQ(ValidaDireccionIPHost(*CopiaConfiguracion(), c.ip, &clave), c.rechazo == nullptr ? 1 : 0);
    auto lineas = Diario();
    if (c.rechazo == nullptr) {
      EXPECT_EQ(lineas.size(), antes);
    } else {
      ASSERT_EQ(lineas.size(), antes + 1);
      EXPECT_EQ(lineas.back().texto, c.rechazo);
      EXPECT_EQ(lineas.back().origen, "A1234567B");
    }
  }
}

// A configured name that the host's address claims but that leads elsewhere is told
// apart from an unknown name.
TEST_F(Admision, AClaimedNameThatLeadsElsewhereIsSaidSo) {
  AnadeRuta(3, 'R', {}, {{"localhost", 2}});
  ClaveLog clave = Clave("A1234567B", "B7654321C");
  // "localhost" resolves to 127.0.0.1, not to the address that claims it.
  EXPECT_EQ(AdmisionHostConNombre(*CopiaConfiguracion(), "127.0.0.2", "localhost", &clave), 0);
  EXPECT_EQ(Textos().back(), "Host no permitido: IP(127.0.0.2) Nombre(localhost) nombre no confirmado");
  EXPECT_EQ(AdmisionHostConNombre(*CopiaConfiguracion(), "127.0.0.2", "otro", &clave), 0);
  EXPECT_EQ(Textos().back(), "Host no permitido: IP(127.0.0.2) Nombre(otro)");
  // The same name claimed by the address it resolves to is admitted.
  EXPECT_EQ(AdmisionHostConNombre(*CopiaConfiguracion(), "127.0.0.1", "localhost", &clave), 1);
}

// ---- A host's destination ----

class Destino : public ConEntorno {
 protected:
  // A host's request for `ip`:`puerto`, named `nombre` (ISO-8859-1, put in EBCDIC).
  static std::vector<uint8_t> Peticion(const uint8_t (&ip)[4], uint16_t puerto, const std::string& nombre,
                                       int largo = -1) {
    // A 112-byte record whose first byte is 0x6F, which is 111, one less than the total as in the
    // reader tests' records; the port goes big-endian at 40, the IPv4 address at 42, the name
    // count at 47 and the name from 48 to the end of the record, at most 64 bytes. largo, when
    // given, overrides the count so bad counts can be built.
    std::vector<uint8_t> r(112, 0);
    r[0] = 0x6F;
    r[1] = 0x0B;
    r[39] = 0xFF;
    EscribeBE16(&r[40], puerto);
    std::copy(ip, ip + 4, r.begin() + 42);
    size_t n = std::min<size_t>(nombre.size(), 64);
    std::copy(nombre.begin(), nombre.begin() + static_cast<long>(n), r.begin() + 48);
    // Only the name's bytes are converted; the zeros after it stay zeros.
    AsciiAEbcdic(&r[48], n);
    r[47] = static_cast<uint8_t>(largo >= 0 ? largo : static_cast<int>(n));
    return r;
  }
};

TEST_F(Destino, AddressOrName) {
  struct Caso {
    const char* nombreCaso;
    std::vector<uint8_t> registro;
    int ok;
    const char* ip;
    uint16_t puerto;
    // For an address 0 entries are expected; for a name that resolves, 1.
    std::size_t todas;  // addresses of a name, for the call to try in turn
  } casos[] = {
      {"address", Peticion({10, 1, 2, 3}, 8080, "IGNORADO"), 1, "10.1.2.3", 8080, 0},
      {"name", Peticion({0, 0, 0, 0}, 7777, "LOCALHOST"), 1, "127.0.0.1", 7777, 1},
      // a first octet of 0 means no address, whatever follows
      {"0.1.2.3 is a name", Peticion({0, 1, 2, 3}, 65535, "LOCALHOST"), 1, "127.0.0.1", 65535, 1},
      {"unknown name", Peticion({0, 0, 0, 0}, 1, "NO-EXISTE.INVALID"), 0, "", 1, 0},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombreCaso);
    char ip[kLargoIp];
    // Filled with 'x' so the test sees ip written on every path, as an empty string on failure.
    std::memset(ip, 'x', sizeof ip);
    uint16_t puerto = 0;
    // Left over from an earlier destination: never carried into this one.
    std::vector<sockaddr_in> todas(3);
    EXPECT_EQ(DameIPPuertoDestino(c.registro.data(), ip, &puerto, &todas), c.ok);
    EXPECT_STREQ(ip, c.ip);
    EXPECT_EQ(puerto, c.puerto);
    ASSERT_EQ(todas.size(), c.todas);
    if (!todas.empty()) {
      char primera[kLargoIp];
      EXPECT_STREQ(inet_ntop(AF_INET, &todas[0].sin_addr, primera, sizeof primera), c.ip);
      EXPECT_EQ(ntohs(todas[0].sin_port), c.puerto);
    }
  }
  // Of the four cases only the unknown name writes a line.
  ASSERT_EQ(Textos().size(), 1u);
  EXPECT_EQ(Textos()[0].rfind("[DameIPPuertoDestino]getaddrinfo(NO-EXISTE.INVALID) error: ", 0), 0u) << Textos()[0];
  EXPECT_EQ(Diario()[0].origen, "") << "written without a key";
}

TEST_F(Destino, NameFieldIsNeverReadPastItsEnd) {
  uint8_t sinIp[4] = {0, 0, 0, 0};
  // 63 name bytes and no terminator at all: the name ends with the field.
  auto lleno = Peticion(sinIp, 80, std::string(63, 'A'));
  // The last byte of the field is made non-zero so that no terminator ends the name inside it; the
  // journalled name is exactly the 63 counted bytes.
  lleno[111] = 0xC1;
  char ip[kLargoIp];
  uint16_t puerto;
  EXPECT_EQ(DameIPPuertoDestino(lleno.data(), ip, &puerto), 0);
  EXPECT_EQ(Textos().back().rfind("[DameIPPuertoDestino]getaddrinfo(" + std::string(63, 'A') + ") error: ", 0), 0u);
  // A count beyond the field is refused before anything is read.
  auto largo = Peticion(sinIp, 80, "LOCALHOST", 64);
  EXPECT_EQ(DameIPPuertoDestino(largo.data(), ip, &puerto), 0);
  EXPECT_EQ(Textos().back(), "[DameIPPuertoDestino]Longitud de nombre incorrecta(64)");
  auto maximo = Peticion(sinIp, 80, "LOCALHOST", 255);
  EXPECT_EQ(DameIPPuertoDestino(maximo.data(), ip, &puerto), 0);
  EXPECT_EQ(Textos().back(), "[DameIPPuertoDestino]Longitud de nombre incorrecta(255)");
}

}  // namespace
