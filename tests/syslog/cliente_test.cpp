#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "syslog/syslog_cliente.h"
#include "tests/support/proceso.h"
#include "tests/support/colector.h"

namespace {

const std::string kFecha = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

std::string Pid() { return std::to_string(getpid()); }

std::string EscapaRegex(const std::string& s) {
  static const std::regex especiales(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, especiales, R"(\$&)");
}

// The file line of a datagram: the same text with the date and a blank after the
// priority.
std::regex LineaDeFichero(const std::string& datagrama) {
  return std::regex(EscapaRegex(datagrama.substr(0, 5)) + kFecha + " " + EscapaRegex(datagrama.substr(5)));
}

// The gateway's way of using the client, against a collector of the test's own and
// a file in a temporary directory.
class ClienteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(colector_.Valido());
    SyslogCierra();
    SyslogMascara(255);
    SyslogRuta(fichero_.c_str());
  }
  void TearDown() override {
    SyslogCierra();
    SyslogMascara(255);
    SyslogRuta(nullptr);
  }
  // Opens as the gateway does, towards `servidor`.
  void AbreComoPasarela(const std::string& servidor) {
    SyslogCierra();
    SyslogServidor(servidor.c_str());
    ASSERT_EQ(SyslogAbre("MorvalePX", kSyslogPid | kSyslogCons, kSyslogLocal2), 0);
  }
  std::string Fichero() const { return prueba::LeeTexto(fichero_); }

  prueba::ColectorUdp colector_;
  prueba::DirTemporal dir_;
  std::string fichero_ = dir_ / "syslog.log";
};

// logrotate's `create` before SIGUSR1: the file renamed, the reopen sends the next
// lines to the name's new file; the collector keeps getting every one.
TEST_F(ClienteTest, AReopenSendsTheNextLinesToTheFileThatBearsTheNameNow) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not let another program rename a file the C library holds open (logrotate's way): "
                  "there is no rotation for a reopen to follow";
#endif
  EXPECT_EQ(SyslogReabre(), 0);  // nothing open yet: nothing to do
  AbreComoPasarela(colector_.Direccion());
  ASSERT_EQ(SyslogEnvia(kSyslogNotice, "%s", "antes"), 0);
  const std::string rotado = dir_ / "syslog.log.1";
  std::filesystem::rename(fichero_, rotado);
  EXPECT_EQ(SyslogReabre(), 0);
  ASSERT_EQ(SyslogEnvia(kSyslogNotice, "%s", "despues"), 0);
  EXPECT_NE(prueba::LeeTexto(rotado).find("]: antes\n"), std::string::npos);
  EXPECT_EQ(prueba::LeeTexto(rotado).find("despues"), std::string::npos);
  EXPECT_NE(Fichero().find("]: despues\n"), std::string::npos) << Fichero();
  EXPECT_NE(colector_.Recibe().value_or("").find("antes"), std::string::npos);
  EXPECT_NE(colector_.Recibe().value_or("").find("despues"), std::string::npos);
}

TEST_F(ClienteTest, EventGoesOutAsOneDatagramAndOneFileLine) {
  ASSERT_NE(SyslogServidor(colector_.Direccion().c_str()), nullptr);
  ASSERT_EQ(SyslogAbre("MorvalePX", kSyslogPid | kSyslogCons, kSyslogLocal2), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(SyslogEnvia(kSyslogNotice, "%s", "Nueva conexion 7"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  const std::string esperado = "<149>MorvalePX[" + Pid() + "]: Nueva conexion 7\n";
  EXPECT_EQ(colector_.Recibe(), esperado);
  // The opening writes one empty line, then the message line with the date.
  std::string f = Fichero();
  EXPECT_TRUE(std::regex_match(f, std::regex("\n" + EscapaRegex("<149>") + kFecha + " " +
                                             EscapaRegex("MorvalePX[" + Pid() + "]: Nueva conexion 7\n"))))
      << f;
}

TEST_F(ClienteTest, LineFormsTable) {
  struct Caso {
    const char* nombre;
    int opciones;
    int facilidad;  // handed to SyslogAbre after LOG_LOCAL2
    int prioridad;
    const char* formato;
    int err;
    std::string cuerpo;  // what follows "<prio>" in the datagram
    const char* prefijo;
  };
  const std::string p = "MorvalePX[" + Pid() + "]: ";
  const Caso casos[] = {
      {"notice of the journal", 3, 0, 5, "%s", 0, p + "texto\n", "<149>"},
      {"stop message", 3, 0, 2, "%s", 0, p + "texto\n", "<146>"},
      {"priority below 100 padded", 3, 0, kSyslogUser | 5, "%s", 0, p + "texto\n", "< 13>"},
      {"without LOG_PID", kSyslogCons, 0, 5, "%s", 0, "MorvalePX: texto\n", "<149>"},
      {"text with its own line feed", 3, 0, 5, "%s\n", 0, p + "texto\n", "<149>"},
      {"errno of the caller", 3, 0, 5, "%s: %m", EACCES, p + "texto: Permission denied\n", "<149>"},
      {"facility 0 keeps the default", 3, 0, 5, "%s", 0, p + "texto\n", "<149>"},
      // Bits outside the facility field: not a facility, the default stays.
      {"not a facility", 3, 0x407, 5, "%s", 0, p + "texto\n", "<149>"},
      {"facility replaced", 3, kSyslogUser, 5, "%s", 0, p + "texto\n", "< 13>"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    AbreComoPasarela(colector_.Direccion());
    ASSERT_EQ(SyslogAbre("MorvalePX", c.opciones, c.facilidad), 0);
    errno = c.err;
    ASSERT_EQ(SyslogEnvia(c.prioridad, c.formato, "texto"), 0);
    const std::string esperado = c.prefijo + c.cuerpo;
    auto d = colector_.Recibe();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, esperado);
    std::string f = Fichero();
    std::string ultima = f.substr(f.rfind('\n', f.size() - 2) + 1);
    EXPECT_TRUE(std::regex_match(ultima, LineaDeFichero(esperado))) << ultima;
  }
}

TEST_F(ClienteTest, ZeroAddressSendsNoDatagramButWritesTheFile) {
  const std::string servidores[] = {"0.0.0.0", "0.0.0.0\n", "0.0.0.0:" + std::to_string(colector_.Puerto())};
  for (const std::string& s : servidores) {
    SCOPED_TRACE(s);
    SyslogCierra();
    const char* r = SyslogServidor(s.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), s);
    ASSERT_EQ(SyslogAbre("MorvalePX", kSyslogPid | kSyslogCons, kSyslogLocal2), 0);
    EXPECT_EQ(SyslogEnvia(kSyslogNotice, "%s", "solo fichero"), 0);
    EXPECT_TRUE(std::regex_search(Fichero(), LineaDeFichero("<149>MorvalePX[" + Pid() + "]: solo fichero\n")));
  }
  // Datagrams on loopback arrive in order: the first one must be the marker.
  AbreComoPasarela(colector_.Direccion());
  ASSERT_EQ(SyslogEnvia(kSyslogNotice, "%s", "marca"), 0);
  EXPECT_EQ(colector_.Recibe(), "<149>MorvalePX[" + Pid() + "]: marca\n");
}

TEST_F(ClienteTest, UnresolvableCollectorFailsTheFirstSendAndEchoes) {
  struct Caso {
    const char* servidor;
    const char* fallo;
  };
  const Caso casos[] = {
      {"nonexistent.invalid", "Unknown host `nonexistent.invalid'"},
      {"nonexistent.invalid\r\n", "Unknown host `nonexistent.invalid'"},
      {"", "Unknown host"},
      // A port part that is not a port is not a collector.
      {"127.0.0.1:99999", "Unknown host `127.0.0.1:99999'"},
      {"127.0.0.1:", "Unknown host `127.0.0.1:'"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.servidor);
    SyslogCierra();
    EXPECT_EQ(SyslogServidor(c.servidor), nullptr);
    ASSERT_EQ(SyslogAbre("MorvalePX", kSyslogPid | kSyslogCons, kSyslogLocal2), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(SyslogEnvia(kSyslogNotice, "%s", "primero"), -1);
    std::string eco = testing::internal::GetCapturedStdout();
    EXPECT_EQ(SyslogUltimoFallo(), c.fallo);
    EXPECT_TRUE(std::regex_match(eco, std::regex(kFecha + EscapaRegex(" MorvalePX[" + Pid() + "]: primero\n"))))
        << eco;

    // The failed opening is not repeated: later events go to the file only.
    testing::internal::CaptureStdout();
    EXPECT_EQ(SyslogEnvia(kSyslogNotice, "%s", "segundo"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::string f = Fichero();
    EXPECT_TRUE(std::regex_search(f, LineaDeFichero("<149>MorvalePX[" + Pid() + "]: primero\n")));
    EXPECT_TRUE(std::regex_search(f, LineaDeFichero("<149>MorvalePX[" + Pid() + "]: segundo\n")));
  }
}

TEST_F(ClienteTest, MaskDropsSeveritiesSilently) {
  AbreComoPasarela(colector_.Direccion());
  EXPECT_EQ(SyslogMascara(4), 255);
  EXPECT_EQ(SyslogMascara(0), 4);  // 0 asks without changing
  testing::internal::CaptureStdout();
  for (int sev = 0; sev <= 7; ++sev) EXPECT_EQ(SyslogEnvia(sev, "sev %d", sev), 0) << sev;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  SyslogMascara(7);
  ASSERT_EQ(SyslogEnvia(kSyslogNotice, "%s", "fin"), 0);

  const std::string p = "MorvalePX[" + Pid() + "]: ";
  const std::vector<std::string> esperados = {"<144>" + p + "sev 0\n", "<145>" + p + "sev 1\n",
                                              "<146>" + p + "sev 2\n", "<147>" + p + "sev 3\n",
                                              "<148>" + p + "sev 4\n", "<149>" + p + "fin\n"};
  std::string f = Fichero();
  for (const std::string& e : esperados) {
    EXPECT_EQ(colector_.Recibe(), e);
    EXPECT_TRUE(std::regex_search(f, LineaDeFichero(e))) << e;
  }
  EXPECT_EQ(prueba::Cuenta(f, "sev "), 5);
}

TEST_F(ClienteTest, PerrorEchoesEveryLineWithoutThePriority) {
  SyslogServidor(colector_.Direccion().c_str());
  ASSERT_EQ(SyslogAbre("MorvalePX", kSyslogPid | kSyslogPerror, kSyslogLocal2), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(SyslogEnvia(kSyslogNotice, "%s", "eco"), 0);
  std::string eco = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(eco, std::regex(kFecha + EscapaRegex(" MorvalePX[" + Pid() + "]: eco\n")))) << eco;
  EXPECT_EQ(colector_.Recibe(), "<149>MorvalePX[" + Pid() + "]: eco\n");
}

TEST_F(ClienteTest, OpeningAtOnceTable) {
  struct Caso {
    const char* nombre;
    bool ficheroValido;
    std::string servidor;
    int resultado;
    const char* fallo;  // nullptr: not checked
  };
  const std::string sinDir = dir_ / "no-such-dir/syslog.log";
  const Caso casos[] = {
      {"file and collector", true, colector_.Direccion(), 0, nullptr},
      {"file without UDP", true, "0.0.0.0", 0, nullptr},
      {"neither file nor UDP", false, "0.0.0.0", -1, nullptr},
      // The UDP side decides when there is one.
      {"collector without file", false, colector_.Direccion(), 0, nullptr},
      {"file and an unknown collector", true, "nonexistent.invalid", -1, "Unknown host `nonexistent.invalid'"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    SyslogCierra();
    unlink(fichero_.c_str());
    SyslogRuta(c.ficheroValido ? fichero_.c_str() : sinDir.c_str());
    SyslogServidor(c.servidor.c_str());
    EXPECT_EQ(SyslogAbre("MorvalePX", kSyslogPid | kSyslogNdelay, kSyslogLocal2), c.resultado);
    if (c.fallo != nullptr) {
      EXPECT_EQ(SyslogUltimoFallo(), c.fallo);
    }
    if (c.ficheroValido) {
      EXPECT_EQ(Fichero(), "\n");  // opened at once, before any message
    } else if (c.servidor == "0.0.0.0") {
      EXPECT_EQ(SyslogUltimoFallo(), "No se pudo abrir `" + sinDir + "': No such file or directory");
    } else {
      // Without the file the message still reaches the collector, and that is success.
      EXPECT_EQ(SyslogEnvia(kSyslogNotice, "%s", "sin fichero"), 0);
      EXPECT_EQ(colector_.Recibe(), "<149>MorvalePX[" + Pid() + "]: sin fichero\n");
    }
  }
}

TEST_F(ClienteTest, LazyOpenFromTwoThreadsOpensOnce) {
  SyslogServidor(colector_.Direccion().c_str());
  ASSERT_EQ(SyslogAbre("MorvalePX", kSyslogPid | kSyslogCons, kSyslogLocal2), 0);
  std::barrier salida(2);
  int resultados[2] = {1, 1};
  std::vector<std::thread> hilos;
  for (int i = 0; i < 2; ++i) {
    hilos.emplace_back([&, i] {
      salida.arrive_and_wait();
      resultados[i] = SyslogEnvia(kSyslogNotice, "hilo %d", i);
    });
  }
  for (auto& h : hilos) h.join();
  EXPECT_EQ(resultados[0], 0);
  EXPECT_EQ(resultados[1], 0);

  std::vector<std::string> llegados;
  for (int i = 0; i < 2; ++i) llegados.push_back(colector_.Recibe().value_or("nada"));
  std::sort(llegados.begin(), llegados.end());
  const std::string p = "<149>MorvalePX[" + Pid() + "]: hilo ";
  EXPECT_EQ(llegados, (std::vector<std::string>{p + "0\n", p + "1\n"}));
  // One opening: one empty line, then the two whole lines.
  std::string f = Fichero();
  EXPECT_EQ(prueba::Cuenta(f, "\n"), 3);
  EXPECT_EQ(f.substr(0, 2), "\n<");
  EXPECT_EQ(prueba::Cuenta(f, "\n\n"), 0);
}

TEST_F(ClienteTest, CloseForgetsTheCollectorAndTheNextMessageOpensAgain) {
  AbreComoPasarela(colector_.Direccion());
  ASSERT_EQ(SyslogEnvia(kSyslogNotice, "%s", "antes"), 0);
  ASSERT_EQ(colector_.Recibe(), "<149>MorvalePX[" + Pid() + "]: antes\n");
  EXPECT_EQ(SyslogCierra(), 0);
  // The collector text is gone: the reopened client uses the default collector on
  // the syslog port, which is not ours.
  ASSERT_EQ(SyslogEnvia(kSyslogNotice, "%s", "despues"), 0);
  // Two openings, each with its empty line.
  const std::string p = EscapaRegex("MorvalePX[" + Pid() + "]: ");
  EXPECT_TRUE(std::regex_match(Fichero(), std::regex("\n<149>" + kFecha + " " + p + "antes\n\n<149>" + kFecha +
                                                     " " + p + "despues\n")))
      << Fichero();
  SyslogCierra();
  SyslogServidor(colector_.Direccion().c_str());
  ASSERT_EQ(SyslogEnvia(kSyslogNotice, "%s", "otra vez"), 0);
  EXPECT_EQ(colector_.Recibe(), "<149>MorvalePX[" + Pid() + "]: otra vez\n");
}

// Texts carry what peers sent (a NIF's last byte is not validated; a host's name
// comes from EBCDIC, where 0x25 is a line feed): each message stays one datagram of
// one line and one line of the file, with control bytes written as the journal
// writes them.
TEST_F(ClienteTest, ControlBytesInATextNeverSplitTheLine) {
  struct Caso {
    std::string texto;
    std::string escrito;
  };
  const Caso casos[] = {
      {"Loc:A1234567\n, Rem:B1234567\r", "Loc:A1234567?, Rem:B1234567?"},
      {"getaddrinfo(HOST\nFALSO) error", "getaddrinfo(HOST?FALSO) error"},
      {"\t\x1b[2J\x7f\x01", "??[2J??"},
      {"\xc3\xb1 queda", "\xc3\xb1 queda"},  // bytes above 0x7F are text
      // The message's own last line feed ends the line; a carriage return before it
      // does not.
      {"con salto\n", "con salto"},
      {"con retorno\r\n", "con retorno?"},
      {"dos\n\n", "dos?"},
  };
  const std::string p = "MorvalePX[" + Pid() + "]: ";
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.escrito);
    AbreComoPasarela(colector_.Direccion());
    ASSERT_EQ(SyslogEnvia(kSyslogNotice, "%s", c.texto.c_str()), 0);
    const std::string esperado = "<149>" + p + c.escrito + "\n";
    EXPECT_EQ(colector_.Recibe(), esperado);
    const std::string f = Fichero();
    const std::string ultima = f.substr(f.rfind('\n', f.size() - 2) + 1);
    EXPECT_TRUE(std::regex_match(ultima, LineaDeFichero(esperado))) << ultima;
  }
  // The identity is a text too.
  SyslogCierra();
  SyslogServidor(colector_.Direccion().c_str());
  ASSERT_EQ(SyslogAbre("Morvale\nPX", kSyslogPid | kSyslogCons, kSyslogLocal2), 0);
  ASSERT_EQ(SyslogEnvia(kSyslogNotice, "%s", "texto"), 0);
  EXPECT_EQ(colector_.Recibe(), "<149>Morvale?PX[" + Pid() + "]: texto\n");
}

// The end of a program's syslog copy: after SyslogTermina nothing opens the client
// again (which would go to the default collector), until SyslogAbre.
TEST_F(ClienteTest, AfterTheEndMessagesAreDroppedUntilOpenedAgain) {
  AbreComoPasarela(colector_.Direccion());
  ASSERT_EQ(SyslogEnvia(kSyslogCrit, "%s", "Parada Morvale/PX"), 0);
  ASSERT_EQ(colector_.Recibe(), "<146>MorvalePX[" + Pid() + "]: Parada Morvale/PX\n");
  EXPECT_EQ(SyslogTermina(), 0);
  const std::string antes = Fichero();
  testing::internal::CaptureStdout();
  EXPECT_EQ(SyslogEnvia(kSyslogNotice, "%s", "Fin servicio Morvale/PX"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Nothing was opened: the file (which an opening would reach first) is as it was.
  EXPECT_EQ(Fichero(), antes);

  AbreComoPasarela(colector_.Direccion());
  ASSERT_EQ(SyslogEnvia(kSyslogNotice, "%s", "otra vez"), 0);
  EXPECT_EQ(colector_.Recibe(), "<149>MorvalePX[" + Pid() + "]: otra vez\n");
}

TEST(ClienteFicheroTest, DefaultFileIsBesideTheProgram) {
  // The file of the program that runs: this test binary.
  const std::string ruta = std::string(MVL_BIN_DIR) + "/syslog_test.log";
  unlink(ruta.c_str());
  SyslogCierra();
  SyslogRuta(nullptr);
  SyslogServidor("0.0.0.0");
  ASSERT_EQ(SyslogAbre("MorvalePX", kSyslogPid | kSyslogCons, kSyslogLocal2), 0);
  EXPECT_EQ(SyslogEnvia(kSyslogNotice, "%s", "junto al programa"), 0);
  SyslogCierra();
  std::string f = prueba::LeeTexto(ruta);
  unlink(ruta.c_str());
  EXPECT_TRUE(std::regex_match(f, std::regex("\n" + EscapaRegex("<149>") + kFecha + " " +
                                             EscapaRegex("MorvalePX[" + Pid() + "]: junto al programa\n"))))
      << f;
}

}  // namespace
