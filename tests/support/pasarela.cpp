/*
 * Starts mvlproxy as a child process in a temporary folder of its own, and builds the records and
 * configuration sections the tests send it. A Pasarela owns the folder, the port and the Proceso.
 * Arranca writes the configuration files, starts the program and waits for its LISTEN line in
 * log.txt. The helpers then talk to it over loopback, and the destructor stops it. The flag
 * detenida_ is set by Senal and EsperaFin, and it lets the destructor tell a stop the test asked
 * for from an early end.
 */
#include "tests/support/pasarela.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include "common/senales/senales.h"
#include "common/sockets/red.h"
#include "tools/registros/registros.h"

namespace e2e {

std::string Liberacion(int codigo) {
  // Only the fourth byte varies: `codigo` cut to its low eight bits; the other eleven bytes are
  // the same in every release record.
  const unsigned char r[12] = {0x0B, 0x13, 0xFE, static_cast<unsigned char>(codigo), 0x00, 0x00, 0x03, 0xE8,
                               0x00, 0x00, 0x00, 0x19};
  return std::string(reinterpret_cast<const char*>(r), sizeof r);
}

std::string DatosUsuario(const std::string& llamante, const std::string& llamado, const std::string& aplicacion) {
  ::DatosUsuario d{};
  // EXPECT_EQ is non-fatal, so when building fails the test goes on with whatever `d` then holds.
  const std::string error = registros::ConstruyeDatosUsuario(llamante, llamado, aplicacion, &d);
  EXPECT_EQ(error, "");
  return std::string(reinterpret_cast<const char*>(&d), sizeof d);
}

std::string Peticion(const std::string& datosUsuario, const std::string& destino, uint16_t puerto) {
  ::DatosUsuario d{};
  // A shorter `datosUsuario` leaves the rest of `d` zeroed and a longer one is cut to sizeof d, so
  // any string is accepted.
  std::memcpy(&d, datosUsuario.data(), std::min(sizeof d, datosUsuario.size()));
  DatosEncapsulados p{};
  const std::string error = registros::ConstruyePeticion(d, destino, puerto, &p);
  EXPECT_EQ(error, "");
  return std::string(reinterpret_cast<const char*>(&p), sizeof p);
}

std::string Rafaga(std::size_t n, int semilla) {
  std::string s(n, '\0');
  // The i / 251 term moves the pattern by one every 251 bytes, so it does not repeat every 256
  // bytes. For semilla 1: byte 0 is 7, byte 1 is 38, and byte 251 is (7781 + 7 + 1) & 0xFF = 109.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(semilla) * 7 + i / 251) & 0xFF);
  return s;
}

std::string Local(uint16_t puerto) { return "127.0.0.1:" + std::to_string(puerto); }

std::string Seccion(uint16_t escucha, const std::vector<std::string>& hosts, const std::string& opciones) {
  std::string s = "[127.0.0.1:" + std::to_string(escucha) + "]\n" + opciones;
  s += "ip morvale = ";
  for (std::size_t i = 0; i < hosts.size(); ++i) s += (i == 0 ? "" : ", ") + hosts[i];
  return s + "\n[]\n";
}

// puerto_ is declared before s_, so it is initialized first and Escucha's write into it is not
// overwritten afterwards.
Oyente::Oyente(const std::string& direccion) : s_(prueba::Escucha(&puerto_, 0, direccion)) {}

Socket Oyente::Acepta(Plazo plazo) { return Socket(prueba::Acepta(s_.fd(), plazo)); }

bool Oyente::SinPendientes() {
  pollfd p = sockets::EntradaEspera(s_.fd(), POLLIN);
  // A zero timeout only looks at the backlog right now; a poll error also returns false.
  return sockets::Espera(&p, 1, 0) == 0;
}

void Resetea(Socket& s) {
  // Lingering on with a zero timeout makes the close that follows send a reset and drop unsent
  // data.
  sockets::PonLinger(s.fd(), true, 0);
  s.cierra();
}

Socket ConectaDesde(const std::string& origen, uint16_t puerto) {
  return Socket(prueba::Conecta(puerto, {.origen = origen}));
}

Pasarela::Pasarela() : puerto_(prueba::PuertoLibre()) {}

Pasarela::Pasarela(uint16_t puerto) : puerto_(puerto) {}

Pasarela::~Pasarela() {
  // proceso_ is null when Arranca never ran, and then there is nothing to stop.
  if (proceso_ == nullptr) return;
  // A gateway that ended by itself during a test crashed or failed a check.
  if (!detenida_) {
    EXPECT_TRUE(proceso_->Vivo()) << "the gateway ended early:\n" << Errores();
  }
  // The test's own stop.  On Windows the gateway is ended at once: a Ctrl-C (Senal)
  // would have it wait for its calls, which no test looks at from here.
#ifdef _WIN32
  proceso_->Senal(SIGKILL);
#else
  proceso_->Senal(SIGTERM);
#endif
  // The wait is bounded; if the gateway is still running after it, the Proceso destructor kills
  // it.
  proceso_->Espera(kPlazo);
}

::testing::AssertionResult Pasarela::Arranca(const std::string& cfg, const Ajustes& ajustes) {
  dir_.Escribe("mvlproxy.cfg", cfg);
  // Optional files are written only when given, so a test without them sees the gateway's behavior
  // for a missing file.
  if (!ajustes.ipPermitidas.empty()) dir_.Escribe("ipPermitidas.cfg", ajustes.ipPermitidas);
  if (!ajustes.ipNoTraza.empty()) dir_.Escribe("ipnotraza.cfg", ajustes.ipNoTraza);
  prueba::Proceso::Opciones op;
  op.dir = dir_.ruta();
  op.etiqueta = "mvlproxy";
  op.quitar = {"HOST_ACT", "TCHECK_CFG", "MVL_PROXY_FROM"};
  // These defaults are set first, so the loop below lets a test's own entorno replace any of them.
  op.entorno = {{"MVL_DBGL", "2"}, {"CHECK_DNS", "0"}, {"MVL_TIMESCALE", std::to_string(ajustes.escala)}};
  for (const auto& [k, v] : ajustes.entorno) op.entorno[k] = v;
  op.limiteDescriptores = ajustes.limiteDescriptores;
  op.soloLimiteBlando = ajustes.soloLimiteBlando;
  op.sinSigxfsz = ajustes.sinSigxfsz;
  // On Windows its console, where Senal(SIGINT) is a Ctrl-C, as an operator stops it.
  op.consolaPropia = true;
  proceso_ = std::make_unique<prueba::Proceso>(prueba::Programa("mvlproxy"), std::vector<std::string>{}, op);
  const std::string listo = "LISTEN [127.0.0.1:" + std::to_string(puerto_) + "]";
  // The listener line is the readiness signal; without this wait, a Conecta right after Arranca
  // could find nothing listening.
  if (!prueba::EsperaTexto(dir_ / "log.txt", listo, kPlazo)) {
    // A zero deadline only checks once whether the process has already ended, which separates a
    // crash from a slow start.
    const std::optional<int> fin = proceso_->Espera(0ms);
    return ::testing::AssertionFailure() << "the gateway did not open its listener ("
                                         << (fin ? "ended with status " + std::to_string(*fin) : "still running")
                                         << "):\n"
                                         << Errores() << Diario();
  }
  return ::testing::AssertionSuccess();
}

Socket Pasarela::Conecta() const { return Socket(prueba::Conecta(puerto_)); }

bool Pasarela::Senal(int sig) {
  // The flag is set before the signal so the destructor does not report this stop as an early end;
  // Recarga leaves it unset because the gateway must keep running.
  detenida_ = true;
  return proceso_->Senal(sig);
}

bool Pasarela::Recarga() { return proceso_->Senal(mvl::senales::kSenalRecarga); }

std::optional<int> Pasarela::EsperaFin(Plazo plazo) {
  detenida_ = true;
  return proceso_->Espera(plazo);
}

std::string Pasarela::Diario() const { return dir_.Lee("log.txt"); }

// The level log goes to standard error in text mode: read as text, as it was written.
std::string Pasarela::Errores() const { return proceso_ ? prueba::ComoTexto(proceso_->Errores()) : ""; }

::testing::AssertionResult Pasarela::EsperaDiario(const std::string& texto, int veces, Plazo plazo) const {
  // The whole journal is read again at every check, and only non-overlapping occurrences count.
  if (prueba::EsperaHasta([&] { return prueba::Cuenta(Diario(), texto) >= veces; }, plazo))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the journal holds \"" << texto << "\" " << prueba::Cuenta(Diario(), texto)
                                       << " times, not " << veces << ":\n"
                                       << Diario();
}

::testing::AssertionResult Llama(const Pasarela& gw, Oyente& host, Llamada* l, const std::string& datos,
                                 const std::string& origen) {
  // With `origen` set, the connection is bound to that loopback address so the journal records it
  // there.
  l->socio = origen.empty() ? gw.Conecta() : ConectaDesde(origen, gw.puerto());
  if (!l->socio.valido() || !prueba::EnviaTodo(l->socio.fd(), datos))
    return ::testing::AssertionFailure() << "cannot reach the gateway";
  l->host = host.Acepta();
  if (!l->host.valido()) return ::testing::AssertionFailure() << "the host got no call";
  // The call counts as taken only when exactly 112 bytes reach the host within kPlazo.
  if (prueba::RecibeN(l->host.fd(), 112, kPlazo).size() != 112)
    return ::testing::AssertionFailure() << "the host got no whole record";
  return ::testing::AssertionSuccess();
}

}  // namespace e2e
