// The gateway's metrics as a Prometheus server reads them: GET /metrics on the address
// of MVL_METRICS, a text promtool accepts, counters that move by exactly the calls,
// bytes, failures and reloads the test made.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/cabeceraproxy.h"
#include "tests/support/pasarela.h"
#include "tests/support/wine.h"

namespace e2e {
namespace {

// The answer to one GET, as a scraper sees it.
struct Respuesta {
  std::string cabecera;
  std::string cuerpo;
};

std::optional<Respuesta> Pide(uint16_t puerto, const std::string& ruta) {
  Socket s(prueba::Conecta(puerto));
  if (!s.valido()) return std::nullopt;
  if (!prueba::EnviaTodo(s.fd(), "GET " + ruta + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
  const std::string r = prueba::RecibeHastaCierre(s.fd(), kPlazo);
  const std::size_t fin = r.find("\r\n\r\n");
  if (fin == std::string::npos) return std::nullopt;
  return Respuesta{r.substr(0, fin), r.substr(fin + 4)};
}

// The value of the sample `serie` (name and labels as written), or -1 when absent.
long long Valor(const std::string& texto, const std::string& serie) {
  const std::string buscado = "\n" + serie + " ";
  const std::size_t p = ("\n" + texto).find(buscado);
  if (p == std::string::npos) return -1;
  return std::stoll(texto.substr(p + buscado.size() - 1));
}

// The value of a sample written as a decimal number (seconds), or -1 when absent.
double Decimal(const std::string& texto, const std::string& serie) {
  const std::string buscado = "\n" + serie + " ";
  const std::size_t p = ("\n" + texto).find(buscado);
  if (p == std::string::npos) return -1;
  return std::stod(texto.substr(p + buscado.size() - 1));
}

// The cumulative bucket counts of histogram `nombre`, in the page's order (+Inf last).
std::vector<long long> Cubos(const std::string& texto, const std::string& nombre) {
  std::vector<long long> v;
  const std::regex linea("(^|\n)" + nombre + R"(_bucket\{le="[^"]+"\} (\d+))");
  for (auto it = std::sregex_iterator(texto.begin(), texto.end(), linea); it != std::sregex_iterator(); ++it)
    v.push_back(std::stoll((*it)[2]));
  return v;
}

// A histogram as the format wants it: counts never fall from one bound to the next,
// the last bucket (+Inf) is the count.  Its count.
long long CuentaHistograma(const std::string& texto, const std::string& nombre) {
  const std::vector<long long> v = Cubos(texto, nombre);
  EXPECT_FALSE(v.empty()) << nombre;
  if (v.empty()) return -1;
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LE(v[i - 1], v[i]) << nombre << " bucket " << i;
  EXPECT_EQ(v.back(), Valor(texto, nombre + "_count")) << nombre;
  EXPECT_GE(Decimal(texto, nombre + "_sum"), 0) << nombre;
  return v.back();
}

class E2eMetricasTest : public ::testing::Test {
 protected:
  void Arranca(const std::string& cfg, Pasarela::Ajustes aj = {}) {
    aj.entorno["MVL_METRICS"] = "127.0.0.1:0";  // the port is the system's choice
    ASSERT_TRUE(gw_.Arranca(cfg, aj));
    ASSERT_TRUE(gw_.EsperaDiario("METRICAS [127.0.0.1:"));
    std::smatch m;
    const std::string diario = gw_.Diario();
    ASSERT_TRUE(std::regex_search(diario, m, std::regex(R"(METRICAS \[127\.0\.0\.1:(\d+)\])")));
    puerto_ = static_cast<uint16_t>(std::stoi(m[1]));
  }

  std::string Metricas() {
    const std::optional<Respuesta> r = Pide(puerto_, "/metrics");
    EXPECT_TRUE(r.has_value());
    if (!r) return "";
    EXPECT_NE(r->cabecera.find(" 200 "), std::string::npos) << r->cabecera;
    EXPECT_NE(r->cabecera.find("text/plain; version=0.0.4"), std::string::npos) << r->cabecera;
    return r->cuerpo;
  }

  // One call from a partner to `host`: `ida` bytes in, `vuelta` bytes back, then the
  // partner closes and the host gets its release record.
  void Llama(Oyente& host, std::size_t ida, std::size_t vuelta) {
    Socket socio = gw_.Conecta();
    ASSERT_TRUE(socio.valido());
    ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), DatosUsuario("A1234567B", "B7123456X", "APPLI1")));
    Socket h = host.Acepta();
    ASSERT_TRUE(h.valido());
    ASSERT_EQ(prueba::RecibeN(h.fd(), 112, kPlazo).size(), 112u);
    ASSERT_TRUE(prueba::EnviaTodo(socio.fd(), Rafaga(ida, 1)));
    ASSERT_EQ(prueba::RecibeN(h.fd(), ida, kPlazo).size(), ida);
    ASSERT_TRUE(prueba::EnviaTodo(h.fd(), Rafaga(vuelta, 2)));
    ASSERT_EQ(prueba::RecibeN(socio.fd(), vuelta, kPlazo).size(), vuelta);
    socio.cierra();
    EXPECT_EQ(prueba::RecibeN(h.fd(), 12, kPlazo), Liberacion(5));
  }

  // The label of the gateway's listener on the call counters.
  std::string Escucha() const { return "listener=\"127.0.0.1:" + std::to_string(gw_.puerto()) + "\""; }

  Pasarela gw_;
  uint16_t puerto_ = 0;
};

TEST_F(E2eMetricasTest, TheExpositionPassesPromtool) {
#ifdef _WIN32
  GTEST_SKIP() << "promtool is a Linux program; the page is the same text on both systems";
#endif
  const std::string promtool = prueba::Herramienta({"/usr/bin/promtool", "/usr/local/bin/promtool"});
  if (promtool.empty()) {
    if (prueba::EnCi()) FAIL() << "promtool (Debian package prometheus) is not installed, and CI installs it";
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  }
  Oyente host;
  Oyente muerto;
  muerto.Cierra();  // a host that refuses: a failure sample with labels
  ASSERT_NO_FATAL_FAILURE(Arranca(Seccion(gw_.puerto(), {Local(muerto.puerto()), Local(host.puerto())})));
  ASSERT_NO_FATAL_FAILURE(Llama(host, 10, 10));
  gw_.dir().Escribe("exposicion.txt", Metricas());
  prueba::Proceso::Opciones op;
  op.dir = gw_.dir().ruta();
  op.etiqueta = "promtool";
  op.entrada = gw_.dir() / "exposicion.txt";
  const prueba::Resultado r = prueba::Ejecuta(promtool, {"check", "metrics"}, op, kPlazo);
  EXPECT_EQ(r.estado, 0) << r.salida << r.errores << gw_.dir().Lee("exposicion.txt");
}

TEST_F(E2eMetricasTest, CountersMoveByExactlyWhatTheTestDid) {
  Oyente host;
  Oyente muerto;
  muerto.Cierra();
  const std::string cfg = Seccion(gw_.puerto(), {Local(muerto.puerto()), Local(host.puerto())});
  ASSERT_NO_FATAL_FAILURE(Arranca(cfg));
  const std::string antes = Metricas();
  const std::string fallo =
      "morvale_px_host_connect_failures_total{host=\"127.0.0.1\",port=\"" + std::to_string(muerto.puerto()) + "\"}";
  EXPECT_EQ(Valor(antes, fallo), -1) << antes;

  constexpr int kLlamadas = 3;
  std::size_t ida = 0, vuelta = 0;
  for (int i = 1; i <= kLlamadas; ++i) {
    ASSERT_NO_FATAL_FAILURE(Llama(host, 1000 * i, 300 * i));
    ida += 1000 * i;
    vuelta += 300 * i;
  }
  ASSERT_TRUE(gw_.EsperaDiario("Des ", kLlamadas));
  // One reload the check accepts, one it refuses.
  ASSERT_TRUE(gw_.Recarga());
  ASSERT_TRUE(gw_.EsperaDiario("Se aplican cambios en configuracion."));
  gw_.dir().Escribe("mvlproxy.cfg", "# no comments\n" + cfg);
  ASSERT_TRUE(gw_.Recarga());
  ASSERT_TRUE(prueba::EsperaTexto(gw_.proceso().RutaErrores(), "error de formato en IP escucha.", kPlazo));

  std::string despues;
  // The refusal is counted once the reader has said why; the scrape may come first.
  ASSERT_TRUE(prueba::EsperaHasta([&] {
    despues = Metricas();
    return Valor(despues, "morvale_px_reloads_total{result=\"refused\"}") == 1;
  }, kPlazo)) << despues;
  auto delta = [&](const std::string& serie) { return Valor(despues, serie) - Valor(antes, serie); };
  EXPECT_EQ(delta("morvale_px_calls_accepted_total{" + Escucha() + "}"), kLlamadas);
  EXPECT_EQ(delta("morvale_px_release_records_total{diagnostic=\"5\"}"), kLlamadas);
  EXPECT_EQ(delta("morvale_px_relayed_bytes_total{direction=\"to_host\"}"), static_cast<long long>(ida));
  EXPECT_EQ(delta("morvale_px_relayed_bytes_total{direction=\"to_outside\"}"), static_cast<long long>(vuelta));
  EXPECT_EQ(Valor(despues, fallo), kLlamadas) << despues;
  EXPECT_EQ(delta("morvale_px_reloads_total{result=\"applied\"}"), 1);
  EXPECT_EQ(delta("morvale_px_calls_refused_total{" + Escucha() + ",reason=\"flood\"}"), 0);
  EXPECT_EQ(delta("morvale_px_calls_refused_total{" + Escucha() + ",reason=\"relay_limit\"}"), 0);
  EXPECT_EQ(Valor(despues, "morvale_px_calls_relay"), 0);
  EXPECT_EQ(Valor(despues, "morvale_px_calls_setup"), 0);
  // Each call's set-up and time in relay, once each.
  for (const char* h : {"morvale_px_call_setup_seconds", "morvale_px_call_duration_seconds"}) {
    EXPECT_EQ(CuentaHistograma(despues, h) - CuentaHistograma(antes, h), kLlamadas) << h;
    EXPECT_GT(Decimal(despues, std::string(h) + "_sum"), Decimal(antes, std::string(h) + "_sum")) << h;
  }
  // Every line of the journal was written by this gateway, and counted.
  const std::string diario = gw_.Diario();
  EXPECT_EQ(Valor(despues, "morvale_px_journal_lines_total{result=\"written\"}"), prueba::Cuenta(diario, "\n"));
  EXPECT_EQ(Valor(despues, "morvale_px_journal_lines_total{result=\"failed\"}"), 0);
}

// What a Prometheus user reads of any server: when the process started, its open
// descriptors (two more for every call in relay: the partner's and the host's) and
// their limit (handles on Windows, which has no such limit).  A call still in relay is in the set-up histogram and not yet in the
// duration's.
TEST_F(E2eMetricasTest, TheProcessFiguresFollowTheProcessAndItsCalls) {
  Oyente host;
  const double t0 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_NO_FATAL_FAILURE(Arranca(Seccion(gw_.puerto(), {Local(host.puerto())})));
  const double t1 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string antes = Metricas();
  const double inicio = Decimal(antes, "process_start_time_seconds");
  EXPECT_GE(inicio, t0 - 1) << antes;
  EXPECT_LE(inicio, t1 + 1) << antes;
  if (prueba::BajoWine()) {
    GTEST_SKIP() << "Wine counts no handles of a process (GetProcessHandleCount answers 0), which Windows does";
  }
  const long long abiertos = Valor(antes, "process_open_fds");
  EXPECT_GT(abiertos, 2) << antes;
#ifdef _WIN32
  EXPECT_EQ(Valor(antes, "process_max_fds"), -1) << "Windows sets no limit of handles to show:\n" << antes;
#else
  EXPECT_GE(Valor(antes, "process_max_fds"), abiertos) << antes;
#endif

  constexpr int kEnRelay = 2;
  Socket socios[kEnRelay];
  Socket hosts[kEnRelay];
  for (int i = 0; i < kEnRelay; ++i) {
    socios[i] = gw_.Conecta();
    ASSERT_TRUE(prueba::EnviaTodo(socios[i].fd(), DatosUsuario("A1234567B", "B7123456X", "APPLI1")));
    hosts[i] = host.Acepta();
    ASSERT_TRUE(hosts[i].valido());
    ASSERT_EQ(prueba::RecibeN(hosts[i].fd(), 112, kPlazo).size(), 112u);
  }
  ASSERT_TRUE(gw_.EsperaDiario("Con ", kEnRelay));
  const std::string durante = Metricas();
  EXPECT_EQ(Valor(durante, "morvale_px_calls_relay"), kEnRelay) << durante;
  EXPECT_EQ(Valor(durante, "process_open_fds") - abiertos, 2 * kEnRelay) << durante;
  EXPECT_EQ(CuentaHistograma(durante, "morvale_px_call_setup_seconds"), kEnRelay);
  EXPECT_EQ(CuentaHistograma(durante, "morvale_px_call_duration_seconds"), 0);
  EXPECT_EQ(Decimal(durante, "process_start_time_seconds"), inicio);
}

TEST_F(E2eMetricasTest, RefusalsByTheRelayLimitAreCountedAndOtherPathsAreNotFound) {
  Oyente host;
  Pasarela::Ajustes aj;
  aj.entorno["MVL_MAX_RELAY"] = "1";
  ASSERT_NO_FATAL_FAILURE(Arranca(Seccion(gw_.puerto(), {Local(host.puerto())}), aj));

  // Two calls in relay; the third caller is over the limit ("more than 1").
  Socket socios[2];
  Socket hosts[2];
  for (int i = 0; i < 2; ++i) {
    socios[i] = gw_.Conecta();
    ASSERT_TRUE(prueba::EnviaTodo(socios[i].fd(), DatosUsuario("A1234567B", "B7123456X", "APPLI1")));
    hosts[i] = host.Acepta();
    ASSERT_TRUE(hosts[i].valido());
    ASSERT_EQ(prueba::RecibeN(hosts[i].fd(), 112, kPlazo).size(), 112u);
  }
  ASSERT_TRUE(prueba::EsperaHasta([&] { return Valor(Metricas(), "morvale_px_calls_relay") == 2; }, kPlazo));
  Socket tercero = gw_.Conecta();
  EXPECT_EQ(prueba::RecibeN(tercero.fd(), 12, kPlazo), Liberacion(11));
  const std::string t = Metricas();
  EXPECT_EQ(Valor(t, "morvale_px_calls_refused_total{" + Escucha() + ",reason=\"relay_limit\"}"), 1) << t;
  EXPECT_EQ(Valor(t, "morvale_px_release_records_total{diagnostic=\"11\"}"), 1) << t;

  const std::optional<Respuesta> otra = Pide(puerto_, "/");
  ASSERT_TRUE(otra.has_value());
  EXPECT_NE(otra->cabecera.find(" 404 "), std::string::npos) << otra->cabecera;
}

// Connections from a trusted balancer, counted by how their PROXY header went, and
// one from elsewhere that sent a header; the calls behind the balancer count as
// calls of its listener.
TEST_F(E2eMetricasTest, ProxyHeadersAreCountedByHowTheyWent) {
  Oyente host;
  Pasarela::Ajustes a;
  a.entorno["MVL_PROXY_FROM"] = "127.0.0.1";
  ASSERT_NO_FATAL_FAILURE(Arranca(Seccion(gw_.puerto(), {Local(host.puerto())}), a));
  const std::string antes = Metricas();
  const std::string datos = DatosUsuario("A1234567B", "B7123456X", "APPLI1");
  auto envia = [&](const std::string& origen, const std::string& bytes) {
    Socket s = ConectaDesde(origen, gw_.puerto());
    EXPECT_TRUE(prueba::EnviaTodo(s.fd(), bytes));
    return s;
  };
  for (int i = 0; i < 2; ++i) {
    Socket socio = envia("127.0.0.1", CabeceraProxyV2("10.1.1." + std::to_string(i + 1), "127.0.0.1", 1, 2) + datos);
    Socket h = host.Acepta();
    ASSERT_TRUE(h.valido());
    ASSERT_EQ(prueba::RecibeN(h.fd(), 112, kPlazo).size(), 112u);
  }
  for (const std::string& bytes : {CabeceraProxyV2Local(), std::string("PROXY TCP4 x\r\n"), std::string()}) {
    Socket s = envia("127.0.0.1", bytes);
    if (bytes.empty()) shutdown(s.fd(), SHUT_WR);
    EXPECT_TRUE(prueba::CerradoPorPar(s.fd(), kPlazo));
  }
  Socket intruso = envia("127.0.0.2", CabeceraProxyV1("10.1.1.9", "127.0.0.1", 1, 2));
  EXPECT_TRUE(prueba::CerradoPorPar(intruso.fd(), kPlazo));

  const std::string t = Metricas();
  auto delta = [&](const std::string& serie) { return Valor(t, serie) - Valor(antes, serie); };
  auto resultado = [](const char* r) { return std::string("morvale_px_proxy_connections_total{result=\"") + r + "\"}"; };
  EXPECT_EQ(delta(resultado("source")), 2) << t;
  EXPECT_EQ(delta(resultado("local")), 1);
  EXPECT_EQ(delta(resultado("malformed")), 1);
  EXPECT_EQ(delta(resultado("empty")), 1);
  EXPECT_EQ(delta(resultado("untrusted")), 1);
  EXPECT_EQ(delta(resultado("incomplete")), 0);
  EXPECT_EQ(delta("morvale_px_calls_accepted_total{" + Escucha() + "}"), 6);
}

// Clients that send a request's header a byte at a time hold neither the page nor a
// connection for long: scrapes are answered while two of them dribble, and each is
// closed a few seconds after its first byte however it keeps sending.
TEST_F(E2eMetricasTest, ScrapesAreAnsweredWhileTwoClientsDribbleTheirHeaders) {
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = 1;  // the header deadline at its real three seconds
  ASSERT_NO_FATAL_FAILURE(Arranca(Seccion(gw_.puerto(), {Local(host.puerto())}), a));
  const std::string cabecera = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Lento: " + std::string(1000, 'a');
  Socket lentos[2] = {Socket(prueba::Conecta(puerto_)), Socket(prueba::Conecta(puerto_))};
  std::size_t enviados = 0;
  // A byte on each of them, 100 ms apart: their requests are never whole.
  auto goteo = [&] {
    for (Socket& l : lentos) {
      if (sockets::Envia(l.fd(), &cabecera[enviados], 1).valor != 1) return false;
    }
    ++enviados;
    std::this_thread::sleep_for(100ms);
    return true;
  };
  ASSERT_TRUE(goteo());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(goteo());
    auto scrape = std::async(std::launch::async, [&] { return Pide(puerto_, "/metrics"); });
    while (scrape.wait_for(0ms) != std::future_status::ready) ASSERT_TRUE(goteo());
    const std::optional<Respuesta> r = scrape.get();
    ASSERT_TRUE(r.has_value()) << "scrape " << i;
    EXPECT_NE(r->cabecera.find(" 200 "), std::string::npos) << r->cabecera;
    for (Socket& l : lentos) EXPECT_FALSE(prueba::CerradoPorPar(l.fd(), 0ms)) << "cut before the scrape";
  }
  // Dribbling on, each is closed once its header deadline passes.
  const auto fin = std::chrono::steady_clock::now() + kPlazo;
  while (goteo() && std::chrono::steady_clock::now() < fin) {
  }
  for (Socket& l : lentos) EXPECT_TRUE(prueba::CerradoPorPar(l.fd(), kPlazo));
  EXPECT_LT(enviados, cabecera.size());
}

// No more than sixteen connections are held: the next caller waits in the backlog
// until one of them goes.
TEST_F(E2eMetricasTest, TheConnectionsAreCapped) {
  Oyente host;
  Pasarela::Ajustes a;
  a.escala = 1;  // an idle connection is held its real five seconds
  ASSERT_NO_FATAL_FAILURE(Arranca(Seccion(gw_.puerto(), {Local(host.puerto())}), a));
  std::vector<Socket> callados;
  for (int i = 0; i < 16; ++i) callados.emplace_back(prueba::Conecta(puerto_));
  // A keep-alive request on the first: once it is answered, all sixteen are held.
  ASSERT_TRUE(prueba::EnviaTodo(callados[0].fd(), "GET /metrics HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(prueba::RecibeN(callados[0].fd(), 12, kPlazo).empty());
  Socket scrape(prueba::Conecta(puerto_));
  ASSERT_TRUE(prueba::EnviaTodo(scrape.fd(), "GET /metrics HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(prueba::RecibeN(scrape.fd(), 1, kSilencio).empty()) << "a seventeenth connection was served";
  callados.back().cierra();
  EXPECT_NE(prueba::RecibeHastaCierre(scrape.fd(), kPlazo).find(" 200 "), std::string::npos);
}

}  // namespace
}  // namespace e2e
