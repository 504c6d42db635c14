// A call on a real event loop, in-process: the partner and the host are the test's
// own loopback sockets.  What each side is told when the other ends or fails, bytes in
// flight at the end, a receiver that never reads, both directions at once, the journal
// lines of a loop's round, and the trace line.
#include "gateway/motor/llamada.h"

#ifndef _WIN32
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "common/ficheros/ficheros.h"
#include "common/sockets/red.h"
#include "common/sockets/sinespera.h"
#include "common/sockets/sockets.h"
#include "gateway/ajustes.h"
#include "gateway/configuracion.h"
#include "gateway/escuchas.h"
#include "gateway/estado.h"
#include "gateway/motor/anotaciones.h"
#include "gateway/motor/bucle.h"
#include "gateway/motor/resolutor.h"
#include "journal/notum.h"
#include "tests/support/bucle_en_hilo.h"
#include "tests/support/diario.h"
#include "tests/support/dir_trabajo.h"
#include "tests/support/pasarela.h"
#include "tests/support/red.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using prueba::Plazo;

using e2e::Liberacion;
using e2e::Resetea;

const std::string kDatosUsuario = [] {
  const unsigned char du[20] = {0x13, 0xA4, 'B', 0x07, 0x12, 0x34, 0x56, 'X', 'A', 0x01,
                                0x23, 0x45, 0x67, 'B', 'A', 'P', 'P', 'L', 'I', '1'};
  return std::string(reinterpret_cast<const char*>(du), sizeof du);
}();

// n bytes whose values depend on their offset: order and loss show in a comparison.
std::string Patron(std::size_t n, int semilla) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + semilla + i / 4093) & 0xFF);
  return s;
}

// A call of an outside partner on a loop of its own: the test holds the partner's
// socket and accepts the host's.
class MotorTest : public prueba::EnDirTemporal, public ::testing::WithParamInterface<TipoSondeo> {
 protected:
  void SetUp() override {
    prueba::EnDirTemporal::SetUp();
    AjustesMotor a = Ajustes();
    a.vaciado = 1s;
    FijaAjustes(a);
    g_bCheckDns = false;
    g_bHostActivo = false;
    escuchaHost_ = Socket(prueba::Escucha(&puertoHost_));
    escuchaSocio_ = Socket(prueba::Escucha(&puertoSocio_));
    Escribe("mvlproxy.cfg", "[127.0.0.1:9000]\nip morvale = 127.0.0.1:" + std::to_string(puertoHost_) + "\n[]\n");
    BorrarEntornoProxy(&g_EntornoProxy);
    ASSERT_EQ(LeerEntornoProxy(&g_EntornoProxy, nullptr, nullptr), 0);
    cfg_ = CopiaConfiguracion();
    bucle_.emplace(GetParam());
  }

  void TearDown() override {
    // The loop stops before its calls' working folder goes.
    bucle_.reset();
    BorrarEntornoProxy(&g_EntornoProxy);
    prueba::EnDirTemporal::TearDown();
  }

  // A partner connects and sends its record; the gateway's end of it becomes a call.
  // The host's connection, once it has its 112-byte record, goes to `host_`.
  // `bufferSocio`, when not 0, bounds what the partner's side can hold: its receive
  // buffer, fixed before it connects (so the window it offers stays that small), the
  // gateway's send buffer towards it, and the host's own send buffer.
  // `conRegistro`: bytes the partner sends in the same write as its record.
  void Llama(int bufferSocio = 0, const std::string& conRegistro = "") {
    socio_ = Socket(prueba::Conecta(puertoSocio_, {.bufRecepcion = bufferSocio}));
    ASSERT_TRUE(socio_.valido());
    int aceptado = prueba::Acepta(escuchaSocio_.fd());
    ASSERT_GE(aceptado, 0);
    if (bufferSocio > 0) sockets::PonOpcion(aceptado, SOL_SOCKET, SO_SNDBUF, bufferSocio);
    ASSERT_TRUE(prueba::EnviaTodo(socio_.fd(), kDatosUsuario + conRegistro));
    // As the accept side does: a place in the set-up phase, then handed over.
    auto e = std::make_shared<LlamadaEntrante>(LlamadaEntrante{aceptado, "127.0.0.1", 0, 0, false, cfg_, {}});
    ASSERT_EQ(e->ficha.Toma(htonl(INADDR_LOOPBACK), 1000, 0), FichaApertura::Resultado::kTomada);
    Trabajador& t = bucle_->trabajador();
    t.bucle.Encola([&t, e] { EmpiezaLlamada(t, std::move(*e)); });
    host_ = Socket(prueba::Acepta(escuchaHost_.fd()));
    ASSERT_TRUE(host_.valido());
    if (bufferSocio > 0) sockets::PonOpcion(host_.fd(), SOL_SOCKET, SO_SNDBUF, bufferSocio);
    ASSERT_EQ(prueba::RecibeN(host_.fd(), 112).size(), 112u);
    ASSERT_TRUE(EsperaDiario(" T:"));
  }

  std::string Diario() const { return Lee("log.txt"); }
  bool EsperaDiario(const std::string& texto, Plazo plazo = 10s) const {
    return prueba::EsperaHasta([&] { return Diario().find(texto) != std::string::npos; }, plazo);
  }
  // The call is over: its closing trace line is in.
  bool EsperaFin() const { return EsperaDiario("Des 127.0.0.1:"); }

  std::optional<prueba::BucleEnHilo> bucle_;
  Socket escuchaHost_, escuchaSocio_;
  uint16_t puertoHost_ = 0, puertoSocio_ = 0;
  PConfiguracion cfg_;
  Socket socio_, host_;
};

TEST_P(MotorTest, TheEndOfEachSideIsToldAsItsDirectionRequires) {
  struct Caso {
    const char* motivo;
    bool cierraSocio;     // the partner's side ends (else the host's)
    bool reset;           // with an error instead of a close
    std::string aviso;    // what the other side gets before its connection closes
    const char* diario;
  };
  const Caso casos[] = {
      {"outside closes", true, false, Liberacion(5), "Recibido close de fuera. Se envia liberacion al host"},
      {"outside fails", true, true, Liberacion(6), "Recibido error de fuera: ("},
      {"host closes", false, false, "", "Recibido close del host"},
      {"host fails", false, true, "", "Enviar Paquete. Recibido error del host: ("},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.motivo);
    const std::size_t antes = Diario().size();
    Llama();
    Socket& fin = c.cierraSocio ? socio_ : host_;
    Socket& otro = c.cierraSocio ? host_ : socio_;
    if (c.reset) {
      Resetea(fin);
    } else {
      fin.cierra();
    }
    EXPECT_EQ(prueba::RecibeHastaCierre(otro.fd(), 10s), c.aviso);
    ASSERT_TRUE(prueba::EsperaHasta([&] { return Diario().find("Des 127.0.0.1:", antes) != std::string::npos; }))
        << Diario();
    EXPECT_NE(Diario().find(c.diario, antes), std::string::npos) << Diario();
    EXPECT_EQ(LeeCuenta(g_nConexiones), 0);
    EXPECT_EQ(LeeCuenta(g_nAccept), 0);
  }
}

// The partner sends a burst and closes at once: every byte reaches the host, then
// the release record; the journal has the close and the release before the end.
TEST_P(MotorTest, BytesInFlightArriveBeforeTheReleaseRecord) {
  Llama();
  const std::string rafaga = Patron(3 << 20, 7);
  std::thread socio([&] {
    prueba::EnviaTodo(socio_.fd(), rafaga);
    socio_.cierra();
  });
  EXPECT_TRUE(prueba::RecibeHastaCierre(host_.fd(), 20s) == rafaga + Liberacion(5));
  socio.join();
  ASSERT_TRUE(EsperaFin());
  const std::string d = Diario();
  const auto cierre = d.find("Recibido close de fuera. Se envia liberacion al host");
  const auto liberacion = d.find("Liberacion(diag:5, err:1000, ret:25).La conexion se ha cerrado.");
  const auto des = d.find("Des 127.0.0.1:");
  ASSERT_NE(cierre, std::string::npos) << d;
  EXPECT_LT(cierre, liberacion);
  EXPECT_LT(liberacion, des);
}

// What a partner sends with its record (the first bytes of its exchange, often in
// the same packet) reaches the host right after the record and only once the call's
// Con line is written, however much of it came: what one read of the record took,
// and what it left in the socket, in order; a partner that also closes at once has
// its close told after them.
TEST_P(MotorTest, BytesSentWithTheRecordFollowItOnceTheCallRelays) {
  struct Caso {
    const char* motivo;
    std::size_t largo;
    bool cierra;
  };
  const Caso casos[] = {
      {"a few bytes", 24, false},
      {"more than one read of the record takes", 60000, false},
      {"a few bytes and the close", 24, true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.motivo);
    const std::size_t antes = Diario().size();
    const std::string datos = Patron(c.largo, 11);
    // In the socket before the call reads its record; the close right after.
    Llama(0, datos);
    if (c.cierra) sockets::CierraEnvio(socio_.fd());
    const std::string primeros = prueba::RecibeN(host_.fd(), 1);
    EXPECT_NE(Diario().find("Con 127.0.0.1:", antes), std::string::npos) << "relayed before the Con line";
    const std::string resto = c.cierra ? prueba::RecibeHastaCierre(host_.fd(), 10s)
                                       : prueba::RecibeN(host_.fd(), c.largo - 1);
    EXPECT_TRUE(primeros + resto == datos + (c.cierra ? Liberacion(5) : "")) << (primeros + resto).size();
    socio_.cierra();
    ASSERT_TRUE(prueba::EsperaHasta([&] { return Diario().find("Des 127.0.0.1:", antes) != std::string::npos; }));
  }
}

// A call's lines go out with those of the other calls of its loop's round, yet the call
// acts only once they are written: what a peer sees is always in the journal by then,
// read at once, with no wait.
TEST_P(MotorTest, WhatAPeerSeesIsAlreadyInTheJournal) {
  Llama();
  ASSERT_TRUE(prueba::EnviaTodo(socio_.fd(), "ping"));
  ASSERT_EQ(prueba::RecibeN(host_.fd(), 4), "ping");
  EXPECT_THAT(Diario(), HasSubstr("Con 127.0.0.1:")) << "bytes relayed before the call's Con line";
  socio_.cierra();
  ASSERT_EQ(prueba::RecibeN(host_.fd(), 12), Liberacion(5));
  EXPECT_THAT(Diario(), HasSubstr("Liberacion(diag:5, err:1000, ret:25)")) << "a release record sent before its line";
  ASSERT_TRUE(prueba::CerradoPorPar(host_.fd()));
  EXPECT_THAT(Diario(), HasSubstr("Des 127.0.0.1:")) << "a call closed before its Des line";
}

// The host sends more than the sockets can hold and closes while the partner never
// reads: the call still ends, after the drain time, and says how much was left behind.
TEST_P(MotorTest, AReceiverThatNeverReadsEndsItsCallAfterTheDrainTime) {
#ifdef _WIN32
  GTEST_SKIP() << "the test knows the host's bytes are all in the gateway by the host's unsent queue "
                  "(SIOCOUTQ), which Winsock does not show; the drain is the engine's on both systems";
#else
  // A small window: the partner's side cannot take what the gateway holds for it.
  Llama(4096);
  const std::string mucho = Patron(16 << 20, 3);
  // As much as the gateway and the sockets take, then the host closes.
  std::size_t enviados = 0;
  while (enviados < mucho.size()) {
    pollfd p = sockets::EntradaEspera(host_.fd(), POLLOUT);
    if (sockets::Espera(&p, 1, 300) <= 0) break;
    const ssize_t n = sockets::EnviaSinEspera(host_.fd(), mucho.data() + enviados, mucho.size() - enviados).valor;
    if (n <= 0) break;
    enviados += static_cast<std::size_t>(n);
  }
  ASSERT_LT(enviados, mucho.size()) << "the partner's side took everything: nothing is left to drain";
  // A close reaches the gateway only behind every byte sent before it: the partner
  // takes a little until the host's own queue is empty, then reads no more.
  std::string llegado;
  ASSERT_TRUE(prueba::EsperaHasta(
      [&] {
        int cola = 0;
        ioctl(host_.fd(), SIOCOUTQ, &cola);
        if (cola == 0) return true;
        char buf[4096];
        const ssize_t n = sockets::RecibeSinEspera(socio_.fd(), buf, sizeof buf).valor;
        if (n > 0) llegado.append(buf, static_cast<std::size_t>(n));
        return false;
      },
      20s));
  host_.cierra();
  ASSERT_TRUE(EsperaFin()) << Diario();
  const std::string d = Diario();
  EXPECT_THAT(d, HasSubstr("Recibido close del host"));
  EXPECT_THAT(d, ::testing::ContainsRegex("Vaciado agotado \\([1-9][0-9]* bytes sin entregar\\)\\. Desconexion"));
  EXPECT_LT(d.find("Recibido close del host"), d.find("Vaciado agotado"));
  // What did reach the partner is the host's stream from its start, in order.
  llegado += prueba::RecibeHastaCierre(socio_.fd(), 10s);
  EXPECT_LT(llegado.size(), enviados);
  EXPECT_TRUE(llegado == mucho.substr(0, llegado.size()));
#endif
}

// The partner takes part of what the host sends and goes away: nothing more can go
// out, and the host is told.
TEST_P(MotorTest, ASendToAPartnerThatWentAwayTellsTheHost) {
  Llama();
  const std::string mucho = Patron(8 << 20, 5);
  std::thread host([&] { prueba::EnviaTodo(host_.fd(), mucho); });
  ASSERT_EQ(prueba::RecibeN(socio_.fd(), 1000).size(), 1000u);
  Resetea(socio_);
  // Whichever the gateway meets first, the failed send or the reset on reading, the
  // host is told with its release record and the call ends.
  ASSERT_TRUE(EsperaFin()) << Diario();
  const std::string d = Diario();
  const bool envio = d.find("Enviar Datos. Recibido error al enviar fuera: (") != std::string::npos;
  const bool lectura = d.find("Recibido error de fuera: (") != std::string::npos;
  EXPECT_TRUE(envio || lectura) << d;
  EXPECT_THAT(d, HasSubstr(envio ? "Liberacion(diag:4," : "Liberacion(diag:6,"));
  shutdown(host_.fd(), SHUT_RDWR);
  host.join();
}

// Both ends send at once, each stopping to read while it cannot write: the call never
// stalls and every byte arrives in order.
TEST_P(MotorTest, BothDirectionsAtOnceMoveEveryByte) {
  Llama();
  const std::string ida = Patron(4 << 20, 1);
  const std::string vuelta = Patron(4 << 20, 2);
  std::string recibidoHost, recibidoSocio;
  std::thread host([&] {
    // One thread that writes its own stream while it reads, as an echoing host does.
    std::size_t enviados = 0;
    char buf[65536];
    while (recibidoHost.size() < ida.size() || enviados < vuelta.size()) {
      pollfd p = sockets::EntradaEspera(host_.fd(), static_cast<short>(POLLIN | (enviados < vuelta.size() ? POLLOUT : 0)));
      if (sockets::Espera(&p, 1, 10000) <= 0) return;
      if (p.revents & (POLLIN | POLLHUP)) {
        const ssize_t n = sockets::Recibe(host_.fd(), buf, sizeof buf).valor;
        if (n <= 0) return;
        recibidoHost.append(buf, static_cast<std::size_t>(n));
      }
      if ((p.revents & POLLOUT) && enviados < vuelta.size()) {
        const ssize_t n = sockets::EnviaSinEspera(host_.fd(), vuelta.data() + enviados,
                                                  std::min<std::size_t>(sizeof buf, vuelta.size() - enviados))
                              .valor;
        if (n > 0) enviados += static_cast<std::size_t>(n);
      }
    }
  });
  std::thread lector([&] { recibidoSocio = prueba::RecibeN(socio_.fd(), vuelta.size(), 60s); });
  prueba::EnviaTodo(socio_.fd(), ida);
  lector.join();
  host.join();
  EXPECT_TRUE(recibidoHost == ida) << recibidoHost.size() << " of " << ida.size();
  EXPECT_TRUE(recibidoSocio == vuelta) << recibidoSocio.size() << " of " << vuelta.size();
  socio_.cierra();
  EXPECT_EQ(prueba::RecibeHastaCierre(host_.fd(), 10s), Liberacion(5));
  ASSERT_TRUE(EsperaFin());
}

// While the partner uploads without pause, the host's small messages still reach it
// at once: the relay serves both directions in every turn.
TEST_P(MotorTest, AnUploadNeverHoldsBackTheOtherDirection) {
  Llama();
  std::atomic<bool> fin{false};
  std::thread subida([&] {
    const std::string trozo = Patron(1 << 16, 9);
    while (!fin) {
      if (sockets::Envia(socio_.fd(), trozo.data(), trozo.size()).valor <= 0) return;
    }
  });
  std::thread sumidero([&] {
    char buf[1 << 16];
    while (sockets::Recibe(host_.fd(), buf, sizeof buf).valor > 0) {
    }
  });
  // Ten messages, each sent only when the previous one arrived: a message held back
  // behind the upload would show as a wait far beyond the bound.
  std::chrono::milliseconds peor{0};
  for (int i = 0; i < 10; ++i) {
    const std::string m = "message " + std::to_string(i);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(prueba::EnviaTodo(host_.fd(), m));
    ASSERT_EQ(prueba::RecibeN(socio_.fd(), m.size(), 10s), m);
    peor = std::max(peor, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
  }
  // Generous: each message takes well under a millisecond when nothing holds it.
  EXPECT_LT(peor.count(), 2000) << "a message waited behind the upload";
  fin = true;
  shutdown(socio_.fd(), SHUT_WR);
  subida.join();
  shutdown(host_.fd(), SHUT_WR);
  sumidero.join();
  ASSERT_TRUE(EsperaFin());
}

INSTANTIATE_TEST_SUITE_P(Sondeos, MotorTest, prueba::kSondeos, prueba::NombreSondeo);

// The lines a loop's calls hand over in one round go out in one write, and each call
// goes on only then, in the order they came; what a call hands over while going on
// waits for the next round's write.
class AnotacionesTest : public prueba::EnDirTemporal, public ::testing::WithParamInterface<TipoSondeo> {};

TEST_P(AnotacionesTest, ARoundsLinesGoOutInOneWriteBeforeAnyCallGoesOn) {
  Bucle b;
  ASSERT_TRUE(b.Crea(GetParam()));
  Anotaciones an(b);
  const ClaveLog clave{"A1234567B", "B7123456X", "APPLI1"};
  const NotumCifras antes = LogCifras();
  std::vector<int> orden;
  std::vector<bool> vioSuGrupo;
  b.Encola([&] {
    for (int i = 0; i < 3; ++i) {
      an.Anota({{true, clave, "linea " + std::to_string(i)}}, [&, i] {
        orden.push_back(i);
        vioSuGrupo.push_back(Lee("log.txt").find("linea 2") != std::string::npos);
        if (i == 0) an.Anota({{false, {}, "linea 3"}}, [&] { orden.push_back(3); b.Para(); });
      });
    }
  });
  ASSERT_EQ(b.Corre(), 0);
  const NotumCifras despues = LogCifras();
  EXPECT_EQ(orden, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(vioSuGrupo, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(despues.lineas - antes.lineas, 4);
  EXPECT_EQ(despues.escrituras - antes.escrituras, 2);
  EXPECT_TRUE(an.Vacia());
  const std::string d = Lee("log.txt");
  EXPECT_THAT(d, HasSubstr("A1234567B B7123456X APPLI1 linea 0\n"));
}

// A round's group that meets another thread writing the journal is left to that
// thread: the loop goes on serving meanwhile, and the group's calls go on, on the
// loop, once their lines are in the file.
TEST_P(AnotacionesTest, AGroupLeftToAnotherWriterLetsTheLoopGoOn) {
  ASSERT_EQ(LogInsertaEntrada(nullptr, "primera"), 0);
  // Another program takes the journal's lock once this one has let it go, and a
  // thread of this one waits for it to write a line: the writer the loop will meet.
  const int fd = mvl::ficheros::AbreLectura("log.txt");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(prueba::EsperaHasta([fd] { return mvl::ficheros::Bloquea(fd, false) == mvl::ficheros::Cerrojo::kTomado; }));
  std::thread escritor([] { EXPECT_EQ(LogInsertaEntrada(nullptr, "escritor"), 0); });
  ASSERT_TRUE(prueba::EsperaHasta([] { return LogCifras().enEspera == 1; }));

  prueba::BucleEnHilo b(GetParam());
  Anotaciones& an = b.trabajador().anotaciones;
  std::atomic<bool> siguio{false};
  bool vioSuLinea = false;
  std::thread::id hiloSigue;
  std::thread::id hiloBucle;
  b.bucle().Encola([&] {
    hiloBucle = std::this_thread::get_id();
    an.Anota({{false, {}, "en vuelo"}}, [&] {
      vioSuLinea = Lee("log.txt").find("en vuelo") != std::string::npos;
      hiloSigue = std::this_thread::get_id();
      siguio = true;
    });
  });
  EXPECT_TRUE(prueba::EsperaHasta([] { return LogCifras().enEspera == 2; })) << "the group was not queued";
  // The loop still serves its queue (with a deadline: a loop that waited for the
  // writer would not).
  auto servida = std::make_shared<std::promise<bool>>();
  auto f = servida->get_future();
  b.bucle().Encola([&an, servida] { servida->set_value(an.Vacia()); });
  const bool atendio = f.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(atendio) << "the loop waited for the other writer";
  if (atendio) {
    EXPECT_FALSE(f.get()) << "the group in flight counts as not written";
  }
  EXPECT_FALSE(siguio);

  mvl::ficheros::Cierra(fd);
  escritor.join();
  ASSERT_TRUE(prueba::EsperaHasta([&] { return siguio.load(); }));
  b.Sincroniza();
  EXPECT_TRUE(vioSuLinea);
  EXPECT_EQ(hiloSigue, hiloBucle);
  std::vector<std::string> textos;
  for (const std::string& l : prueba::Lineas(Lee("log.txt"))) textos.push_back(prueba::Texto(l));
  EXPECT_EQ(textos, (std::vector<std::string>{"primera", "escritor", "en vuelo"}));
}

INSTANTIATE_TEST_SUITE_P(Sondeos, AnotacionesTest, prueba::kSondeos, prueba::NombreSondeo);

// A record the peer reads with what follows it, or a release record the close follows,
// is sent "with more to come": the system may hold it for the next send, so the peer
// gets one packet and one wake-up.  It must never be held beyond an Empuja or the end
// of the sending, and a close that resets a connection whose bytes were not read
// (which throws away what was still held) must not take it back.
TEST(EnvioRetenidoTest, HeldBytesGoWithTheNextSendAnEmpujaOrTheEndOfSending) {
  ASSERT_EQ(TCP_Init(), 0);
  uint16_t puerto = 0;
  Socket escucha(prueba::Escucha(&puerto));
  Socket a(prueba::Conecta(puerto));
  Socket b(prueba::Acepta(escucha.fd()));
  ASSERT_TRUE(a.valido() && b.valido());
  // Bytes the system has not sent yet: held ones.
  auto sinEnviar = [&]() -> long {
#ifdef _WIN32
    return 0;  // Winsock sends them as they come (kRetieneEnvios is false)
#else
    int n = -1;
    EXPECT_EQ(ioctl(a.fd(), SIOCOUTQNSD, &n), 0);
    return n;
#endif
  };
  const long retenidos = sockets::kRetieneEnvios ? 6 : 0;

  ASSERT_EQ(sockets::EnviaConMas(a.fd(), "record", 6).valor, 6);
  EXPECT_EQ(sinEnviar(), retenidos);
  ASSERT_EQ(sockets::EnviaSinEspera(a.fd(), "+bytes", 6).valor, 6);
  EXPECT_EQ(sinEnviar(), 0);
  EXPECT_EQ(prueba::RecibeN(b.fd(), 12), "record+bytes");

  ASSERT_EQ(sockets::EnviaConMas(a.fd(), "alone.", 6).valor, 6);
  EXPECT_EQ(sinEnviar(), retenidos);
  EXPECT_EQ(sockets::Empuja(a.fd()).valor, 0);
  EXPECT_EQ(sinEnviar(), 0);
  EXPECT_EQ(prueba::RecibeN(b.fd(), 6), "alone.");

  // The peer's bytes stay unread: the close resets the connection.
  ASSERT_TRUE(prueba::EnviaTodo(b.fd(), "unread"));
  ASSERT_TRUE(prueba::EsperaHasta([&] { return sockets::PorLeer(a.fd()).valor == 6; }));
  ASSERT_EQ(sockets::EnviaConMas(a.fd(), "end.", 4).valor, 4);
  EXPECT_EQ(sockets::CierraEnvio(a.fd()).valor, 0);
  a.cierra();
  EXPECT_EQ(prueba::RecibeN(b.fd(), 4), "end.");
}

TEST(TrazaTest, TheTraceLineMarksTheHostsEnd) {
  const ClaveLog clave{"A1234567B", "B7123456X", "APPLI1"};
  DatosAccept socio{7, "10.0.0.1", 0};
  DatosAccept host{9, "192.168.1.10", 1};
  EXPECT_EQ(LineaTraza("Con", &socio, &host, 3, &clave),
            "Con 10.0.0.1:7-192.168.1.10:9(H) T:3 (Loc:A1234567B, Rem:B7123456X, Apl:APPLI1)");
  host.esHost = 0;
  socio.esHost = 1;
  EXPECT_EQ(LineaTraza("Des", &socio, &host, 2, &clave),
            "Des 10.0.0.1:7(H)-192.168.1.10:9 T:2 (Loc:A1234567B, Rem:B7123456X, Apl:APPLI1)");
}

}  // namespace
