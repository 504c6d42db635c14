#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ficheros/ficheros.h"
#include "common/strutils/strutils.h"
#include "events/registraevento.h"
#include "journal/notum.h"
#include "syslog/syslog_cliente.h"
#include "tests/support/colector.h"
#include "tests/support/diario.h"
#include "tests/support/dir_trabajo.h"
#include "tests/support/proceso.h"

namespace {

using prueba::Lineas;
using prueba::Texto;

ClaveLog Clave(const char* origen, const char* destino, const char* aplicacion) {
  ClaveLog c{};
  CopiaAcotada(c.origen, origen, sizeof c.origen);
  CopiaAcotada(c.destino, destino, sizeof c.destino);
  CopiaAcotada(c.aplicacion, aplicacion, sizeof c.aplicacion);
  return c;
}

// Every record of the index, in order, as a number (-1 for one that is not digits).
std::vector<long long> Registros(const std::string& indice) {
  std::vector<long long> r;
  for (size_t i = 0; i + diario::kLargoRegistro <= indice.size(); i += diario::kLargoRegistro)
    r.push_back(diario::LeeRegistro(std::string_view(indice).substr(i, diario::kLargoRegistro)).value_or(-1));
  return r;
}

std::vector<long long> IniciosDeLinea(const std::string& diario) {
  std::vector<long long> r;
  for (size_t i = 0; i < diario.size(); ++i) {
    if (i == 0 || diario[i - 1] == '\n') r.push_back(static_cast<long long>(i));
  }
  return r;
}

// The index describes the journal exactly: one 18-digit record per line start, in order.
void EsperaParCoherente(const std::string& texto, const std::string& indice) {
  ASSERT_EQ(indice.size() % 18, 0u) << indice;
  EXPECT_TRUE(std::all_of(indice.begin(), indice.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_EQ(Registros(indice), IniciosDeLinea(texto));
  EXPECT_TRUE(texto.empty() || texto.back() == '\n');
}

// Descriptors of this process open on a "log.txt" or "logindex.txt".
#ifndef _WIN32
int DescriptoresDelPar() {
  std::error_code ec;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string nombre = std::filesystem::read_symlink(e.path(), ec).filename().string();
    n += !ec && (nombre == "log.txt" || nombre == "logindex.txt");
  }
  return n;
}
#endif

// True when some handle of some process holds `fichero` open: Linux looks at this
// process's descriptors; Windows asks for the file with no sharing at all, which is
// refused while anyone has it open.
bool AbiertoPorAlguien(const std::string& fichero) {
#ifdef _WIN32
  HANDLE h = CreateFileA(fichero.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
#else
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec))
    if (std::filesystem::read_symlink(e.path(), ec).filename().string() == fichero) return true;
  return false;
#endif
}

const std::regex kLinea(R"(\d{8} \d{6} .{9} .{9} .{6} .*)");

// The journal's file lock, taken as another program takes it (the log server when it
// rebuilds the index): it waits until this process's journal lets the lock go, which
// it does once no line has come for a moment.  Released on destruction.
class CerrojoAjeno {
 public:
  CerrojoAjeno() : fd_(mvl::ficheros::AbreLectura("log.txt")) {
    if (fd_ >= 0 && mvl::ficheros::Bloquea(fd_, true) != mvl::ficheros::Cerrojo::kTomado) Suelta();
  }
  ~CerrojoAjeno() { Suelta(); }
  CerrojoAjeno(const CerrojoAjeno&) = delete;
  CerrojoAjeno& operator=(const CerrojoAjeno&) = delete;
  bool tomado() const { return fd_ >= 0; }
  void Suelta() {
    mvl::ficheros::Cierra(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Runs `cambio` holding the journal's lock, as a program that changes the index must.
void BajoCerrojo(const std::function<void()>& cambio) {
  CerrojoAjeno cerrojo;
  ASSERT_TRUE(cerrojo.tomado());
  cambio();
}

// Each thread's lines ("<prefijo> <h> <i>") come in the order it wrote them.
void EsperaOrdenPorHilo(const std::vector<std::string>& textos, const std::string& prefijo, int hilos, int porHilo) {
  std::vector<int> siguiente(static_cast<size_t>(hilos), 0);
  for (const std::string& t : textos) {
    int h = -1;
    int i = -1;
    if (std::sscanf(t.c_str(), (prefijo + " %d %d").c_str(), &h, &i) != 2 || h < 0 || h >= hilos) continue;
    EXPECT_EQ(i, siguiente[static_cast<size_t>(h)]) << "thread " << h;
    siguiente[static_cast<size_t>(h)] = i + 1;
  }
  for (int h = 0; h < hilos; ++h) EXPECT_EQ(siguiente[static_cast<size_t>(h)], porHilo) << "thread " << h;
}

// Takes a file out of the folder before a case starts afresh.  Wine keeps the name
// of a removed file that a handle holds open (Windows hides it, Linux removes it), so
// there it is moved aside first, which every system shows at once.
void Retira(const std::string& fichero) {
  std::error_code ec;
#ifdef _WIN32
  static int serie = 0;
  const std::string aparte = fichero + ".retirado." + std::to_string(++serie);
  std::filesystem::rename(fichero, aparte, ec);
  std::filesystem::remove(aparte, ec);
#else
  std::filesystem::remove(fichero, ec);
#endif
}

// After removing `fichero`: true when its name still opens, which Wine allows while
// another handle holds the file open (Windows refuses it, Linux has removed it).
bool NombreSigueTrasBorrar(const std::string& fichero) {
  std::ifstream f(fichero);
  return f.is_open();
}

class DiarioTest : public prueba::EnDirTemporal {
 protected:
  void TearDown() override {
    LogTamanoRotacion(0);
    prueba::EnDirTemporal::TearDown();
  }
};

}  // namespace

TEST_F(DiarioTest, LineWithKeyHasTheFieldsAtTheirPositions) {
  ClaveLog c = Clave("A12345678", "B87654321", "APLI01");
  ASSERT_EQ(LogInsertaEntrada(&c, "Liberacion(diag:5, err:0, ret:12)."), 0);
  std::string diario = Lee("log.txt");
  std::regex esperado(R"(\d{8} \d{6} A12345678 B87654321 APLI01 Liberacion\(diag:5, err:0, ret:12\)\.\n)");
  EXPECT_TRUE(std::regex_match(diario, esperado)) << diario;
  for (size_t sep : {8, 15, 25, 35, 42}) EXPECT_EQ(diario[sep], ' ') << sep;
  EXPECT_EQ(diario.substr(16, 9), "A12345678");
  EXPECT_EQ(diario.substr(26, 9), "B87654321");
  EXPECT_EQ(diario.substr(36, 6), "APLI01");
  EXPECT_EQ(diario.substr(43), "Liberacion(diag:5, err:0, ret:12).\n");
  EXPECT_EQ(Lee("logindex.txt"), "000000000000000000");
}

TEST_F(DiarioTest, LineWithoutKeyHasBlankKeyFieldsAndShortFieldsArePadded) {
  ASSERT_EQ(LogInsertaEntrada(nullptr, "Se aplican cambios en configuracion."), 0);
  ClaveLog corta = Clave("X1", "", "AP");
  ASSERT_EQ(LogInsertaEntrada(&corta, "corta"), 0);
  std::vector<std::string> lineas = Lineas(Lee("log.txt"));
  ASSERT_EQ(lineas.size(), 2u);
  EXPECT_EQ(lineas[0].substr(15, 28), std::string(28, ' '));
  EXPECT_EQ(lineas[0].substr(43), "Se aplican cambios en configuracion.");
  EXPECT_EQ(lineas[1].substr(15), " X1                  AP     corta");
  EXPECT_TRUE(std::regex_match(lineas[0], std::regex(R"(\d{8} \d{6} .*)")));
  EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
}

TEST_F(DiarioTest, ControlBytesNeverSplitALine) {
  struct Caso {
    const char* texto;
    const char* escrito;
  } casos[] = {
      {"a\nb", "a?b"},
      {"a\r\nb", "a??b"},
      {"\ttab\x7f", "?tab?"},
      {"\x01\x1f", "??"},
      {"\xc3\xb1 queda", "\xc3\xb1 queda"},  // bytes above 0x7F are text, not control
      {"", ""},
  };
  for (const Caso& caso : casos) ASSERT_EQ(LogInsertaEntrada(nullptr, caso.texto), 0) << caso.escrito;
  // A NIF's last character comes unchecked from the wire.
  ClaveLog c = Clave("A1234567\n", "B1234567\r", "AP\x1b");
  ASSERT_EQ(LogInsertaEntrada(&c, "clave"), 0);

  std::vector<std::string> lineas = Lineas(Lee("log.txt"));
  ASSERT_EQ(lineas.size(), std::size(casos) + 1);
  for (size_t i = 0; i < std::size(casos); ++i) EXPECT_EQ(Texto(lineas[i]), casos[i].escrito) << i;
  EXPECT_EQ(lineas.back().substr(16), "A1234567? B1234567? AP?    clave");
  EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
}

TEST_F(DiarioTest, LongTextIsCutToOneLineTheLogServerReadsWhole) {
  ASSERT_EQ(LogInsertaEntrada(nullptr, std::string(5000, 'x').c_str()), 0);
  ASSERT_EQ(LogInsertaEntrada(nullptr, "siguiente"), 0);
  std::vector<std::string> lineas = Lineas(Lee("log.txt"));
  ASSERT_EQ(lineas.size(), 2u);
  EXPECT_EQ(lineas[0].size() + 1, diario::kMaxLinea);
  EXPECT_EQ(Texto(lineas[0]), std::string(diario::kMaxTexto, 'x'));
  EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
}

TEST_F(DiarioTest, ConcurrentWritersLoseSplitOrReorderNothingAndTheIndexIsExact) {
  constexpr int kHilos = 8;
  constexpr int kPorHilo = 150;
  std::vector<std::thread> hilos;
  for (int h = 0; h < kHilos; ++h) {
    hilos.emplace_back([h] {
      ClaveLog c = Clave("A00000000", "B00000000", "APLI01");
      for (int i = 0; i < kPorHilo; ++i) {
        std::string texto = "hilo " + std::to_string(h) + " " + std::to_string(i);
        EXPECT_EQ(LogInsertaEntrada(i % 2 == 0 ? &c : nullptr, texto.c_str()), 0);
      }
    });
  }
  for (auto& h : hilos) h.join();

  std::string diario = Lee("log.txt");
  std::vector<std::string> lineas = Lineas(diario);
  ASSERT_EQ(lineas.size(), static_cast<size_t>(kHilos * kPorHilo));
  std::vector<std::string> textos;
  for (const std::string& l : lineas) {
    EXPECT_TRUE(std::regex_match(l, kLinea)) << l;
    textos.push_back(Texto(l));
  }
  EsperaOrdenPorHilo(textos, "hilo", kHilos, kPorHilo);
  EXPECT_EQ(std::set<std::string>(textos.begin(), textos.end()).size(), lineas.size());
  EsperaParCoherente(diario, Lee("logindex.txt"));
}

// The events of one key that happen together (why a call ends and its release
// record) stay together: no other thread's line comes between them, each has its index
// record, and the journal rotates between them exactly where it would line by line.
TEST_F(DiarioTest, EventsWrittenTogetherStayTogetherAndRotateAtTheSameLine) {
  LogTamanoRotacion(700);
  constexpr int kHilos = 4;
  constexpr int kPorHilo = 40;
  std::vector<std::thread> hilos;
  for (int h = 0; h < kHilos; ++h) {
    hilos.emplace_back([h] {
      for (int i = 0; i < kPorHilo; ++i) {
        const std::string a = "junto " + std::to_string(h) + " " + std::to_string(i) + " a";
        const std::string b = "junto " + std::to_string(h) + " " + std::to_string(i) + " b";
        const char* textos[] = {a.c_str(), b.c_str()};
        EXPECT_EQ(LogInsertaEntradas(nullptr, textos, 2), 0);
      }
    });
  }
  for (auto& h : hilos) h.join();
  const std::string actual = Lee("log.txt");
  const std::string anterior = Lee("log.txt.1");
  EsperaParCoherente(actual, Lee("logindex.txt"));
  EsperaParCoherente(anterior, Lee("logindex.txt.1"));
  EXPECT_LE(actual.size(), 700u);
  // An "a" is followed by its own "b" unless the journal rotated between them, when
  // the "b" is the first line of the next file.
  const std::vector<std::string> lineas = Lineas(actual);
  for (std::size_t i = 0; i < lineas.size(); ++i) {
    const std::string t = Texto(lineas[i]);
    if (t.back() != 'a') continue;
    ASSERT_LT(i + 1, lineas.size()) << "an entry's last line is missing";
    EXPECT_EQ(Texto(lineas[i + 1]), t.substr(0, t.size() - 1) + "b");
  }
  const char* nulo[] = {"uno", nullptr};
  EXPECT_EQ(LogInsertaEntradas(nullptr, nulo, 2), -1);
  EXPECT_EQ(Lineas(Lee("log.txt")).size(), lineas.size()) << "a refused entry writes none of its lines";
}

TEST_F(DiarioTest, RotationKeepsEachJournalWithItsOwnIndex) {
  constexpr long kMax = 1000;
  LogTamanoRotacion(kMax);
  // Two threads race across the rotation point several times.
  std::vector<std::thread> hilos;
  for (int h = 0; h < 2; ++h) {
    hilos.emplace_back([h] {
      for (int i = 0; i < 60; ++i) {
        std::string texto = "evento " + std::to_string(h) + "-" + std::to_string(i);
        EXPECT_EQ(LogInsertaEntrada(nullptr, texto.c_str()), 0);
      }
    });
  }
  for (auto& h : hilos) h.join();

  ASSERT_TRUE(Existe("log.txt.1"));
  ASSERT_TRUE(Existe("logindex.txt.1"));
  std::string actual = Lee("log.txt");
  std::string anterior = Lee("log.txt.1");
  EXPECT_LE(actual.size(), static_cast<size_t>(kMax));
  EXPECT_LE(anterior.size(), static_cast<size_t>(kMax));
  // Rotated exactly at the line that would not fit, wherever it stood in a group.
  EXPECT_GT(anterior.size() + Lineas(actual).at(0).size() + 1, static_cast<size_t>(kMax));
  EsperaParCoherente(actual, Lee("logindex.txt"));
  EsperaParCoherente(anterior, Lee("logindex.txt.1"));
}

// Lines queued while a group is being written go out together as the next group, in
// one write to each file, or two when the journal must rotate in the middle: at the
// same line as when each line is written alone.
TEST_F(DiarioTest, LinesQueuedMeanwhileGoOutAsOneGroupAndRotateAtTheSameLine) {
  // Two lines of 43 + 10 + 1 = 54 bytes, then lines of 53: the fifth would pass 220,
  // and the four after it fit.
  constexpr long kMax = 220;
  constexpr int kEnCola = 6;
  auto texto = [](int i) { return "linea " + std::to_string(100 + i); };
  ASSERT_EQ(LogInsertaEntrada(nullptr, "primera..."), 0);
  LogTamanoRotacion(kMax);
  const NotumCifras antes = LogCifras();
  std::vector<std::thread> hilos;
  {
    // While another program holds the journal's lock, the next leader waits for it
    // with its own line, and every line that comes meanwhile queues behind.
    CerrojoAjeno cerrojo;
    ASSERT_TRUE(cerrojo.tomado());
    hilos.emplace_back([] { EXPECT_EQ(LogInsertaEntrada(nullptr, "lider....."), 0); });
    ASSERT_TRUE(prueba::EsperaHasta([] { return LogCifras().enEspera == 1; })) << "no leader waits for the lock";
    for (int i = 0; i < kEnCola; ++i) {
      hilos.emplace_back([&texto, i] { EXPECT_EQ(LogInsertaEntrada(nullptr, texto(i).c_str()), 0); });
      // One at a time, so the queue's order is known.
      ASSERT_TRUE(prueba::EsperaHasta([i] { return LogCifras().enEspera == i + 2; })) << i;
    }
  }
  for (auto& h : hilos) h.join();

  const NotumCifras despues = LogCifras();
  EXPECT_EQ(despues.lineas - antes.lineas, 1 + kEnCola);
  // The leader's own line, then the queued ones: two writes before the rotation,
  // one after it.
  EXPECT_EQ(despues.escrituras - antes.escrituras, 3);
  std::vector<std::string> anterior = Lineas(Lee("log.txt.1"));
  std::vector<std::string> actual = Lineas(Lee("log.txt"));
  ASSERT_EQ(anterior.size(), 4u);
  ASSERT_EQ(actual.size(), 4u);
  EXPECT_EQ(Texto(anterior[0]), "primera...");
  EXPECT_EQ(Texto(anterior[1]), "lider.....");
  EXPECT_EQ(Texto(anterior[2]), texto(0));
  EXPECT_EQ(Texto(anterior[3]), texto(1));
  for (int i = 2; i < kEnCola; ++i) EXPECT_EQ(Texto(actual[static_cast<size_t>(i - 2)]), texto(i)) << i;
  EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
  EsperaParCoherente(Lee("log.txt.1"), Lee("logindex.txt.1"));
}

// A caller that must not wait (an event loop) gets 1 at once while another thread
// writes; that thread writes its group right after its own, together with a waiting
// caller queued behind it (nobody waits to take the lead in its place), and tells it
// on its own thread.  With nobody writing, the caller writes its group itself and is
// not told through `hecho`.
TEST_F(DiarioTest, ACallerThatDoesNotWaitIsWrittenByTheThreadWritingAndToldThere) {
  ASSERT_EQ(LogInsertaEntrada(nullptr, "primera"), 0);
  struct Aviso {
    std::atomic<int> veces{0};
    std::atomic<int> rc{-9};
    std::thread::id hilo;
  };
  auto avisa = [](Aviso& a) {
    return [&a](int rc, int) {
      a.hilo = std::this_thread::get_id();
      a.rc = rc;
      ++a.veces;
    };
  };
  const ClaveLog clave{"A1234567B", "B7123456X", "APPLI1"};
  const ClaveLog* claves[] = {&clave, nullptr};
  const char* textos[] = {"grupo 1", "grupo 2"};

  Aviso ahora;
  EXPECT_EQ(LogInsertaGrupoSinEspera(claves, textos, 1, avisa(ahora)), 0);
  EXPECT_EQ(ahora.veces, 0);

  const NotumCifras antes = LogCifras();
  Aviso despues;
  std::vector<std::thread> hilos;
  {
    CerrojoAjeno cerrojo;
    ASSERT_TRUE(cerrojo.tomado());
    hilos.emplace_back([] { EXPECT_EQ(LogInsertaEntrada(nullptr, "lider"), 0); });
    ASSERT_TRUE(prueba::EsperaHasta([] { return LogCifras().enEspera == 1; })) << "no leader waits for the lock";
    EXPECT_EQ(LogInsertaGrupoSinEspera(claves, textos, 2, avisa(despues)), 1);
    hilos.emplace_back([] { EXPECT_EQ(LogInsertaEntrada(nullptr, "detras"), 0); });
    ASSERT_TRUE(prueba::EsperaHasta([] { return LogCifras().enEspera == 3; }));
    EXPECT_EQ(despues.veces, 0);
  }
  for (auto& h : hilos) h.join();
  ASSERT_TRUE(prueba::EsperaHasta([&] { return despues.veces == 1; }));
  EXPECT_EQ(despues.rc, 0);
  EXPECT_NE(despues.hilo, std::this_thread::get_id());

  const NotumCifras cifras = LogCifras();
  EXPECT_EQ(cifras.enEspera, 0);
  EXPECT_EQ(cifras.lineas - antes.lineas, 4);
  // The leader's line, then the group and the caller behind it in one write.
  EXPECT_EQ(cifras.escrituras - antes.escrituras, 2);
  std::vector<std::string> textosLeidos;
  for (const std::string& l : Lineas(Lee("log.txt"))) textosLeidos.push_back(Texto(l));
  EXPECT_EQ(textosLeidos,
            (std::vector<std::string>{"primera", "grupo 1", "lider", "grupo 1", "grupo 2", "detras"}));
  EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));

  const char* nulo[] = {nullptr};
  Aviso nunca;
  errno = 0;
  EXPECT_EQ(LogInsertaGrupoSinEspera(claves, nulo, 1, avisa(nunca)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(nunca.veces, 0);
}

// The journal keeps its file lock between lines that keep coming, and lets it go
// once it is quiet, so another program waiting for it (the log server rebuilding an
// index) gets it.
TEST_F(DiarioTest, TheFileLockIsLetGoOnceTheJournalIsQuiet) {
  ASSERT_EQ(LogInsertaEntrada(nullptr, "una"), 0);
  int fd = mvl::ficheros::AbreLectura("log.txt");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(prueba::EsperaHasta([fd] { return mvl::ficheros::Bloquea(fd, false) == mvl::ficheros::Cerrojo::kTomado; }));
  // Held by the other program now: a line waits for it, and goes out once it is free.
  std::thread escritor([] { EXPECT_EQ(LogInsertaEntrada(nullptr, "dos"), 0); });
  ASSERT_TRUE(prueba::EsperaHasta([] { return LogCifras().enEspera == 1; }));
  EXPECT_EQ(Lineas(Lee("log.txt")).size(), 1u);
  mvl::ficheros::Cierra(fd);
  escritor.join();
  EXPECT_EQ(Lineas(Lee("log.txt")).size(), 2u);
  EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
}

TEST_F(DiarioTest, NoRotationWhenSizeIsZeroOrNegative) {
  for (long tam : {0L, -5L}) {
    LogTamanoRotacion(tam);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(LogInsertaEntrada(nullptr, "una linea de relleno"), 0);
  }
  EXPECT_FALSE(Existe("log.txt.1"));
  EXPECT_EQ(Lineas(Lee("log.txt")).size(), 60u);
}

// The index alone is changed under the journal's lock, as the log server does.
TEST_F(DiarioTest, IndexRemovedOrBehindIsRebuiltBeforeTheNextRecord) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(LogInsertaEntrada(nullptr, "antes"), 0);
  BajoCerrojo([] { std::filesystem::remove("logindex.txt"); });
  ASSERT_EQ(LogInsertaEntrada(nullptr, "tras borrar el indice"), 0);
  EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
  EXPECT_EQ(Registros(Lee("logindex.txt")).size(), 4u);

  // An index that lost its last record, and one torn in the middle of a record.
  std::string indice = Lee("logindex.txt");
  BajoCerrojo([&] { Escribe("logindex.txt", indice.substr(0, 18 * 3)); });
  ASSERT_EQ(LogInsertaEntrada(nullptr, "indice atrasado"), 0);
  EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
  BajoCerrojo([&] { Escribe("logindex.txt", Lee("logindex.txt").substr(0, 18 * 5 - 7)); });
  ASSERT_EQ(LogInsertaEntrada(nullptr, "indice roto"), 0);
  EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
  EXPECT_EQ(Registros(Lee("logindex.txt")).size(), 6u);
}

TEST_F(DiarioTest, JournalRemovedOrUnfinishedUnderneath) {
  ASSERT_EQ(LogInsertaEntrada(nullptr, "uno"), 0);
  ASSERT_EQ(LogInsertaEntrada(nullptr, "dos"), 0);
  std::filesystem::remove("log.txt");
  if (NombreSigueTrasBorrar("log.txt"))
    GTEST_SKIP() << "this system (Wine) keeps a removed file's name while another handle holds it open: a journal "
                    "removed underneath is still the file that bears the name";
  ASSERT_EQ(LogInsertaEntrada(nullptr, "tres"), 0);
  EXPECT_EQ(Lineas(Lee("log.txt")).size(), 1u);
  EXPECT_EQ(Lee("logindex.txt"), "000000000000000000");

  // A foreign line without its line feed keeps its own line.
  Escribe("log.txt", "sin salto");
  std::filesystem::remove("logindex.txt");
  ASSERT_EQ(LogInsertaEntrada(nullptr, "cuatro"), 0);
  std::vector<std::string> lineas = Lineas(Lee("log.txt"));
  ASSERT_EQ(lineas.size(), 2u);
  EXPECT_EQ(lineas[0], "sin salto");
  EXPECT_EQ(Texto(lineas[1]), "cuatro");
  EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
}

TEST_F(DiarioTest, FollowsTheWorkingDirectory) {
  ASSERT_EQ(LogInsertaEntrada(nullptr, "aqui"), 0);
  std::filesystem::create_directory("otro");
  std::filesystem::current_path("otro");
  ASSERT_EQ(LogInsertaEntrada(nullptr, "alli"), 0);
  EXPECT_EQ(Texto(Lineas(Lee("log.txt")).at(0)), "alli");
  std::filesystem::current_path("..");
  EXPECT_EQ(Lineas(Lee("log.txt")).size(), 1u);
}

TEST_F(DiarioTest, NullTextIsRefused) {
  EXPECT_EQ(LogInsertaEntrada(nullptr, nullptr), -1);
  EXPECT_FALSE(Existe("log.txt"));
}

// The figures the gateway's metrics read: a line the journal cannot write counts as
// failed, not as written.  A folder named "log.txt" cannot be opened as the journal.
TEST_F(DiarioTest, LinesThatCannotBeWrittenAreCountedAsFailed) {
  const NotumCifras antes = LogCifras();
  ASSERT_EQ(LogInsertaEntrada(nullptr, "escrita"), 0);
  std::filesystem::create_directory("otro");
  std::filesystem::current_path("otro");
  std::filesystem::create_directory("log.txt");
  EXPECT_EQ(LogInsertaEntrada(nullptr, "perdida 1"), -1);
  EXPECT_EQ(LogInsertaEntrada(nullptr, "perdida 2"), -1);
  std::filesystem::current_path("..");
  const NotumCifras despues = LogCifras();
  EXPECT_EQ(despues.lineas - antes.lineas, 1);
  EXPECT_EQ(despues.fallidas - antes.fallidas, 2);
}

TEST_F(DiarioTest, RegistraEventoJournalsAndClearsErrno) {
  errno = EINVAL;
  RegistraEvento(nullptr, nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(Existe("log.txt"));

  ClaveLog c = Clave("A12345678", "B87654321", "APLI01");
  RegistraEvento(&c, "LISTEN [0.0.0.0:7777][socket 5]");
  EXPECT_EQ(errno, 0);
  RegistraEventoF(nullptr, "%s:%d - Nueva conexion (ip:%s)", "0.0.0.0", 7777, "127.0.0.1");
  std::vector<std::string> lineas = Lineas(Lee("log.txt"));
  RegistraEventoF(nullptr, "%s", std::string(1500, 'y').c_str());
  ASSERT_EQ(lineas.size(), 2u);
  EXPECT_EQ(lineas[0].substr(16), "A12345678 B87654321 APLI01 LISTEN [0.0.0.0:7777][socket 5]");
  EXPECT_EQ(Texto(lineas[1]), "0.0.0.0:7777 - Nueva conexion (ip:127.0.0.1)");
  // Composed texts are cut to their 1000-byte buffer.
  EXPECT_EQ(Texto(Lineas(Lee("log.txt")).at(2)), std::string(999, 'y'));
}

// The event goes to syslog and to the journal with its control bytes replaced by one
// rule: the collector gets exactly the journal line's text.
TEST_F(DiarioTest, TheSyslogCopyOfAnEventCarriesTheJournalsText) {
  prueba::ColectorUdp colector;
  ASSERT_TRUE(colector.Valido());
  SyslogRuta("syslog.log");
  SyslogServidor(colector.Direccion().c_str());
  ASSERT_EQ(SyslogAbre("MorvalePX", kSyslogPid | kSyslogCons, kSyslogLocal2), 0);
  std::string texto = "Con (Loc:A1234567";
  for (int b = 1; b < 0x20; ++b) texto += static_cast<char>(b);
  texto += "\x7f) \xc3\xb1";
  g_bSyslog = true;
  RegistraEvento(nullptr, texto.c_str());
  g_bSyslog = false;
  SyslogCierra();
  SyslogRuta(nullptr);

  const std::string enDiario = Texto(Lineas(Lee("log.txt")).at(0));
  EXPECT_EQ(enDiario, "Con (Loc:A1234567" + std::string(32, '?') + ") \xc3\xb1");
  EXPECT_EQ(colector.Recibe(), "<149>MorvalePX[" + std::to_string(getpid()) + "]: " + enDiario + "\n");
}

// The pair stays open between lines; whatever another program did to the files in
// between, the next line goes to the files that bear the names now, and each index
// still describes its journal.  A change to the journal is seen at once, made with
// or without its lock; the index alone is changed under the journal's lock (as the
// log server rebuilds it), which is when it is looked at again.
TEST_F(DiarioTest, ChangesUnderneathBetweenLinesAreFollowed) {
  // As another program replaces a file the journal holds open: a rename over it
  // (Windows refuses a plain one over an open file; the journal's own way works).
  auto reemplaza = [](const char* fichero, const std::string& contenido) {
    Escribe("nuevo.tmp", contenido);
    ASSERT_EQ(mvl::ficheros::Renombra("nuevo.tmp", fichero), 0);
  };
  struct Caso {
    const char* nombre;
    std::function<void()> cambio;
    std::vector<std::string> finales;  // how each journal line ends, in order
  } casos[] = {
      {"a foreign whole line", [] { std::ofstream("log.txt", std::ios::app | std::ios::binary) << "linea ajena\n"; },
       {"uno", "dos", "linea ajena", "tres"}},
      {"a foreign unfinished line", [] { std::ofstream("log.txt", std::ios::app | std::ios::binary) << "sin salto"; },
       {"uno", "dos", "sin salto", "tres"}},
      {"the journal emptied in place", [] { Escribe("log.txt", ""); }, {"tres"}},
      {"the index emptied in place", [] { BajoCerrojo([] { Escribe("logindex.txt", ""); }); },
       {"uno", "dos", "tres"}},
      // Same size as before: only the file's identity tells it changed.
      {"the journal replaced by a copy", [&] { reemplaza("log.txt", Lee("log.txt")); }, {"uno", "dos", "tres"}},
      {"the index replaced by garbage of its size",
       [&] { BajoCerrojo([&] { reemplaza("logindex.txt", std::string(36, 'x')); }); }, {"uno", "dos", "tres"}},
      {"the journal replaced by another", [&] { reemplaza("log.txt", "otro diario\n"); }, {"otro diario", "tres"}},
      {"the pair moved aside by another program",
       [] {
         std::filesystem::rename("log.txt", "log.txt.1");
         std::filesystem::rename("logindex.txt", "logindex.txt.1");
       },
       {"tres"}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    for (const char* f : {"log.txt", "logindex.txt", "log.txt.1", "logindex.txt.1"}) Retira(f);
    ASSERT_EQ(LogInsertaEntrada(nullptr, "uno"), 0);
    ASSERT_EQ(LogInsertaEntrada(nullptr, "dos"), 0);
    caso.cambio();
    ASSERT_EQ(LogInsertaEntrada(nullptr, "tres"), 0);

    std::vector<std::string> lineas = Lineas(Lee("log.txt"));
    ASSERT_EQ(lineas.size(), caso.finales.size());
    for (size_t i = 0; i < lineas.size(); ++i) {
      EXPECT_TRUE(lineas[i].ends_with(caso.finales[i])) << lineas[i];
    }
    EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
    if (Existe("log.txt.1")) {
      // The pair moved aside keeps its two lines and nothing more.
      EXPECT_EQ(Lineas(Lee("log.txt.1")).size(), 2u);
      EsperaParCoherente(Lee("log.txt.1"), Lee("logindex.txt.1"));
    }
  }
}

// What logrotate's `create` does before SIGUSR1 (LogReabre): each file renamed and an
// empty one made in its place, the index first as the package's rule lists it, or
// the journal alone.  The renamed pair is let go at once, keeps its lines with its
// own index, and the new pair is whole from the reopen on.
TEST_F(DiarioTest, AReopenAfterARotationLetsTheRenamedPairGoAndKeepsEachIndexWithItsJournal) {
  auto abiertosRotados = [] {
    int n = 0;
    for (const char* f : {"log.txt-rotado", "logindex.txt-rotado"}) n += std::filesystem::exists(f) && AbiertoPorAlguien(f);
    return n;
  };
  struct Caso {
    const char* nombre;
    std::vector<std::string> rotados;
  } casos[] = {
      {"both files", {"logindex.txt", "log.txt"}},
      {"the journal alone", {"log.txt"}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    for (const char* f : {"log.txt", "logindex.txt", "log.txt-rotado", "logindex.txt-rotado"}) Retira(f);
    ASSERT_EQ(LogInsertaEntrada(nullptr, "uno"), 0);
    ASSERT_EQ(LogInsertaEntrada(nullptr, "dos"), 0);
    for (const std::string& f : caso.rotados) {
      std::filesystem::rename(f, f + "-rotado");
      Escribe(f.c_str(), "");
    }
    EXPECT_EQ(LogReabre(), 0);
    EXPECT_EQ(abiertosRotados(), 0);
    // Whole already, before any line: the log server may read it now.
    EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
    ASSERT_EQ(LogInsertaEntrada(nullptr, "tres"), 0);

    const std::vector<std::string> nuevas = Lineas(Lee("log.txt"));
    ASSERT_EQ(nuevas.size(), 1u);
    EXPECT_TRUE(nuevas[0].ends_with("tres")) << nuevas[0];
    EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
    EXPECT_EQ(Lineas(Lee("log.txt-rotado")).size(), 2u);
    if (Existe("logindex.txt-rotado")) EsperaParCoherente(Lee("log.txt-rotado"), Lee("logindex.txt-rotado"));
  }
}

TEST_F(DiarioTest, WorkingDirectoryChangesBetweenLinesKeepEachPairWhole) {
  ASSERT_EQ(LogInsertaEntrada(nullptr, "aqui uno"), 0);
  // The other folder already holds a journal whose index lacks its last line.
  std::filesystem::create_directory("otro");
  Escribe("otro/log.txt", "ajena 1\najena 2\n");
  Escribe("otro/logindex.txt", "000000000000000000");
  std::filesystem::current_path("otro");
  ASSERT_EQ(LogInsertaEntrada(nullptr, "alli"), 0);
  std::filesystem::current_path("..");
  ASSERT_EQ(LogInsertaEntrada(nullptr, "aqui dos"), 0);

  std::vector<std::string> aqui = Lineas(Lee("log.txt"));
  ASSERT_EQ(aqui.size(), 2u);
  EXPECT_EQ(Texto(aqui[1]), "aqui dos");
  EsperaParCoherente(Lee("log.txt"), Lee("logindex.txt"));
  std::vector<std::string> alli = Lineas(Lee("otro/log.txt"));
  ASSERT_EQ(alli.size(), 3u);
  EXPECT_EQ(Texto(alli[2]), "alli");
  EsperaParCoherente(Lee("otro/log.txt"), Lee("otro/logindex.txt"));
}

// Another process appends to the same journal at the same time: here a child made by
// fork() while this process holds the pair open, so it must not share its lock.
TEST_F(DiarioTest, AnotherProcessWritingAtTheSameTimeNeitherInterleavesNorBreaksTheIndex) {
  constexpr int kHijo = 300;
  constexpr int kPorHilo = 150;
  for (long rotacion : {0L, 6000L}) {
    SCOPED_TRACE(rotacion);
    for (const char* f : {"log.txt", "logindex.txt", "log.txt.1", "logindex.txt.1"}) Retira(f);
    LogTamanoRotacion(rotacion);
    ASSERT_EQ(LogInsertaEntrada(nullptr, "antes del hijo"), 0);
#ifdef _WIN32
    // No fork: the other process is a program of its own that writes the same lines.
    prueba::Proceso::Opciones op;
    op.entorno["MVL_ROTACION"] = std::to_string(rotacion);
    prueba::Proceso hijo(prueba::Programa("escritor_diario"), {std::to_string(kHijo), "hijo"}, op);
#else
    pid_t hijo = fork();
    ASSERT_GE(hijo, 0) << std::strerror(errno);
    if (hijo == 0) {
      // An inherited descriptor would share the parent's file lock.
      if (DescriptoresDelPar() != 0) _exit(2);
      int fallos = 0;
      for (int i = 0; i < kHijo; ++i) {
        fallos += LogInsertaEntrada(nullptr, ("hijo " + std::to_string(i)).c_str()) != 0;
      }
      _exit(fallos == 0 ? 0 : 1);
    }
#endif
    std::vector<std::thread> hilos;
    for (int h = 0; h < 2; ++h) {
      hilos.emplace_back([h] {
        for (int i = 0; i < kPorHilo; ++i) {
          std::string texto = "padre " + std::to_string(h) + " " + std::to_string(i);
          EXPECT_EQ(LogInsertaEntrada(nullptr, texto.c_str()), 0);
        }
      });
    }
    for (auto& h : hilos) h.join();
#ifdef _WIN32
    EXPECT_EQ(hijo.Espera(std::chrono::seconds(60)), 0) << hijo.Salida() << hijo.Errores();
#else
    int estado = 0;
    ASSERT_EQ(waitpid(hijo, &estado, 0), hijo);
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << estado;
#endif

    std::string diario = Lee("log.txt");
    EsperaParCoherente(diario, Lee("logindex.txt"));
    for (const std::string& l : Lineas(diario)) EXPECT_TRUE(std::regex_match(l, kLinea)) << l;
    if (rotacion == 0) {
      std::set<std::string> textos;
      for (const std::string& l : Lineas(diario)) textos.insert(Texto(l));
      EXPECT_EQ(textos.size(), static_cast<size_t>(1 + kHijo + 2 * kPorHilo));
      EXPECT_TRUE(textos.count("hijo 299") && textos.count("padre 1 149"));
    } else {
      ASSERT_TRUE(Existe("log.txt.1"));
      EXPECT_LE(diario.size(), static_cast<size_t>(rotacion));
      EsperaParCoherente(Lee("log.txt.1"), Lee("logindex.txt.1"));
    }
  }
}
