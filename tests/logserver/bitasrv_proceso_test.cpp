// The log server and its console as processes on loopback: the queue's port, the
// loop's ends, and the three queries, over a journal written by a running gateway
// and over journals laid out by hand where the gateway cannot write them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "journal/formato.h"
#include "logserver/registros.h"
#include "logserver/tramapar.h"
#include "platform/procesos.h"
#include "tests/support/diario.h"
#include "tests/support/proceso.h"
#include "tests/support/red.h"

using namespace prueba;

namespace {

constexpr Plazo kPlazo = 20s;

// A log server in a working directory of its own (or one it is given).
class Servidor {
 public:
  explicit Servidor(const std::string& dir) : dir_(dir) {}

  // Starts it with PUERTO = `puerto` in "bitasrv.cfg" (0: no file), and waits until
  // its queue exists or it has ended.
  bool Arranca(uint16_t puerto, std::map<std::string, std::string> entorno = {},
               std::vector<std::string> quitar = {"MVL_IPC_KEY_BASE"}) {
    if (puerto != 0) EscribeFichero(dir_ + "/bitasrv.cfg", "PUERTO = " + std::to_string(puerto) + "\n");
    puerto_ = puerto;
    Proceso::Opciones op;
    op.dir = dir_;
    op.entorno = {{"MVL_DBGL", "2"}, {"MVL_SCM_DIR", dir_ + "/scm"}};
    for (auto& [k, v] : entorno) op.entorno[k] = v;
    op.quitar = std::move(quitar);
    op.etiqueta = "bitasrv";
    proceso_ = std::make_unique<Proceso>(Programa("bitasrv"), std::vector<std::string>{}, op);
    return EsperaHasta([this] { return Log().find("[IPC][CreateQueue]") != std::string::npos || !proceso_->Vivo(); },
                       kPlazo) &&
           proceso_->Vivo();
  }

  // Runs the console against this server's port with `args`.
  Resultado Consulta(std::vector<std::string> args, std::map<std::string, std::string> entorno = {}) {
    if (puerto_ != 0) args.insert(args.begin(), {"--puerto", std::to_string(puerto_)});
    Proceso::Opciones op;
    op.dir = dir_;
    op.entorno = std::move(entorno);
    op.etiqueta = "consulta" + std::to_string(++consultas_);
    return Ejecuta(Programa("mvlconsulta"), args, op, kPlazo);
  }

  std::string Log() const { return LeeFichero(dir_ + "/bitasrv.log"); }
  Proceso& proceso() { return *proceso_; }
  uint16_t puerto() const { return puerto_; }

  ~Servidor() {
    if (proceso_ && proceso_->Vivo()) {
      proceso_->Senal(SIGTERM);
      proceso_->Espera(kPlazo);
    }
  }

 private:
  std::string dir_;
  std::unique_ptr<Proceso> proceso_;
  uint16_t puerto_ = 0;
  int consultas_ = 0;
};

// The line the console shows for journal line `l` of record `n`.
std::string Mostrada(long n, const std::string& l) {
  const std::optional<diario::Campos> c = diario::Parte(l);
  if (!c) {
    ADD_FAILURE() << "not a journal line: " << l;
    return {};
  }
  std::string v = std::to_string(n) + ".";
  for (std::string_view campo : {c->fecha, c->hora, c->origen, c->destino, c->aplicacion, c->texto})
    v.append(" ").append(campo);
  return v;
}

// A line of the call B7654321Y -> A1234567Z, APL001.
bool DeLaLlamada(const std::string& l) {
  const std::optional<diario::Campos> c = diario::Parte(l);
  return c && c->origen == "B7654321Y" && c->destino == "A1234567Z" && c->aplicacion == "APL001";
}

std::string Evento(const std::string& texto) {
  return diario::Compone({"20260914", "120000", "B7654321Y", "A1234567Z", "APL001", texto});
}

// --- the queue's port and the loop's ends ---------------------------------------------------

class ServidorTest : public ::testing::Test {
 protected:
  DirTemporal dir_;
  Servidor srv_{dir_.ruta()};
};

TEST_F(ServidorTest, WithoutSettingsTheQueueIsOnPort8120) {
  int prueba = Escucha(nullptr, 8120);
  if (prueba < 0) GTEST_SKIP() << "port 8120 is taken on this machine";
  close(prueba);
  bool arrancado = srv_.Arranca(0);
  if (!arrancado && srv_.proceso().Espera(kPlazo) == 255 && srv_.Log().find("quit(-1)") != std::string::npos) {
    GTEST_SKIP() << "port 8120 was taken meanwhile";
  }
  ASSERT_TRUE(arrancado) << srv_.Log();
  EXPECT_NE(srv_.Log().find("Puerto BITASRV: 8120 (8000:120)\n"), std::string::npos) << srv_.Log();
  EXPECT_NE(srv_.Log().find("[IPC][CreateQueue][8120:0]"), std::string::npos) << srv_.Log();
  // The console finds it by the same rule.
  Resultado s = srv_.Consulta({"--estado", "--tipo", "1"});
  EXPECT_EQ(s.estado, 1) << s.errores;
  EXPECT_EQ(s.salida, "stopped\n");
}

TEST_F(ServidorTest, PuertoLessTheKeyBaseIsTheQueueType) {
  uint16_t p = PuertoLibre();
  ASSERT_GT(p, 1000);
  const std::string base = std::to_string(p - 1000);
  ASSERT_TRUE(srv_.Arranca(p, {{"MVL_IPC_KEY_BASE", base}}, {})) << srv_.Log();
  EXPECT_NE(srv_.Log().find("Puerto BITASRV: " + std::to_string(p) + " (" + base + ":1000)\n"), std::string::npos)
      << srv_.Log();
  EXPECT_NE(srv_.Log().find("[IPC][CreateQueue][" + std::to_string(p) + ":0]"), std::string::npos);
  EXPECT_EQ(srv_.Consulta({"--estado", "--tipo", "1"}).salida, "stopped\n");
}

TEST_F(ServidorTest, PuertoThatIsNoPortLeavesTheDefaultType) {
  uint16_t p = PuertoLibre();
  const std::string base = std::to_string(p - 120);
  dir_.Escribe("bitasrv.cfg", "PUERTO = 80a0\n");
  ASSERT_TRUE(srv_.Arranca(0, {{"MVL_IPC_KEY_BASE", base}}, {})) << srv_.Log();
  EXPECT_NE(srv_.Log().find("PUERTO=80a0]: puerto invalido"), std::string::npos) << srv_.Log();
  EXPECT_NE(srv_.Log().find("Puerto BITASRV: " + std::to_string(p) + " (" + base + ":120)\n"), std::string::npos)
      << srv_.Log();
  // A console that derives the port from the same base reaches it.
  Resultado s = srv_.Consulta({"--estado", "--tipo", "1"}, {{"MVL_IPC_KEY_BASE", base}});
  EXPECT_EQ(s.salida, "stopped\n") << s.errores;
}

TEST_F(ServidorTest, QueueThatCannotBeCreatedEndsWithMinusOne) {
  uint16_t p = 0;
  int ocupado = Escucha(&p);
  ASSERT_GE(ocupado, 0);
  EXPECT_FALSE(srv_.Arranca(p));
  EXPECT_EQ(srv_.proceso().Espera(kPlazo), 255);
  EXPECT_NE(srv_.Log().find("quit(-1)\n"), std::string::npos) << srv_.Log();
  close(ocupado);
}

TEST_F(ServidorTest, SignalsEndWithTheirNumber) {
  struct Caso {
    int sig;
    bool porElBucle;  // stop signals end through the loop, faults at once
  };
  for (const Caso& c : {Caso{SIGTERM, true}, Caso{SIGINT, true}, Caso{SIGABRT, false}, Caso{SIGSEGV, false}}) {
    DirTemporal dir;
    Servidor srv(dir.ruta());
    ASSERT_TRUE(srv.Arranca(PuertoLibre())) << srv.Log();
    srv.proceso().Senal(c.sig);
    EXPECT_EQ(srv.proceso().Espera(kPlazo), c.sig);
    EXPECT_NE(srv.Log().find("quit(" + std::to_string(c.sig) + ")\n"), std::string::npos) << srv.Log();
    EXPECT_EQ(srv.Log().find("IPC: remove MyQueueId") != std::string::npos, c.porElBucle) << c.sig;
  }
}

// A peer speaking the frame itself.
class Par {
 public:
  explicit Par(uint16_t puerto) : fd_(ConectaCuando(puerto)) {
    if (fd_ >= 0) Envia(IPC_ON, "");
  }
  ~Par() {
    if (fd_ >= 0) close(fd_);
  }
  bool Envia(int msgId, const std::string& carga) {
    return bitasrv::par::Envia(fd_, bitasrv::par::CodificaTrama(msgId, 'Z', getpid(), carga.data(), carga.size()));
  }
  std::optional<bitasrv::par::Trama> Recibe(Plazo plazo = kPlazo) {
    bitasrv::par::Trama t;
    if (bitasrv::par::LeeTrama(fd_, t, plazo) != bitasrv::par::Lectura::Hecha) return std::nullopt;
    return t;
  }
  int fd() const { return fd_; }
  static constexpr int IPC_ON = 1;

 private:
  int fd_;
};

TEST_F(ServidorTest, StopMessageEndsWithZeroAndUnknownOnesAreLogged) {
  ASSERT_TRUE(srv_.Arranca(PuertoLibre())) << srv_.Log();
  Par par(srv_.puerto());
  ASSERT_GE(par.fd(), 0);
  ASSERT_TRUE(par.Envia(100, "x"));  // "Load": a message of the table the server does not serve
  ASSERT_TRUE(EsperaTexto(dir_ / "bitasrv.log", "[RcvIpc][SgnId 100]:desconocida\n")) << srv_.Log();
  EXPECT_TRUE(srv_.proceso().Vivo());
  ASSERT_TRUE(par.Envia(bitasrv::kMsgStop, ""));
  EXPECT_EQ(srv_.proceso().Espera(kPlazo), 0);
  std::string log = srv_.Log();
  std::size_t parada = log.find("[RcvIpc][Sgn Stop]\n");
  ASSERT_NE(parada, std::string::npos) << log;
  EXPECT_NE(log.find("quit(0)\n", parada), std::string::npos) << log;
}

TEST_F(ServidorTest, ShortRequestReadsAsZerosAndConfigurationComesWithAmpersands) {
  dir_.Escribe("mvlproxy.cfg", "[127.0.0.1:7777]\nip morvale = 127.0.0.1:7001\n");
  ASSERT_TRUE(srv_.Arranca(PuertoLibre())) << srv_.Log();
  Par par(srv_.puerto());
  // Six bytes: kind 3 and nothing else; the rest of the request reads as zeros.
  ASSERT_TRUE(par.Envia(bitasrv::kMsgLeerLogPasarelas, std::string("\0\0\0\0\0\3", 6)));
  auto t = par.Recibe();
  ASSERT_TRUE(t) << srv_.Log();
  EXPECT_EQ(t->msgId, bitasrv::kMsgLeerLogPasarelas);
  ASSERT_EQ(t->carga.size(), 4096u);
  EXPECT_EQ(t->carga.substr(0, 6), std::string("\0\0\0\0\0\3", 6));
  EXPECT_EQ(t->carga.substr(6, 98), std::string(98, '\0'));
  EXPECT_EQ(t->carga[104], 0);
  EXPECT_EQ(t->carga.substr(163, 9 + 45), "000000045[127.0.0.1:7777]&ip morvale = 127.0.0.1:7001&");

  // The console shows the file's lines again.
  Resultado s = srv_.Consulta({"--cfg"});
  EXPECT_EQ(s.estado, 0) << s.errores;
  EXPECT_EQ(s.salida, "[127.0.0.1:7777]\nip morvale = 127.0.0.1:7001\n");
  EXPECT_EQ(srv_.Consulta({"--cfg", "--tipo", "1"}).estado, 1);
}

TEST_F(ServidorTest, ConsoleWithoutAServerSaysSo) {
  uint16_t p = PuertoLibre();
  Proceso::Opciones op;
  op.dir = dir_.ruta();
  Proceso c(Programa("mvlconsulta"), {"--puerto", std::to_string(p), "--estado"}, op);
  EXPECT_EQ(c.Espera(kPlazo), 3);
  EXPECT_NE(c.Errores().find("cannot connect to 127.0.0.1:" + std::to_string(p)), std::string::npos)
      << c.Errores();
  EXPECT_EQ(c.Salida(), "");
}

TEST_F(ServidorTest, UnknownRequestKindIsNotServed) {
  ASSERT_TRUE(srv_.Arranca(PuertoLibre())) << srv_.Log();
  Resultado s = srv_.Consulta({"--clase", "9", "--crudo"});
  EXPECT_EQ(s.estado, 2);
  EXPECT_NE(s.salida.find("result=0x10\nfirst=.........\n"), std::string::npos) << s.salida;
  EXPECT_NE(srv_.Log().find("Peticion desconocida\n"), std::string::npos);
}

TEST_F(ServidorTest, StateIsStoppedWhenNoGatewayRuns) {
  // The process list is the machine's: another gateway running beside this test
  // makes the answer right but unusable here.
  auto pasarelaEnMarcha = [] {
    for (const procesos::InfoProceso& p : procesos::Lista()) {
      std::string n = procesos::NombreBase(p.ejecutable);
      std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
      if (n == "mvlproxy" || n == "mvlproxyth") return true;
    }
    return false;
  };
  ASSERT_TRUE(srv_.Arranca(PuertoLibre())) << srv_.Log();
  for (int intento = 0; intento < 5; ++intento) {
    if (pasarelaEnMarcha()) continue;
    Resultado s = srv_.Consulta({"--estado"});
    if (pasarelaEnMarcha()) continue;
    EXPECT_EQ(s.estado, 1) << s.errores;
    EXPECT_EQ(s.salida, "stopped\n");
    EXPECT_NE(srv_.Log().find("Consulta Estado: Parado\n"), std::string::npos);
    return;
  }
  GTEST_SKIP() << "a gateway of another test kept running on this machine";
}

// --- peers that would hold the server for everyone ------------------------------------------

std::string Trama(int msgId, int32_t type, const std::string& carga = "", int32_t instancia = getpid()) {
  return bitasrv::par::CodificaTrama(msgId, type, instancia, carga.data(), carga.size());
}

// A journal query with no filter and no limit: the whole journal in one answer.
std::string PeticionDiarioEntero() {
  bitasrv::Peticion p;
  p.clase = bitasrv::kConsultaLog;
  p.sesion = std::string(bitasrv::campo::kAnchoSesion, '0');
  bitasrv::PeticionCruda c = bitasrv::CodificaPeticion(p);
  return std::string(reinterpret_cast<const char*>(c.data()), c.size());
}

// CPU time the process has used so far, user and system, from /proc.
double SegundosCpu(pid_t pid) {
  std::string stat = LeeFichero("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream campos(stat.substr(stat.rfind(')') + 2));
  std::string c;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && campos >> c; ++i) {
    if (i == 14) utime = std::stoull(c);
    if (i == 15) stime = std::stoull(c);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The largest send buffer the kernel grows a TCP connection's to.
std::size_t MaxBufferEnvio() {
  std::istringstream ss(LeeFichero("/proc/sys/net/ipv4/tcp_wmem"));
  std::size_t minimo = 0, defecto = 0, maximo = 0;
  return ss >> minimo >> defecto >> maximo ? maximo : std::size_t{4} << 20;
}

TEST_F(ServidorTest, HalfAFrameHoldsNobodyAndItsPeerIsDroppedAtTheDeadline) {
  // Scaled, the rest of a frame is waited for half a second.
  ASSERT_TRUE(srv_.Arranca(PuertoLibre(), {{"MVL_TIMESCALE", "20"}})) << srv_.Log();
  int medio = Conecta(srv_.puerto());
  ASSERT_GE(medio, 0);
  const std::string trama = Trama(bitasrv::kMsgLeerLogPasarelas, 'Z', PeticionDiarioEntero());
  ASSERT_TRUE(EnviaTodo(medio, trama.substr(0, 10)));
  // The server has taken the length prefix: it now holds half a frame of this peer.
  ASSERT_TRUE(EsperaTexto(dir_ / "bitasrv.log", "]: msg length 124.\n", kPlazo)) << srv_.Log();
  Resultado s = srv_.Consulta({"--estado", "--tipo", "1"});
  EXPECT_EQ(s.salida, "stopped\n") << s.errores << srv_.Log();
  EXPECT_TRUE(EsperaCierre(medio, kPlazo)) << "the rest never came: the peer is dropped";
  EXPECT_NE(srv_.proceso().Errores().find("): trama incompleta 6 de 120 bytes"), std::string::npos)
      << srv_.proceso().Errores();
  close(medio);
}

// A journal whose whole answer is larger than all the kernel keeps for one peer: the
// server's send buffer grows to tcp_wmem's maximum at most, and the peers here keep
// their own small.
std::string DiarioMayorQueLosBuffers() {
  const std::string linea = Evento(std::string(1900, 'x'));
  const std::size_t lineas = (MaxBufferEnvio() * 3 / 2) / linea.size() + 1;
  std::string diario;
  diario.reserve(lineas * linea.size());
  for (std::size_t i = 0; i < lineas; ++i) diario += linea;
  return diario;
}

// A peer (of its own instance number) that asks for the whole journal and then reads
// nothing: once the server has filled what the kernel holds for it, its answer waits
// for room.
int PideSinLeer(uint16_t puerto, int32_t instancia = getpid()) {
  int fd = Conecta(puerto, {.bufRecepcion = 4096});
  if (fd < 0) return -1;
  if (!EnviaTodo(fd, Trama(Par::IPC_ON, 'Z', "", instancia) +
                         Trama(bitasrv::kMsgLeerLogPasarelas, 'Z', PeticionDiarioEntero(), instancia))) {
    close(fd);
    return -1;
  }
  // The first bytes of the answer arrive: the server is sending to this peer.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(kPlazo.count())) != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServidorTest, APeerThatNeverReadsIsDroppedAndTheOthersAreServed) {
  dir_.Escribe("log.txt", DiarioMayorQueLosBuffers());
  // Scaled, a message must find room within half a second.
  ASSERT_TRUE(srv_.Arranca(PuertoLibre(), {{"MVL_TIMESCALE", "10"}, {"MVL_DBGL", "1"}})) << srv_.Log();
  int sordo = PideSinLeer(srv_.puerto());
  ASSERT_GE(sordo, 0) << srv_.Log();
  Resultado s = srv_.Consulta({"--estado", "--tipo", "1"});
  EXPECT_EQ(s.salida, "stopped\n") << s.errores << srv_.Log();
  // It loses its answer and its connection, and the server goes on.
  ASSERT_TRUE(EsperaTexto(dir_ / "bitasrv.log", "] no recoge la respuesta en 500 ms: se descarta con su conexion\n",
                          kPlazo))
      << srv_.Log();
  EXPECT_TRUE(EsperaCierre(sordo, kPlazo));
  EXPECT_TRUE(srv_.proceso().Vivo());
  EXPECT_EQ(srv_.Consulta({"--estado", "--tipo", "1"}).salida, "stopped\n") << srv_.Log();
  close(sordo);
}

TEST_F(ServidorTest, FourPeersThatDoNotReadHoldNobodyWhileTheyWait) {
  dir_.Escribe("log.txt", DiarioMayorQueLosBuffers());
  // Unscaled: a peer whose answer finds no room is dropped after five seconds.
  ASSERT_TRUE(srv_.Arranca(PuertoLibre(), {{"MVL_DBGL", "1"}})) << srv_.Log();
  std::vector<int> lentos;
  for (int i = 0; i < 4; ++i) {
    lentos.push_back(PideSinLeer(srv_.puerto(), getpid() + 1000 * (i + 1)));
    ASSERT_GE(lentos.back(), 0) << srv_.Log();
  }
  // Served while the four wait: none of them has been dropped for it.
  Resultado s = srv_.Consulta({"--estado", "--tipo", "1"});
  EXPECT_EQ(s.salida, "stopped\n") << s.errores << srv_.Log();
  EXPECT_EQ(srv_.Log().find("no recoge la respuesta"), std::string::npos) << srv_.Log();
  for (int fd : lentos) {
    // Still connected (a dropped peer is reset), its answer waiting.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents & (POLLERR | POLLHUP), 0) << "dropped before the others were served";
    close(fd);
  }
}

TEST_F(ServidorTest, ALongJournalScanTakesTurnsWithTheOthers) {
  // Half a million lines, with their index, that a filter matching nothing reads to
  // the end: far longer than a state query takes, in any build.
  const std::string linea = Evento("una linea entre muchas");
  std::string diario;
  std::string indice;
  constexpr std::size_t kLineas = 500000;
  diario.reserve(kLineas * linea.size());
  for (std::size_t i = 0; i < kLineas; ++i) {
    diario::AnadeRegistro(indice, static_cast<off_t>(diario.size()));
    diario += linea;
  }
  dir_.Escribe("log.txt", diario);
  dir_.Escribe("logindex.txt", indice);
  diario.clear();
  indice.clear();
  ASSERT_TRUE(srv_.Arranca(PuertoLibre())) << srv_.Log();

  Par largo(srv_.puerto());
  ASSERT_GE(largo.fd(), 0);
  bitasrv::Peticion p;
  p.clase = bitasrv::kConsultaLog;
  p.sesion = "*" + std::string(bitasrv::campo::kAnchoSesion - 1, '0');
  bitasrv::PeticionCruda c = bitasrv::CodificaPeticion(p);
  ASSERT_TRUE(largo.Envia(bitasrv::kMsgLeerLogPasarelas, std::string(c.begin(), c.end())));
  ASSERT_TRUE(EsperaTexto(dir_ / "bitasrv.log", "\tSesion:*", kPlazo)) << srv_.Log();
  // Asked after the scan began, answered before it ends.
  Resultado s = srv_.Consulta({"--estado", "--tipo", "1"});
  EXPECT_EQ(s.salida, "stopped\n") << s.errores;
  pollfd pf{largo.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 0), 0) << "the scan had already ended";
  // Sanitizer builds read far slower.
  auto t = largo.Recibe(3 * kPlazo);
  ASSERT_TRUE(t) << srv_.Log();
  EXPECT_EQ(static_cast<uint8_t>(t->carga[bitasrv::cabecera::kResultado]), bitasrv::kResultadoFallo);
}

TEST_F(ServidorTest, APeerAnnouncedAsAServerThatLeavesEndsNothing) {
  ASSERT_TRUE(srv_.Arranca(PuertoLibre())) << srv_.Log();
  int fd = Conecta(srv_.puerto());
  ASSERT_GE(fd, 0);
  // ON with instance 0: the queue registers it as the server of its type.
  ASSERT_TRUE(EnviaTodo(fd, bitasrv::par::CodificaTrama(Par::IPC_ON, 'Z', 0, nullptr, 0)));
  ASSERT_TRUE(EsperaTexto(dir_ / "bitasrv.log", "[IPC][ON][QId ", kPlazo)) << srv_.Log();
  close(fd);
  ASSERT_TRUE(EsperaTexto(dir_ / "bitasrv.log", "IPC: received close/error[", kPlazo)) << srv_.Log();
  Resultado s = srv_.Consulta({"--estado", "--tipo", "1"});
  EXPECT_EQ(s.salida, "stopped\n") << s.errores << srv_.Log();
  EXPECT_TRUE(srv_.proceso().Vivo());
}

TEST_F(ServidorTest, AFloodOfOnFramesCostsLittle) {
  ASSERT_TRUE(srv_.Arranca(PuertoLibre(), {{"MVL_DBGL", "1"}})) << srv_.Log();
  int fd = Conecta(srv_.puerto());
  ASSERT_GE(fd, 0);
  std::string rafaga;
  for (int i = 0; i < 2000; ++i) rafaga += Trama(Par::IPC_ON, 'Z');
  ASSERT_EQ(rafaga.size(), 40000u);
  bitasrv::Peticion estado;
  estado.clase = bitasrv::kConsultaEstado;
  estado.tipo = 1;
  bitasrv::PeticionCruda c = bitasrv::CodificaPeticion(estado);
  const double antes = SegundosCpu(srv_.proceso().pid());
  ASSERT_TRUE(EnviaTodo(fd, rafaga + Trama(bitasrv::kMsgLeerLogPasarelas, 'Z', std::string(c.begin(), c.end()))));
  // The answer comes after every ON frame before it was handled.
  bitasrv::par::Trama t;
  ASSERT_EQ(bitasrv::par::LeeTrama(fd, t, kPlazo), bitasrv::par::Lectura::Hecha) << srv_.Log();
  const double cpu = SegundosCpu(srv_.proceso().pid()) - antes;
  RecordProperty("cpu_ms_2000_on", static_cast<int>(cpu * 1000));
  std::printf("[ cpu      ] 2000 ON frames and one query: %.3f s of the server's CPU\n", cpu);
  // Far above what the work takes (tens of milliseconds), far below what a registry
  // walked again at every step costs.
  EXPECT_LT(cpu, 2.0);
  close(fd);
}

TEST_F(ServidorTest, AStopFromASenderTheQueueRefusesEndsNothing) {
  ASSERT_TRUE(srv_.Arranca(PuertoLibre())) << srv_.Log();
  for (int32_t tipo : {0, static_cast<int32_t>('A')}) {
    SCOPED_TRACE(tipo);
    int fd = Conecta(srv_.puerto());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(EnviaTodo(fd, Trama(bitasrv::kMsgStop, tipo)));
    EXPECT_TRUE(EsperaCierre(fd, kPlazo)) << "a refused sender loses its connection";
    close(fd);
    Resultado s = srv_.Consulta({"--estado", "--tipo", "1"});
    EXPECT_EQ(s.salida, "stopped\n") << s.errores << srv_.Log();
    EXPECT_TRUE(srv_.proceso().Vivo());
  }
  EXPECT_EQ(Cuenta(srv_.Log(), "]: cliente invalido\n"), 2) << srv_.Log();
  EXPECT_EQ(srv_.Log().find("[RcvIpc][Sgn Stop]"), std::string::npos) << srv_.Log();
}

// --- journals laid out by hand --------------------------------------------------------------

TEST_F(ServidorTest, LineOfFortyTwoCharactersIsNeverSelected) {
  std::string corta = Evento("").substr(0, diario::kCabecera - 1) + "\n";
  dir_.Escribe("log.txt", corta + Evento("uno") + corta);
  ASSERT_TRUE(srv_.Arranca(PuertoLibre())) << srv_.Log();
  Resultado s = srv_.Consulta({});
  EXPECT_EQ(s.salida, "2. 20260914 120000 B7654321Y A1234567Z APL001 uno\n") << s.errores;
  EXPECT_EQ(srv_.Consulta({"--atras", "--ultimo", "2"}).estado, 1) << "only the short line lies before it";
}

TEST_F(ServidorTest, AnswerOfFiveThousandBytesGoesInThreeMessages) {
  // Five entries of 1000 bytes: 9 + 38 + " N. " + 949 characters of text.
  std::string diario;
  for (int i = 0; i < 5; ++i) diario += Evento(std::string(949, static_cast<char>('a' + i)));
  dir_.Escribe("log.txt", diario);
  ASSERT_TRUE(srv_.Arranca(PuertoLibre())) << srv_.Log();
  Resultado s = srv_.Consulta({"--crudo"});
  EXPECT_EQ(s.estado, 0) << s.errores;
  EXPECT_NE(s.salida.find("result=0x02\n"), std::string::npos) << s.salida;
  EXPECT_NE(s.salida.find("messages=3\nmessage[1]=163+3933\nmessage[2]=1067\nmessage[3]=0\ndata=5000\n"),
            std::string::npos)
      << s.salida;
  EXPECT_NE(s.salida.find("5. 20260914 120000 B7654321Y A1234567Z APL001 " + std::string(949, 'e') + "\n"),
            std::string::npos);
  std::string log = srv_.Log();
  EXPECT_NE(log.find("[RESP 0x82][SendMsg][3933 bytes de 5000]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[RESP 0x82][SendMsg][1067 bytes de 5000]\n"), std::string::npos) << log;
}

// --- a journal written by the gateway itself -------------------------------------------------

// One gateway in a working directory, three calls made through it by a partner and a
// host played here, and a log server in the same directory: shared by the tests
// below, which only read the journal.
class PasarelaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new DirTemporal;
    uint16_t escucha = PuertoLibre(), host = 0;
    int escuchaHost = Escucha(&host);
    dir_->Escribe("mvlproxy.cfg", "[127.0.0.1:" + std::to_string(escucha) + "]\nip morvale = 127.0.0.1:" +
                                      std::to_string(host) + "\n[]\n");
    Proceso::Opciones op;
    op.dir = dir_->ruta();
    op.entorno = {{"MVL_DBGL", "1"}, {"CHECK_DNS", "0"}, {"TCHECK_CFG", "0"}};
    op.quitar = {"HOST_ACT"};
    op.etiqueta = "mvlproxy";
    pasarela_ = new Proceso(Programa("mvlproxy"), {}, op);
    const unsigned char du[20] = {0x13, 0xA4, 'A', 0x01, 0x23, 0x45, 0x67, 'Z', 'B', 0x07,
                                  0x65, 0x43, 0x21, 'Y', 'A', 'P', 'L', '0', '0', '1'};
    for (int i = 0; i < kLlamadas; ++i) {
      int socio = ConectaCuando(escucha);
      EnviaTodo(socio, std::string(reinterpret_cast<const char*>(du), sizeof du));
      int h = Acepta(escuchaHost);
      RecibeN(h, 112);
      close(socio);
      RecibeN(h, 12);  // the release record
      close(h);
    }
    close(escuchaHost);
    listo_ = EsperaHasta([] { return Cuenta(dir_->Lee("log.txt"), " Des ") == kLlamadas; }, kPlazo);
    servidor_ = new Servidor(dir_->ruta());
    listo_ = listo_ && servidor_->Arranca(PuertoLibre());
  }

  static void TearDownTestSuite() {
    delete servidor_;
    pasarela_->Senal(SIGTERM);
    pasarela_->Espera(kPlazo);
    delete pasarela_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(listo_) << dir_->Lee("log.txt") << pasarela_->Errores() << servidor_->Log();
    diario_ = Lineas(dir_->Lee("log.txt"));
    ASSERT_GE(diario_.size(), 6u);
  }

  // The console's view of records [desde, hasta] (1-based).
  std::string Vista(long desde, long hasta) const {
    std::string v;
    for (long n = desde; n <= hasta; ++n) v += Mostrada(n, diario_[static_cast<std::size_t>(n - 1)]) + "\n";
    return v;
  }

  static constexpr int kLlamadas = 3;
  static DirTemporal* dir_;
  static Proceso* pasarela_;
  static Servidor* servidor_;
  static bool listo_;
  std::vector<std::string> diario_;
};

DirTemporal* PasarelaTest::dir_ = nullptr;
Proceso* PasarelaTest::pasarela_ = nullptr;
Servidor* PasarelaTest::servidor_ = nullptr;
bool PasarelaTest::listo_ = false;

TEST_F(PasarelaTest, ForwardsAnswersEveryLineNumberedFromOne) {
  Resultado s = servidor_->Consulta({"--crudo"});
  EXPECT_EQ(s.estado, 0) << s.errores;
  const long n = static_cast<long>(diario_.size());
  EXPECT_NE(s.salida.find("first=000000001\nfrom=000000001\n"), std::string::npos) << s.salida;
  char hasta[64];
  snprintf(hasta, sizeof hasta, "to=%09ld\nlines=%09ld\n", n, n);
  EXPECT_NE(s.salida.find(hasta), std::string::npos) << s.salida;
  EXPECT_EQ(s.salida.substr(s.salida.find("1. ")), Vista(1, n));
}

TEST_F(PasarelaTest, MaxLineasPagesOnWithUltimoRegistro) {
  Resultado s = servidor_->Consulta({"--max-lineas", "2", "--crudo"});
  EXPECT_NE(s.salida.find("to=000000002\n"), std::string::npos) << s.salida;
  EXPECT_EQ(s.salida.substr(s.salida.find("1. ")), Vista(1, 2));
  s = servidor_->Consulta({"--max-lineas", "2", "--ultimo", "2"});
  EXPECT_EQ(s.salida, Vista(3, 4)) << s.errores;
  // The console pages by itself: three pages of two lines.
  s = servidor_->Consulta({"--max-lineas", "2", "--paginas", "3"});
  EXPECT_EQ(s.salida, Vista(1, 6)) << s.errores;
  s = servidor_->Consulta({"--max-lineas", "4", "--paginas", "0"});
  EXPECT_EQ(s.salida, Vista(1, static_cast<long>(diario_.size()))) << s.errores;
}

TEST_F(PasarelaTest, BackwardsFromTheNewestLineAnswersInAscendingOrder) {
  const long n = static_cast<long>(diario_.size());
  Resultado s = servidor_->Consulta({"--atras", "--max-lineas", "3"});
  EXPECT_EQ(s.estado, 0) << s.errores;
  EXPECT_EQ(s.salida, Vista(n - 2, n));
  // Page by page towards the start: each page ascending, the pages going back.
  s = servidor_->Consulta({"--atras", "--max-lineas", "3", "--paginas", "2"});
  EXPECT_EQ(s.salida, Vista(n - 2, n) + Vista(n - 5, n - 3)) << s.errores;
}

TEST_F(PasarelaTest, SesionSelectsTheCallsLinesOrNone) {
  Resultado s = servidor_->Consulta({"--sesion", "*"});
  EXPECT_EQ(s.estado, 1);
  EXPECT_EQ(s.salida, "");
  s = servidor_->Consulta({"--origen", "B7654321Y", "--destino", "A1234567Z", "--aplicacion", "APL001"});
  EXPECT_EQ(s.estado, 0) << s.errores;
  std::string esperada;
  for (std::size_t i = 0; i < diario_.size(); ++i) {
    if (DeLaLlamada(diario_[i])) esperada += Mostrada(static_cast<long>(i + 1), diario_[i]) + "\n";
  }
  EXPECT_EQ(Cuenta(esperada, " Liberacion(diag:5"), kLlamadas);
  EXPECT_EQ(s.salida, esperada);
}

TEST_F(PasarelaTest, MissingIndexIsRebuiltAsTheJournalWroteIt) {
  const std::string indice = dir_->Lee("logindex.txt");
  ASSERT_EQ(indice.size(), 18 * diario_.size());
  ASSERT_EQ(unlink((*dir_ / "logindex.txt").c_str()), 0);
  Resultado s = servidor_->Consulta({});
  EXPECT_EQ(s.salida, Vista(1, static_cast<long>(diario_.size()))) << s.errores;
  EXPECT_EQ(dir_->Lee("logindex.txt"), indice);
  EXPECT_NE(servidor_->Log().find("Reindexando ...\n"), std::string::npos);
  EXPECT_NE(servidor_->Log().find(" Fichero de indice construido correctamente.\n"), std::string::npos);
}

TEST_F(PasarelaTest, StateIsRunningWhileTheConsoleGatewayRuns) {
  Resultado s = servidor_->Consulta({"--estado"});
  EXPECT_EQ(s.estado, 0) << s.errores;
  EXPECT_EQ(s.salida, "running\n");
  // Another gateway than this one is not looked for.
  s = servidor_->Consulta({"--estado", "--tipo", "1"});
  EXPECT_EQ(s.estado, 1);
  EXPECT_EQ(s.salida, "stopped\n");
}

}  // namespace
