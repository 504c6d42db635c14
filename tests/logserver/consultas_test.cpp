// The three queries in-process, over journals and configuration files written into
// a temporary directory, and the cut of an answer into messages.
#include <gtest/gtest.h>

#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "common/alarma/alarma.h"
#include "journal/formato.h"
#include "logserver/consultas.h"
#include "platform/procesos.h"
#include "tests/support/proceso.h"

using namespace bitasrv;
using prueba::DirTemporal;

namespace {

// A journal line as the journal library writes it.
std::string Linea(const std::string& fecha, const std::string& hora, const std::string& e1, const std::string& e2,
                  const std::string& app, const std::string& texto) {
  return diario::Compone({fecha, hora, e1, e2, app, texto});
}

std::string Evento(const std::string& texto, const std::string& hora = "120000") {
  return Linea("20260914", hora, "B7654321Y", "A1234567Z", "APL001", texto);
}

// The answer to request `p`, run as the server runs it, over the files of `dir`.
// Every journal answer is worked out both ways the server can make its data, kept
// in memory as its lines are chosen and read again as its messages go out, and the
// two must be the same bytes.
Respuesta Responde(const Peticion& p, const std::string& dir, FuenteEstado fuente = {}) {
  const PeticionCruda c = CodificaPeticion(p);
  Entorno e{std::move(fuente), dir};
  const Respuesta enMemoria = bitasrv::Responde(c.data(), c.size(), e);
  if (p.clase == kConsultaLog) {
    e.memoriaRespuesta = 0;
    const Respuesta releida = bitasrv::Responde(c.data(), c.size(), e);
    EXPECT_EQ(releida.cabecera, enMemoria.cabecera);
    EXPECT_EQ(releida.datos, enMemoria.datos);
  }
  return enMemoria;
}

Peticion PeticionLog() {
  Peticion p;
  p.clase = kConsultaLog;
  p.sesion = std::string(24, '0');
  p.fecha = "00000000";
  p.hora = "000000";
  return p;
}

class ConsultaLogTest : public ::testing::Test {
 protected:
  void Diario(const std::vector<std::string>& lineas) {
    dir_.Escribe(diario::kDiario, std::accumulate(lineas.begin(), lineas.end(), std::string()));
  }

  Respuesta Pide(const Peticion& p) { return Responde(p, dir_.ruta()); }

  static std::vector<long> Registros(const Respuesta& r) {
    std::vector<EntradaLog> e;
    EXPECT_TRUE(LeeEntradas(r.datos, e));
    std::vector<long> n;
    for (const EntradaLog& x : e) n.push_back(x.registro);
    return n;
  }

  static std::vector<std::string> Textos(const Respuesta& r) {
    std::vector<EntradaLog> e;
    EXPECT_TRUE(LeeEntradas(r.datos, e));
    std::vector<std::string> t;
    for (const EntradaLog& x : e) t.push_back(x.texto);
    return t;
  }

  DirTemporal dir_;
};

using Lista = std::vector<long>;

TEST_F(ConsultaLogTest, FirstRequestForwardsAnswersEveryLineFromRecordOne) {
  Diario({Evento("uno"), Evento("dos"), Evento("tres")});
  Respuesta r = Pide(PeticionLog());
  EXPECT_EQ(r.resultado(), kResultadoHecho);
  EXPECT_EQ(Registros(r), (Lista{1, 2, 3}));
  EXPECT_EQ(Textos(r), (std::vector<std::string>{"uno", "dos", "tres"}));
  VistaCabecera v = LeeCabecera(r.cabecera);
  EXPECT_EQ(v.primeraSeleccion, 1);
  EXPECT_EQ(v.desde, 1);
  EXPECT_EQ(v.hasta, 3);
  EXPECT_EQ(v.lineas, 3);
  std::vector<EntradaLog> e;
  ASSERT_TRUE(LeeEntradas(r.datos, e));
  EXPECT_EQ(e[0].campos, "20260914120000B7654321YA1234567ZAPL001");
  // The whole entry: its length, the fields, " N. " and the text.
  EXPECT_EQ(r.datos.substr(0, 9 + 38 + 7), "000000045" + e[0].campos + " 1. uno");
}

TEST_F(ConsultaLogTest, MaxLineasCutsAPageAndUltimoRegistroGoesOn) {
  Diario({Evento("uno"), Evento("dos"), Evento("tres")});
  Peticion p = PeticionLog();
  p.maxLineas = 2;
  Respuesta r = Pide(p);
  EXPECT_EQ(Registros(r), (Lista{1, 2}));
  VistaCabecera v = LeeCabecera(r.cabecera);
  EXPECT_EQ(v.desde, 1);
  EXPECT_EQ(v.hasta, 2);
  EXPECT_EQ(v.primeraSeleccion, 1);

  p.ultimoRegistro = v.hasta;
  r = Pide(p);
  EXPECT_EQ(r.resultado(), kResultadoHecho);
  EXPECT_EQ(Registros(r), (Lista{3}));
  v = LeeCabecera(r.cabecera);
  EXPECT_EQ(v.desde, 3);
  EXPECT_EQ(v.hasta, 3);
  EXPECT_EQ(v.lineas, 1);
  EXPECT_EQ(v.primeraSeleccion, 0) << "only a first request names the first record of the selection";

  p.ultimoRegistro = 3;
  r = Pide(p);
  EXPECT_EQ(r.resultado(), kResultadoFallo);
  EXPECT_TRUE(r.datos.empty());
  EXPECT_EQ(LeeCabecera(r.cabecera).lineas, 0);
  EXPECT_EQ(LeeCabecera(r.cabecera).hasta, 3);
}

TEST_F(ConsultaLogTest, BackwardsStartsAtTheNewestLineAndAnswersInAscendingOrder) {
  Diario({Evento("uno"), Evento("dos"), Evento("tres"), Evento("cuatro")});
  Peticion p = PeticionLog();
  p.sentido = kSentidoAtras;
  Respuesta r = Pide(p);
  EXPECT_EQ(Registros(r), (Lista{1, 2, 3, 4}));

  p.maxLineas = 3;
  r = Pide(p);
  EXPECT_EQ(Registros(r), (Lista{2, 3, 4}));
  VistaCabecera v = LeeCabecera(r.cabecera);
  EXPECT_EQ(v.desde, 2);
  EXPECT_EQ(v.hasta, 4);
  EXPECT_EQ(v.lineas, 3);
  EXPECT_EQ(v.primeraSeleccion, 0);

  // The next page backwards: the records before the lowest one shown.
  p.ultimoRegistro = v.desde;
  r = Pide(p);
  EXPECT_EQ(Registros(r), (Lista{1}));

  p.ultimoRegistro = 1;
  r = Pide(p);
  EXPECT_EQ(r.resultado(), kResultadoFallo);
  v = LeeCabecera(r.cabecera);
  EXPECT_EQ(v.desde, 1);
  EXPECT_EQ(v.hasta, 1);
}

TEST_F(ConsultaLogTest, SesionFiltersByEachOfItsThreeParts) {
  Diario({Evento("a"), Linea("20260914", "120000", "C1111111C", "A1234567Z", "APL002", "b"),
          Linea("20260914", "120000", "", "", "", "sin llamada")});
  struct Caso {
    const char* sesion;
    Lista registros;
  };
  const Caso casos[] = {
      {"000000000000000000000000", {1, 2, 3}},
      {"*00000000000000000000000", {}},  // a leading '*' lets nothing through
      {"000000000*00000000000000", {}},
      {"000000000000000000*00000", {}},
      {"B7654321Y000000000000000", {1}},
      {"000000000A1234567Z000000", {1, 2}},
      {"000000000000000000APL002", {2}},
      {"C1111111CA1234567ZAPL002", {2}},
      {"B7654321YA1234567ZAPL002", {}},
      {"", {}},           // a Sesion of NULs: each part is compared whole and matches no line
      {"B7654321Y", {}},  // the other two parts are NULs
  };
  for (const Caso& c : casos) {
    Peticion p = PeticionLog();
    p.sesion = c.sesion;
    Respuesta r = Pide(p);
    EXPECT_EQ(Registros(r), c.registros) << c.sesion;
    EXPECT_EQ(r.resultado(), c.registros.empty() ? kResultadoFallo : kResultadoHecho) << c.sesion;
  }
}

TEST_F(ConsultaLogTest, LineShorterThanItsHeadIsNeverSelectedNorCounted) {
  std::string cabeza = Evento("");  // 43 characters and the line feed
  ASSERT_EQ(cabeza.size(), 44u);
  std::string corta = cabeza.substr(0, 42) + "\n";
  Diario({corta, Evento("uno"), corta, cabeza});
  Peticion p = PeticionLog();
  Respuesta r = Pide(p);
  EXPECT_EQ(Registros(r), (Lista{2, 4}));
  EXPECT_EQ(Textos(r), (std::vector<std::string>{"uno", ""}));
  p.maxLineas = 2;
  EXPECT_EQ(Registros(Pide(p)), (Lista{2, 4}));
}

TEST_F(ConsultaLogTest, FechaSkipsForwardsAndStopsBackwards) {
  Diario({Linea("20260915", "000000", "", "", "", "uno"), Linea("20260913", "235959", "", "", "", "dos"),
          Linea("20260914", "115959", "", "", "", "tres"), Linea("20260914", "120000", "", "", "", "cuatro"),
          Linea("20260916", "000000", "", "", "", "cinco")});
  struct Caso {
    int sentido;
    const char* fecha;
    const char* hora;
    Lista registros;
  };
  const Caso casos[] = {
      {0, "20260914", "000000", {1, 3, 4, 5}},
      {0, "20260914", "120000", {1, 4, 5}},  // same date, earlier time: skipped
      {0, "20260916", "000000", {5}},
      {kSentidoAtras, "20260914", "120000", {4, 5}},  // line 3 skipped, line 2 ends the scan
      {kSentidoAtras, "20260914", "000000", {3, 4, 5}},
      {kSentidoAtras, "20260913", "000000", {1, 2, 3, 4, 5}},
  };
  for (const Caso& c : casos) {
    Peticion p = PeticionLog();
    p.sentido = c.sentido;
    p.fecha = c.fecha;
    p.hora = c.hora;
    EXPECT_EQ(Registros(Pide(p)), c.registros) << c.sentido << " " << c.fecha << " " << c.hora;
  }
}

TEST_F(ConsultaLogTest, MaxBytesStopsBeforeTheLineThatWouldReachIt) {
  // Lines of 46 characters, entries of 54 bytes; a line goes in while the data so
  // far plus the line plus 9 stays below MaxBytes.
  Diario({Evento("abc"), Evento("def"), Evento("ghi")});
  struct Caso {
    unsigned maxBytes;
    Lista registros;
    long hasta;
  };
  const Caso casos[] = {
      {55, {}, 0},
      {56, {1}, 1},
      {109, {1}, 1},
      {110, {1, 2}, 2},
      {0, {1, 2, 3}, 3},
  };
  for (const Caso& c : casos) {
    Peticion p = PeticionLog();
    p.maxBytes = c.maxBytes;
    Respuesta r = Pide(p);
    EXPECT_EQ(Registros(r), c.registros) << c.maxBytes;
    EXPECT_EQ(LeeCabecera(r.cabecera).hasta, c.hasta) << c.maxBytes;
    if (c.maxBytes != 0) {
      EXPECT_LE(r.datos.size(), c.maxBytes);
    }
  }
}

TEST_F(ConsultaLogTest, MaxBytesHoldsForRecordNumbersOfFourDigits) {
  std::vector<std::string> lineas(1000, Evento("x"));
  Diario(lineas);
  Peticion p = PeticionLog();
  p.ultimoRegistro = 999;  // the next one is record 1000: " 1000. x" makes a 55-byte entry
  p.maxBytes = 54;         // line + 9 = 53 stays below, the entry does not fit
  Respuesta r = Pide(p);
  EXPECT_EQ(r.resultado(), kResultadoFallo);
  EXPECT_TRUE(r.datos.empty());
  p.maxBytes = 55;
  r = Pide(p);
  EXPECT_EQ(Registros(r), (Lista{1000}));
  EXPECT_EQ(r.datos.size(), 55u);
}

TEST_F(ConsultaLogTest, AnswerLongerThanOneMessageIsResultTwo) {
  // Entries of 9 + 38 + " N. " + text: 1000 bytes each with a 949-character text.
  auto lineas = [](int n, std::size_t ultimoTexto) {
    std::vector<std::string> v(n - 1, Evento(std::string(949, 'x')));
    v.push_back(Evento(std::string(ultimoTexto, 'y')));
    return v;
  };
  struct Caso {
    int lineas;
    std::size_t ultimoTexto;
    std::size_t datos;
    uint8_t resultado;
  };
  const Caso casos[] = {
      {5, 949, 5000, kResultadoVarios},
      {4, 882, 3933, kResultadoHecho},  // header and data fill one message exactly
      {4, 883, 3934, kResultadoVarios},
  };
  for (const Caso& c : casos) {
    Diario(lineas(c.lineas, c.ultimoTexto));
    Respuesta r = Pide(PeticionLog());
    EXPECT_EQ(r.datos.size(), c.datos);
    EXPECT_EQ(r.resultado(), c.resultado) << c.datos;
  }
}

TEST_F(ConsultaLogTest, MissingIndexIsRebuiltWithOneRecordPerRead) {
  std::string larga(2500, 'L');
  Diario({"ab\n", larga + "\n", Evento("uno")});
  Respuesta r = Pide(PeticionLog());
  // The long line is read as two pieces, so it takes two records.
  EXPECT_EQ(dir_.Lee(diario::kIndice), "000000000000000000"
                                      "000000000000000003"
                                      "000000000000002002"
                                      "000000000000002504");
  EXPECT_EQ(Registros(r), (Lista{2, 3, 4}));
  EXPECT_EQ(Textos(r)[0], larga.substr(43, 1999 - 43));
}

TEST_F(ConsultaLogTest, IndexIsUsedAsFoundAndABadRecordEndsTheScan) {
  Diario({Evento("uno"), Evento("dos"), Evento("tres")});
  // Lines of 47 bytes.
  auto registro = [](off_t offset) {
    std::string r;
    diario::AnadeRegistro(r, offset);
    return r;
  };
  // A record that is not digits ends the scan where it stands ...
  dir_.Escribe(diario::kIndice, registro(0) + "x" + registro(47).substr(1) + registro(94));
  EXPECT_EQ(Textos(Pide(PeticionLog())), (std::vector<std::string>{"uno"}));
  // ... and so does one past the journal's end.
  dir_.Escribe(diario::kIndice, registro(0) + registro(999999) + registro(94));
  EXPECT_EQ(Textos(Pide(PeticionLog())), (std::vector<std::string>{"uno"}));
}

// Lines written after the index's last record (a gateway killed between its two
// writes leaves them so) are served with the numbers the completed index gives them:
// every answer over an index that fell behind, by any number of records or by half
// a record, is the answer over the index rebuilt whole.
TEST_F(ConsultaLogTest, LinesPastTheIndexAreServedAsTheCompletedIndexNumbersThem) {
  // Two pieces: a line longer than the journal library writes, from another writer.
  const std::string larga = Evento("").substr(0, diario::kCabecera) + std::string(2500, 'L') + "\n";
  const std::string cortada = Evento("sin salto").substr(0, 50);  // a last line cut short
  Diario({Evento("uno"), Evento("dos"), larga, Evento("cuatro"), cortada});
  ASSERT_EQ(ReconstruyeIndice(dir_ / diario::kDiario, dir_ / diario::kIndice), 0);
  const std::string completo = dir_.Lee(diario::kIndice);
  ASSERT_EQ(completo.size(), 6 * diario::kLargoRegistro);

  std::vector<Peticion> peticiones;
  for (int sentido : {0, kSentidoAtras}) {
    for (unsigned maxLineas : {0u, 2u}) {
      for (long ultimo : {0L, 2L, 5L}) {
        Peticion p = PeticionLog();
        p.sentido = sentido;
        p.maxLineas = maxLineas;
        p.ultimoRegistro = ultimo;
        peticiones.push_back(p);
      }
    }
  }
  std::vector<Respuesta> esperadas;
  for (const Peticion& p : peticiones) esperadas.push_back(Pide(p));
  EXPECT_EQ(Registros(esperadas[0]), (Lista{1, 2, 3, 4, 5, 6}));

  for (std::size_t registros = 0; registros < 6; ++registros) {
    for (std::size_t medio : {std::size_t{0}, diario::kLargoRegistro / 2}) {
      dir_.Escribe(diario::kIndice, completo.substr(0, registros * diario::kLargoRegistro + medio));
      for (std::size_t k = 0; k < peticiones.size(); ++k) {
        const Respuesta r = Pide(peticiones[k]);
        EXPECT_EQ(r.cabecera, esperadas[k].cabecera) << registros << " records, request " << k;
        EXPECT_EQ(r.datos, esperadas[k].datos) << registros << " records, request " << k;
      }
    }
  }
}

// A journal far larger than what one read of either file takes, read both ways:
// every line comes back once, whole, under its own number.
TEST_F(ConsultaLogTest, AJournalLargerThanOneReadComesBackWholeBothWays) {
  std::vector<std::string> lineas;
  std::vector<std::string> textos;
  for (int i = 0; i < 3000; ++i) {
    // Lengths from a few bytes to most of a piece, so lines straddle every window edge.
    std::string t = "linea " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 7919 % 1900), 'a' + i % 26);
    textos.push_back(t);
    lineas.push_back(Evento(t));
  }
  Diario(lineas);
  Respuesta r = Pide(PeticionLog());
  EXPECT_EQ(Textos(r), textos);
  EXPECT_EQ(LeeCabecera(r.cabecera).hasta, 3000);
  // Backwards from the newest line, pages of 700 lines.
  Peticion p = PeticionLog();
  p.sentido = kSentidoAtras;
  p.maxLineas = 700;
  for (long hasta = 3000; hasta > 0; hasta -= 700) {
    const long desde = std::max(1L, hasta - 699);
    r = Pide(p);
    const VistaCabecera v = LeeCabecera(r.cabecera);
    ASSERT_EQ(v.desde, desde);
    ASSERT_EQ(v.hasta, hasta);
    EXPECT_EQ(Textos(r), std::vector<std::string>(textos.begin() + desde - 1, textos.begin() + hasta));
    p.ultimoRegistro = desde;
  }
}

TEST_F(ConsultaLogTest, MissingJournalIsAFailure) {
  Respuesta r = Pide(PeticionLog());
  EXPECT_EQ(r.resultado(), kResultadoFallo);
  EXPECT_TRUE(r.datos.empty());
  EXPECT_EQ(r.cabecera[cabecera::kHasta], 0);
}

TEST(ReconstruyeIndice, FailsWhenTheIndexCannotBeCreated) {
  DirTemporal dir;
  dir.Escribe(diario::kDiario, Evento("uno"));
  EXPECT_EQ(ReconstruyeIndice(dir / diario::kDiario, dir / "no/existe/logindex.txt"), -1);
  EXPECT_EQ(ReconstruyeIndice(dir / diario::kDiario, dir / diario::kIndice), 0);
  EXPECT_EQ(dir.Lee(diario::kIndice), std::string(18, '0'));
}

[[maybe_unused]] std::vector<std::string> Ficheros(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// A rebuild cut short (here by a file size limit) must leave no index at all: a
// partial one would pass for a good one and hide the journal's later lines for good.
TEST(ReconstruyeIndice, ARebuildCutShortLeavesNoIndexBehind) {
#ifdef _WIN32
  GTEST_SKIP() << "the rebuild is cut short with a file size limit (RLIMIT_FSIZE), which Windows does not have";
#else
  DirTemporal dir;
  std::string lineas;
  for (int i = 0; i < 20; ++i) lineas += Evento("linea " + std::to_string(i));
  dir.Escribe(diario::kDiario, lineas);
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 100;  // five records and a bit
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(ReconstruyeIndice(dir / diario::kDiario, dir / diario::kIndice) == -1 ? 0 : 1);
  }
  int estado = 0;
  ASSERT_EQ(waitpid(pid, &estado, 0), pid);
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "the rebuild did not fail";
  EXPECT_EQ(Ficheros(dir.ruta()), (std::vector<std::string>{diario::kDiario}));
  // The next query rebuilds it whole, and leaves nothing else beside it.
  EXPECT_EQ(ReconstruyeIndice(dir / diario::kDiario, dir / diario::kIndice), 0);
  EXPECT_EQ(dir.Lee(diario::kIndice).size(), 20u * diario::kLargoRegistro);
  EXPECT_EQ(Ficheros(dir.ruta()), (std::vector<std::string>{diario::kDiario, diario::kIndice}));
#endif
}

// --- the configuration query -----------------------------------------------------------

class ConsultaCfgTest : public ::testing::Test {
 protected:
  Respuesta Pide(int tipo, unsigned maxBytes) {
    Peticion p;
    p.clase = kConsultaCfg;
    p.tipo = tipo;
    p.maxBytes = maxBytes;
    return Responde(p, dir_.ruta());
  }
  DirTemporal dir_;
};

TEST_F(ConsultaCfgTest, TwoLinesComeBackWithAmpersandsAfterTheirCount) {
  dir_.Escribe(kFicheroCfgPasarela, "[127.0.0.1:7777]\r\nip morvale = 127.0.0.1:7001\n");
  Respuesta r = Pide(0, 0);
  EXPECT_EQ(r.resultado(), kResultadoHecho);
  ASSERT_EQ(r.datos.size(), kMaxDatosPrimero);
  EXPECT_EQ(r.datos.substr(0, 9), "000000046");
  EXPECT_EQ(r.datos.substr(9, 46), "[127.0.0.1:7777] &ip morvale = 127.0.0.1:7001&");
  EXPECT_EQ(r.datos.find_first_not_of('\0', 9 + 46), std::string::npos);
  EXPECT_EQ(r.cabecera[cabecera::kDesde], 0) << "no number fields in a configuration answer";
}

TEST_F(ConsultaCfgTest, MaxBytesSizesTheBlock) {
  dir_.Escribe(kFicheroCfgPasarela, std::string(5000, 'c'));
  struct Caso {
    unsigned maxBytes;
    std::size_t tam;  // 0: refused
  };
  const Caso casos[] = {{0, 3933}, {3932, 3932}, {3933, 3933}, {65535, 3933}, {10, 10}, {9, 0}, {1, 0}};
  for (const Caso& c : casos) {
    Respuesta r = Pide(0, c.maxBytes);
    if (c.tam == 0) {
      EXPECT_EQ(r.resultado(), kResultadoFallo) << c.maxBytes;
      EXPECT_TRUE(r.datos.empty());
      continue;
    }
    EXPECT_EQ(r.resultado(), kResultadoHecho) << c.maxBytes;
    ASSERT_EQ(r.datos.size(), c.tam) << c.maxBytes;
    char cuenta[10];
    snprintf(cuenta, sizeof cuenta, "%09zu", c.tam - 9);
    EXPECT_EQ(r.datos.substr(0, 9), cuenta);
  }
}

TEST_F(ConsultaCfgTest, OtherGatewayMissingOrEmptyFileIsAFailure) {
  dir_.Escribe(kFicheroCfgPasarela, "a = 1\n");
  EXPECT_EQ(Pide(1, 0).resultado(), kResultadoFallo);
  dir_.Escribe(kFicheroCfgPasarela, "");
  EXPECT_EQ(Pide(0, 0).resultado(), kResultadoFallo);
  DirTemporal vacio;
  Peticion p;
  p.clase = kConsultaCfg;
  Respuesta r = Responde(p, vacio.ruta());
  EXPECT_EQ(r.resultado(), kResultadoFallo);
  EXPECT_TRUE(r.datos.empty());
}

// --- the state query --------------------------------------------------------------------

TEST(ConsultaEstado, GatewayFoundAsServiceOrAsProcess) {
  using Nombres = std::vector<std::string>;
  struct Caso {
    int tipo;
    Nombres servicios;
    int errorServicios;
    Nombres procesos;
    uint8_t resultado;
  };
  const Caso casos[] = {
      {0, {"alfa", "mvlproxyserv"}, 0, {}, kResultadoHecho},
      {0, {"MVLPROXYSERV"}, 0, {}, kResultadoFallo},  // service names: case matters
      {0, {"mvlproxyservx"}, 0, {"bash"}, kResultadoFallo},
      {0, {}, 0, {"init", "mvlproxyth"}, kResultadoHecho},
      {0, {}, 0, {"MvlProxy"}, kResultadoHecho},  // program names: case does not
      {0, {}, 0, {"mvlproxyserv", "mvlproxy2"}, kResultadoFallo},
      {0, {"mvlproxyserv"}, 2, {}, kResultadoFallo},  // the listing failed
      {0, {"mvlproxyserv"}, 2, {"mvlproxy"}, kResultadoHecho},
      {1, {"mvlproxyserv"}, 0, {"mvlproxy"}, kResultadoFallo},  // another gateway: not looked for
  };
  for (const Caso& c : casos) {
    FuenteEstado f;
    f.serviciosActivos = [&c](Nombres& n) {
      n = c.servicios;
      return c.errorServicios;
    };
    f.procesos = [&c](Nombres& n) {
      // As the system names program files (".exe" on Windows).
      n = c.procesos;
      for (std::string& nombre : n) nombre += procesos::kSufijoEjecutable;
      return 0;
    };
    Peticion p;
    p.clase = kConsultaEstado;
    p.tipo = c.tipo;
    Respuesta r = Responde(p, ".", f);
    EXPECT_EQ(r.resultado(), c.resultado) << ::testing::PrintToString(c.servicios) << " "
                                          << ::testing::PrintToString(c.procesos) << " tipo " << c.tipo;
    EXPECT_TRUE(r.datos.empty());
  }
}

// --- the choice of the query --------------------------------------------------------------

// The level-2 lines written while `f` runs, without their time heads.
std::vector<std::string> LineasNivel2(const std::function<void()>& f) {
  FILE* fp = tmpfile();
  const AlarmaCfg cfg{2, fp};
  AlarmaSet(&cfg);
  f();
  // The tests' level log is off: it goes back to that.
  const AlarmaCfg apagado{0, nullptr};
  AlarmaSet(&apagado);
  std::vector<std::string> lineas;
  rewind(fp);
  char buf[512];
  constexpr std::size_t kCabeza = sizeof "dd/mm/YYYY HH:MM:SS.mmm " - 1;
  while (fgets(buf, sizeof buf, fp) != nullptr) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lineas.push_back(l.size() >= kCabeza ? l.substr(kCabeza) : l);
  }
  fclose(fp);
  return lineas;
}

TEST(TablaConsultas, EachKindIsAnsweredByItsQueryAfterItsLine) {
  const struct {
    int clase;
    const char* anuncio;  // the line before the query, or null
    bool vista;           // the query takes the request up (an empty folder stops the journal query first)
    uint8_t resultado;
  } filas[] = {
      {kConsultaEstado, nullptr, true, kResultadoFallo},  // no gateway in a test's view
      {kConsultaLog, "Consulta Log", false, kResultadoFallo},
      {kConsultaCfg, "Consulta Configuracion", true, kResultadoFallo},
      {0, "Peticion desconocida", false, kResultadoNoServida},
      {4, "Peticion desconocida", false, kResultadoNoServida},
      {255, "Peticion desconocida", false, kResultadoNoServida},
  };
  DirTemporal vacio;
  for (const auto& f : filas) {
    Peticion p;
    p.clase = f.clase;
    Respuesta r;
    const std::vector<std::string> lineas = LineasNivel2([&] { r = Responde(p, vacio.ruta()); });
    EXPECT_EQ(r.resultado(), f.resultado) << f.clase;
    ASSERT_FALSE(lineas.empty()) << f.clase;
    EXPECT_EQ(lineas[0], "LeerLogPasarelas()") << f.clase;
    if (f.anuncio != nullptr) {
      ASSERT_GE(lineas.size(), 2u) << f.clase;
      EXPECT_EQ(lineas[1], f.anuncio) << f.clase;
    }
    const bool vista = std::find(lineas.begin(), lineas.end(), "Peticion:") != lineas.end();
    EXPECT_EQ(vista, f.vista) << f.clase;
  }
}

// --- the answer on the wire ------------------------------------------------------------------

TEST(MensajesRespuesta, HeaderThenPiecesOfAtMost4096ThenAnEmptyEnd) {
  struct Caso {
    std::size_t datos;
    uint8_t resultado;
    std::vector<std::size_t> tamanos;
  };
  const Caso casos[] = {
      {0, kResultadoFallo, {163}},
      {3933, kResultadoHecho, {4096}},
      {3934, kResultadoVarios, {4096, 1, 0}},
      {5000, kResultadoVarios, {4096, 1067, 0}},
      {3933 + 4096, kResultadoVarios, {4096, 4096, 0}},
      {3933 + 4097, kResultadoVarios, {4096, 4096, 1, 0}},
  };
  for (const Caso& c : casos) {
    Respuesta r;
    r.cabecera[0] = 0x5A;
    r.resultado(c.resultado);
    r.datos.resize(c.datos);
    for (std::size_t i = 0; i < c.datos; ++i) r.datos[i] = static_cast<char>('a' + i % 26);
    std::vector<MensajeRespuesta> m = MensajesRespuesta(r);
    std::vector<std::size_t> tamanos;
    std::string juntos;
    for (const MensajeRespuesta& x : m) tamanos.push_back(x.carga.size());
    EXPECT_EQ(tamanos, c.tamanos) << c.datos;
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0].carga.substr(0, kLargoCabecera), std::string(reinterpret_cast<char*>(r.cabecera.data()), 163));
    juntos = m[0].carga.substr(kLargoCabecera);
    for (std::size_t i = 1; i < m.size(); ++i) juntos += m[i].carga;
    EXPECT_EQ(juntos, r.datos) << c.datos;
    EXPECT_EQ(m[0].bytesDatos, std::min<std::size_t>(c.datos, 3933));
  }
}

// A journal answer worked out in turns too short for it: each turn moves it on and
// gives back the server, and the messages are those of the answer made at once.
TEST(Mensajero, AnAnswerMadeInShortTurnsIsTheAnswerMadeAtOnce) {
  DirTemporal dir;
  std::string lineas;
  for (int i = 0; i < 5000; ++i) lineas += Evento("linea " + std::to_string(i) + std::string(i % 300, '.'));
  dir.Escribe(diario::kDiario, lineas);
  for (int sentido : {0, kSentidoAtras}) {
    for (std::size_t memoria : {kMemoriaRespuesta, std::size_t{0}}) {
      Peticion p = PeticionLog();
      p.sentido = sentido;
      const PeticionCruda c = CodificaPeticion(p);
      Entorno e{{}, dir.ruta()};
      e.memoriaRespuesta = memoria;
      std::vector<std::string> deUnaVez;
      AtiendePeticion(c.data(), c.size(), e, [&](const std::string& m) {
        deUnaVez.push_back(m);
        return 0;
      });
      Mensajero m(Contesta(c.data(), c.size(), e));
      std::vector<std::string> aTurnos;
      int turnosAntes = 0;  // before the first message: the lines are chosen
      for (;;) {
        Presupuesto turno(std::chrono::microseconds(0));
        if (!m.Avanza(turno)) {
          turnosAntes += aTurnos.empty();
          continue;
        }
        if (m.Terminado()) break;
        aTurnos.push_back(m.Mensaje().carga);
        m.Tomado();
      }
      EXPECT_GT(turnosAntes, 10) << "the choice of 5000 lines was made in one turn";
      EXPECT_GT(aTurnos.size(), 100u);
      EXPECT_EQ(aTurnos, deUnaVez) << sentido << " " << memoria;
    }
  }
}

class AtiendePeticionTest : public ::testing::Test {
 protected:
  std::vector<std::string> Atiende(const std::string& carga, int fallaEn = -1) {
    std::vector<std::string> enviados;
    AtiendePeticion(carga.data(), carga.size(), Entorno{{}, dir_.ruta()}, [&](const std::string& m) {
      enviados.push_back(m);
      return static_cast<int>(enviados.size()) - 1 == fallaEn ? -4 : 0;
    });
    return enviados;
  }
  DirTemporal dir_;
};

TEST_F(AtiendePeticionTest, UnknownKindAndEmptyPayloadAreNotServed) {
  Peticion p;
  p.clase = 7;
  p.peticion = 3;
  std::string carga(reinterpret_cast<const char*>(CodificaPeticion(p).data()), kLargoPeticion);
  carga += "bytes past the request";
  for (const std::string& c : {carga, std::string()}) {
    std::vector<std::string> m = Atiende(c);
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].size(), kLargoCabecera);
    EXPECT_EQ(static_cast<uint8_t>(m[0][cabecera::kResultado]), kResultadoNoServida);
    EXPECT_EQ(m[0].substr(0, kLargoPeticion), c.empty() ? std::string(kLargoPeticion, '\0') : carga.substr(0, 104));
  }
}

TEST_F(AtiendePeticionTest, MultiMessageAnswerEndsWithAnEmptyMessageUnlessASendFails) {
  std::string lineas;
  for (int i = 0; i < 5; ++i) lineas += Evento(std::string(949, 'x'));
  dir_.Escribe(diario::kDiario, lineas);
  PeticionCruda c = CodificaPeticion(PeticionLog());
  std::string carga(reinterpret_cast<const char*>(c.data()), c.size());
  std::vector<std::string> m = Atiende(carga);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].size(), 4096u);
  EXPECT_EQ(static_cast<uint8_t>(m[0][cabecera::kResultado]), kResultadoVarios);
  EXPECT_EQ(m[1].size(), 1067u);
  EXPECT_TRUE(m[2].empty());
  // A peer that is gone gets nothing more after the failed piece.
  EXPECT_EQ(Atiende(carga, 0).size(), 1u);
}

}  // namespace
