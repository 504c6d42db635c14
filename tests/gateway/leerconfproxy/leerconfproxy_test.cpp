/*
 * Tests the loading of the listener configuration into an EntornoProxy record, together with the
 * routines that copy and release such a record, read the allowed-hosts file and compare the file's
 * date. Each test writes mvlproxy.cfg in a temporary directory and calls LeerEntornoProxy. The
 * fixture sends the levelled log to a temporary file at level 3, and Mensajes returns the lines
 * written since its last call. Most checks look at the record's fields and at exact message texts,
 * including the pointers printed with %p.
 */
#include "gateway/leerconfproxy/leerconfproxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "common/alarma/alarma.h"
#include "tests/support/dir_trabajo.h"
#include "tests/support/ficheros.h"

namespace {

// Compares every byte with a value-initialised record, so any field a load or release left set
// makes the record count as not empty.
bool EstaVacio(const EntornoProxy& e) {
  static const EntornoProxy kVacio{};
  return std::memcmp(&e, &kVacio, sizeof e) == 0;
}

// Formats a pointer with %p, as the loader prints it, so expected messages can name the arrays it
// allocates.
std::string Puntero(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// A working directory of its own, the levelled log captured at level 3, and a
// configuration released after every test.
class LeerConfTest : public prueba::EnDirTemporal {
 protected:
  // Level 3 lets the realloc lines through. g_FechaCfg is set to 0 so the date checks do not
  // depend on an earlier test.
  void SetUp() override {
    prueba::EnDirTemporal::SetUp();
    log_ = tmpfile();
    ASSERT_NE(log_, nullptr);
    Nivel(3);
    g_FechaCfg = 0;
  }
  // Both records are released before the log is turned off and its file closed; the release writes
  // log lines, so the order matters.
  void TearDown() override {
    BorrarEntornoProxy(&env_);
    BorrarEntornoProxy(&copia_);
    AlarmaCfg apagado{0, nullptr};
    AlarmaSet(&apagado);
    fclose(log_);
    prueba::EnDirTemporal::TearDown();
  }

  void Nivel(int nivel) {
    AlarmaCfg cfg{nivel, log_};
    ASSERT_EQ(AlarmaSet(&cfg), 1);
  }

  // The texts of the log lines written so far (the time head cut off), then forgotten.
  std::vector<std::string> Mensajes() {
    std::vector<std::string> r;
    fflush(log_);
    fseek(log_, desde_, SEEK_SET);
    char buf[4096];
    while (fgets(buf, sizeof buf, log_) != nullptr) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // Cuts off the 24-character time head; a shorter line is kept whole.
      r.push_back(l.size() > 24 ? l.substr(24) : l);  // "dd/mm/YYYY HH:MM:SS.mmm "
    }
    // The next lines come after these; the next call reads from here.
    fseek(log_, 0, SEEK_END);
    desde_ = ftell(log_);
    return r;
  }

  // Hay needs the whole line to match; Empiezan counts the lines that start with `prefijo`.
  static bool Hay(const std::vector<std::string>& m, const std::string& texto) {
    return std::find(m.begin(), m.end(), texto) != m.end();
  }
  static int Empiezan(const std::vector<std::string>& m, const std::string& prefijo) {
    return static_cast<int>(std::count_if(m.begin(), m.end(), [&](const std::string& l) { return l.rfind(prefijo, 0) == 0; }));
  }

  // Passing null places for the allowed hosts makes the load skip them and log "[CFG]: no se leen
  // IPs permitidas.".
  static int CargaEn(EntornoProxy* e, const std::string& cfg) {
    Escribe("mvlproxy.cfg", cfg);
    return LeerEntornoProxy(e, nullptr, nullptr);
  }
  int Carga(const std::string& cfg) { return CargaEn(&env_, cfg); }

  FILE* log_ = nullptr;
  long desde_ = 0;  // where the lines not read yet start
  EntornoProxy env_{};
  EntornoProxy copia_{};
};

// Two sections for the same address and port: they load as one listener with two routes. host2 has
// no port and takes 7777; "tipo = local" turns the second route to 'L'.
const char kEjemplo[] =
    "[0.0.0.0:7777]\n"
    "entidad = 100000000:199999999, A12345678\n"
    "ip morvale = host1:7001, host2\n"
    "[]\n"
    "[0.0.0.0:7777]\n"
    "tipo = local\n"
    "ip morvale = 10.0.0.5\n";

// How %p starts a pointer: "0x" in glibc; Windows' C library writes its digits alone.
#ifdef _WIN32
constexpr const char* kPuntero = "";
#else
constexpr const char* kPuntero = "0x";
#endif

// -1 when the file cannot be stat'ed, which never equals a real date.
int64_t Mtime(const char* fichero) {
  struct stat st {};
  return stat(fichero, &st) == 0 ? st.st_mtime : -1;
}

// The file's modification time set to `segundos` since the epoch.
void PonMtime(const char* fichero, int64_t segundos) {
  ASSERT_TRUE(prueba::PonFechaModificacion(fichero, segundos));
  ASSERT_EQ(Mtime(fichero), segundos);
}

}  // namespace

TEST_F(LeerConfTest, SampleFileLoadsWithEveryFieldAndMessage) {
  // 0 is success. The grammar errors below answer 1 and a missing file answers 2.
  ASSERT_EQ(Carga(kEjemplo), 0);
  ASSERT_EQ(env_.nPuertos, 1);
  const PuertoEscucha& p = env_.puertos[0];
  EXPECT_EQ(p.puerto, 7777);
  EXPECT_STREQ(p.ipEscucha, "0.0.0.0");
  ASSERT_EQ(p.nRutas, 2);
  const Ruta& r0 = p.lRutas[0];
  EXPECT_EQ(r0.tipo, 'R');
  ASSERT_EQ(r0.nFiltros, 2);
  EXPECT_STREQ(r0.lFiltros[0].min, "100000000");
  EXPECT_STREQ(r0.lFiltros[0].max, "199999999");
  EXPECT_STREQ(r0.lFiltros[1].min, "A12345678");
  EXPECT_STREQ(r0.lFiltros[1].max, "A12345678");
  ASSERT_EQ(r0.nHosts, 2);
  EXPECT_STREQ(r0.hosts[0], "host1");
  EXPECT_EQ(r0.puertos[0], 7001);
  EXPECT_STREQ(r0.hosts[1], "host2");
  // A host without a port takes 7777 as well, not the port of its listener's header.
  EXPECT_EQ(r0.puertos[1], 7777);
  EXPECT_EQ(r0.hostActivo, 0);
  const Ruta& r1 = p.lRutas[1];
  EXPECT_EQ(r1.tipo, 'L');
  EXPECT_EQ(r1.nFiltros, 0);
  EXPECT_EQ(r1.lFiltros, nullptr);
  ASSERT_EQ(r1.nHosts, 1);
  EXPECT_STREQ(r1.hosts[0], "10.0.0.5");
  EXPECT_EQ(r1.puertos[0], 7777);
  // A successful load records the file's modification time.
  EXPECT_EQ(g_FechaCfg, Mtime("mvlproxy.cfg"));

  std::vector<std::string> m = Mensajes();
  EXPECT_EQ(m.front(), "[LeerEntornoProxy][" + Puntero(&env_) + "].");
  for (const char* t : {"[CFG][ln 1][listen 0][0.0.0.0:7777]", "[CFG][ruta 0][filtro 0][100000000..199999999]",
                        "[CFG][ruta 0][filtro 1][A12345678..A12345678]", "[CFG][ruta 0][HOST 0]host1:7001",
                        "[CFG][ruta 0][HOST 1]host2:7777", "[CFG][ln 5][listen 0][0.0.0.0:7777]",
                        "[CFG][ruta 1][HOST 0]10.0.0.5:7777", "[CFG]: no se leen IPs permitidas."}) {
    EXPECT_TRUE(Hay(m, t)) << t;
  }
  // The first filter allocates room for 50 entries, and the message names the array that results.
  EXPECT_TRUE(Hay(m, "[CFG][ruta 0][filtro 0][realloc 50][" + Puntero(r0.lFiltros) + "]"));
  EXPECT_TRUE(Hay(m, "[CFG][ruta 1][realloc 2][" + Puntero(p.lRutas) + "]"));
  // A route array grows once per added route: realloc 1 for the first section, realloc 2 for the
  // second.
  EXPECT_EQ(Empiezan(m, "[CFG][ruta 0][realloc 1]["), 1);
}

TEST_F(LeerConfTest, MessagesKeepTheirLevels) {
  // At level 1 only the ignored-option line appears; at level 2 the listener, filter and host
  // lines appear, but not the realloc lines, which need level 3.
  Nivel(1);
  ASSERT_EQ(Carga("[a:1]\ncolor = rojo\nip morvale = h\n"), 0);
  std::vector<std::string> m = Mensajes();
  EXPECT_EQ(m, std::vector<std::string>{"[CFG][mvlproxy.cfg][ln 2][color]:opcion ignorada."});
  BorrarEntornoProxy(&env_);
  Nivel(2);
  ASSERT_EQ(Carga("[a:1]\nentidad = 5\nip morvale = h\n"), 0);
  m = Mensajes();
  EXPECT_EQ(m, (std::vector<std::string>{"[CFG][ln 1][listen 0][a:1]", "[CFG][ruta 0][filtro 0][5..5]",
                                         "[CFG][ruta 0][HOST 0]h:7777", "[CFG]: no se leen IPs permitidas."}));
}

// Every fault of the grammar: its message with the file's own line number, result 1,
// the record left empty and the recorded date unchanged.
TEST_F(LeerConfTest, GrammarErrorsTable) {
  struct Caso {
    const char* cfg;
    const char* mensaje;
  } casos[] = {
      {"", "[CFG][mvlproxy.cfg][ln 0]: no hay Puertos de escucha."},
      {"\n  \n\t\n", "[CFG][mvlproxy.cfg][ln 3]: no hay Puertos de escucha."},
      {"[a:1]\nentidad = 1\n[]\n", "[CFG][mvlproxy.cfg][ln 3][ruta 0]:falta ip morvale."},
      {"[a:1]\nentidad = 1\n", "[CFG][mvlproxy.cfg][ln 2][ruta 0]:falta ip morvale."},
      {"[a:1]\nip morvale = h\n[]\n\n[a:1]\ntipo = local\n[]\n", "[CFG][mvlproxy.cfg][ln 7][ruta 1]:falta ip morvale."},
      {"[a:1]\nentidad = 5:3\nip morvale = h\n", "[CFG][ruta 0][filtro 0][5..3]:rango incorrecto"},
      // Bounds compare as texts: "2" is above "10".
      {"[a:1]\nentidad = 2:10\nip morvale = h\n", "[CFG][ruta 0][filtro 0][2..10]:rango incorrecto"},
      {"[a:1]\nentidad = A1B\nip morvale = h\n", "[CFG][ruta 0][filtro 0][A1B]:entidad incorrecta"},
      {"[a:1]\nentidad = 1, 2, -3\nip morvale = h\n", "[CFG][ruta 0][filtro 2][-3]:entidad incorrecta"},
      {"[a:1]\nentidad = 123:9X\nip morvale = h\n", "[CFG][ruta 0][filtro 0][123..9X]:entidad incorrecta"},
      {"[a:1]\nentidad = 0:9X\nip morvale = h\n", "[CFG][ruta 0][filtro 0][0..9X]:entidad incorrecta"},
      {"[a:1]\nentidad = X1:5\nip morvale = h\n", "[CFG][ruta 0][filtro 0][X1..5]:rango incorrecto"},
      {"[a:1]\nentidad = AB:\nip morvale = h\n", "[CFG][ruta 0][filtro 0][AB..]:entidad incorrecta"},
      {"[a:1]\nentidad = :\nip morvale = h\n", "[CFG][ruta 0][filtro 0][..]:entidad incorrecta"},
      // The sides of a range are not trimmed again.
      {"[a:1]\nentidad = 1 : 5\nip morvale = h\n", "[CFG][ruta 0][filtro 0][1 .. 5]:entidad incorrecta"},
      // A lower bound above the open upper bound's "000000000" text.
      {"[a:1]\nentidad = :0\nip morvale = h\n", "[CFG][ruta 0][filtro 0][000000000..0]:rango incorrecto"},
      {"[a:1]\nip morvale = h\n[b:2]\n", "[CFG][mvlproxy.cfg][ln 3][[b:2]]:formato opcion incorrecto."},
      {"[a:1]\nip morvale = h\nsin igual\n", "[CFG][mvlproxy.cfg][ln 3][sin igual]:formato opcion incorrecto."},
      {"[a:1]\nip morvale = h\n[]\n# comentario\n", "[CFG][mvlproxy.cfg][ln 4]:error de formato en IP escucha."},
      {"ip morvale = h\n", "[CFG][mvlproxy.cfg][ln 1]:error de formato en IP escucha."},
      // Line numbers count empty lines and the lines of earlier sections.
      {"\n[a:1]\n\nip morvale = h\n[]\n\n\n[a:2]\n\nentidad = 1:\nentidad = 7Z\n",
       "[CFG][ruta 0][filtro 1][7Z]:entidad incorrecta"},
      {"\n[a:1]\n\nip morvale = h\n[]\n\n\n[a:2]\n\nentidad = 1:\n[]\n",
       "[CFG][mvlproxy.cfg][ln 11][ruta 0]:falta ip morvale."},
      // "[]" between sections is a header of its own (empty address, port 7777).
      {"[a:1]\nip morvale = h\n[]\n[]\n", "[CFG][mvlproxy.cfg][ln 4][ruta 0]:falta ip morvale."},
      // Windows line ends change nothing, line numbers included.
      {"[a:1]\r\nip morvale = h\r\n[]\r\n\r\nmal\r\n", "[CFG][mvlproxy.cfg][ln 5]:error de formato en IP escucha."},
  };
  for (const Caso& caso : casos) {
    // Seeded with a value the file cannot have, so the check after the load shows that a failed
    // load leaves the date as it was.
    g_FechaCfg = 12345;
    EXPECT_EQ(Carga(caso.cfg), 1) << caso.cfg;
    EXPECT_TRUE(EstaVacio(env_)) << caso.cfg;
    EXPECT_EQ(g_FechaCfg, 12345);
    std::vector<std::string> m = Mensajes();
    EXPECT_TRUE(Hay(m, caso.mensaje)) << caso.cfg << "\nwanted: " << caso.mensaje;
    // The first fault ends the reading: no second error line.
    EXPECT_EQ(std::count_if(m.begin(), m.end(),
                            [](const std::string& l) {
                              // Counts the lines of every error kind in this table; exactly one
                              // shows that reading stopped at the first fault.
                              return l.find("incorrect") != std::string::npos || l.find("falta") != std::string::npos ||
                                     l.find("error de formato") != std::string::npos ||
                                     l.find("no hay Puertos") != std::string::npos;
                            }),
              1)
        << caso.cfg;
    BorrarEntornoProxy(&env_);
  }
}

// Port parsing, as these cases show: leading spaces and a sign are accepted, digits are read until
// the first non-digit, no digits give 0, and the result is cut to 16 bits. For example 70000 &
// 0xFFFF is 4464 and -1 becomes 65535. In "[a:1:2]" the port is 1. The address keeps at most 63
// characters.
TEST_F(LeerConfTest, HeaderRulesTable) {
  struct Caso {
    std::string cabecera;
    std::string ip;
    uint16_t puerto;
  } casos[] = {
      {"[1.2.3.4]", "1.2.3.4", 7777},
      {"[1.2.3.4:8000]", "1.2.3.4", 8000},
      {"[:9000]", "", 9000},
      {"[]", "", 7777},
      {"[h:abc]", "h", 0},
      {"[h:]", "h", 0},
      {"[h: 42]", "h", 42},
      {"[h:+43x]", "h", 43},
      {"[h:70000]", "h", 70000 & 0xFFFF},
      {"[h:-1]", "h", 65535},
      {"[a:1:2]", "a", 1},
      {"   [indentado:5]  \t", "indentado", 5},
      {"[" + std::string(70, 'n') + ":6]", std::string(63, 'n'), 6},
  };
  for (const Caso& caso : casos) {
    ASSERT_EQ(Carga(caso.cabecera + "\nip morvale = h\n"), 0) << caso.cabecera;
    ASSERT_EQ(env_.nPuertos, 1);
    EXPECT_EQ(env_.puertos[0].ipEscucha, caso.ip) << caso.cabecera;
    EXPECT_EQ(env_.puertos[0].puerto, caso.puerto) << caso.cabecera;
    EXPECT_TRUE(Hay(Mensajes(), "[CFG][ln 1][listen 0][" + caso.ip + ":" + std::to_string(caso.puerto) + "]"))
        << caso.cabecera;
    BorrarEntornoProxy(&env_);
  }
}

TEST_F(LeerConfTest, SectionsJoinTheirPortByExactAddressAndPort) {
  ASSERT_EQ(Carga("[h:1]\nip morvale = a\n[]\n"
                  "[H:1]\nip morvale = b\n[]\n"
                  "[h:2]\nip morvale = c\n[]\n"
                  "[h:1]\nip morvale = d\n[]\n"),
            0);
  ASSERT_EQ(env_.nPuertos, 3);
  EXPECT_STREQ(env_.puertos[0].ipEscucha, "h");
  EXPECT_STREQ(env_.puertos[1].ipEscucha, "H");
  EXPECT_EQ(env_.puertos[2].puerto, 2);
  ASSERT_EQ(env_.puertos[0].nRutas, 2);
  EXPECT_STREQ(env_.puertos[0].lRutas[1].hosts[0], "d");
  std::vector<std::string> m = Mensajes();
  EXPECT_TRUE(Hay(m, "[CFG][ln 10][listen 0][h:1]"));
  EXPECT_TRUE(Hay(m, "[CFG][ruta 1][HOST 0]d:7777"));
}

// An empty bound becomes "000000000". A single value longer than nine characters keeps its first
// nine and serves as both bounds. Empty items between commas are skipped, and an empty value adds
// no filter.
TEST_F(LeerConfTest, EntityFiltersTable) {
  struct Caso {
    const char* valor;
    std::vector<std::pair<std::string, std::string>> filtros;
  } casos[] = {
      {":500000000", {{"000000000", "500000000"}}},
      {"500000000:", {{"500000000", "000000000"}}},
      {"123456789012", {{"123456789", "123456789"}}},
      {"A12345678", {{"A12345678", "A12345678"}}},
      {"100:200, 5:5", {{"100", "200"}, {"5", "5"}}},
      {" 1 , , 2 ,", {{"1", "1"}, {"2", "2"}}},
      {"1,,2", {{"1", "1"}, {"2", "2"}}},
      {"", {}},
  };
  for (const Caso& caso : casos) {
    ASSERT_EQ(Carga(std::string("[a:1]\nentidad = ") + caso.valor + "\nip morvale = h\n"), 0) << caso.valor;
    const Ruta& r = env_.puertos[0].lRutas[0];
    ASSERT_EQ(r.nFiltros, caso.filtros.size()) << caso.valor;
    for (size_t i = 0; i < caso.filtros.size(); ++i) {
      EXPECT_EQ(r.lFiltros[i].min, caso.filtros[i].first) << caso.valor;
      EXPECT_EQ(r.lFiltros[i].max, caso.filtros[i].second) << caso.valor;
    }
    BorrarEntornoProxy(&env_);
  }
}

TEST_F(LeerConfTest, OptionLinesAddUpWithinASection) {
  // Repeated option lines within a section add to the same route. Only the lower-case "local" is
  // recognised as a route kind, and an unknown option such as "x" is logged and ignored.
  ASSERT_EQ(Carga("[a:1]\nentidad = 1\nip morvale = h1\nentidad = 2:3\nip morvale = h2:9\ntipo = LOCAL\nx=1\n[]\n"), 0);
  const Ruta& r = env_.puertos[0].lRutas[0];
  EXPECT_EQ(r.tipo, 'R');  // only "local" itself changes the kind
  EXPECT_EQ(r.nFiltros, 2);
  EXPECT_EQ(r.nHosts, 2);
  EXPECT_EQ(r.puertos[1], 9);
  EXPECT_TRUE(Hay(Mensajes(), "[CFG][mvlproxy.cfg][ln 7][x]:opcion ignorada."));
}

TEST_F(LeerConfTest, HostItemsAndTheTenHostCap) {
  std::string lista;
  // Twelve hosts h0..h11 with ports 100..111 on one line, then one more host on a second line.
  for (int i = 0; i < 12; ++i) lista += (i ? ", " : "") + std::string("h") + std::to_string(i) + ":" + std::to_string(100 + i);
  ASSERT_EQ(Carga("[a:1]\nip morvale = " + lista + "\nip morvale = otra\n"), 0);
  const Ruta& r = env_.puertos[0].lRutas[0];
  ASSERT_EQ(r.nHosts, 10);
  EXPECT_STREQ(r.hosts[9], "h9");
  EXPECT_EQ(r.puertos[9], 109);
  std::vector<std::string> m = Mensajes();
  // Once per list that meets the cap.
  EXPECT_EQ(Empiezan(m, "[CFG][ruta 0][HOST 10]:MAX_IPS_BACKUP"), 2);
  // Ten host lines plus the two cap messages, which also start with "[CFG][ruta 0][HOST ".
  EXPECT_EQ(Empiezan(m, "[CFG][ruta 0][HOST "), 12);
  BorrarEntornoProxy(&env_);

  struct Caso {
    const char* item;
    const char* host;
    uint16_t puerto;
  } casos[] = {
      {"h", "h", 7777}, {"h:", "h", 0}, {"h:x", "h", 0}, {"h:8001", "h", 8001}, {"h:70001", "h", 70001 & 0xFFFF},
  };
  // A host item's port follows the same rules as a header's: none gives 7777, an empty or
  // non-numeric one gives 0, and 70001 is cut to 16 bits.
  for (const Caso& caso : casos) {
    ASSERT_EQ(Carga(std::string("[a:1]\nip morvale = ") + caso.item + "\n"), 0);
    EXPECT_STREQ(env_.puertos[0].lRutas[0].hosts[0], caso.host) << caso.item;
    EXPECT_EQ(env_.puertos[0].lRutas[0].puertos[0], caso.puerto) << caso.item;
    BorrarEntornoProxy(&env_);
  }
  // A host longer than 63 characters keeps its first 63.
  ASSERT_EQ(Carga("[a:1]\nip morvale = " + std::string(80, 'x') + ":5\n"), 0);
  EXPECT_EQ(env_.puertos[0].lRutas[0].hosts[0], std::string(63, 'x'));
}

TEST_F(LeerConfTest, FiftyOneListenersFailAfterMaxListeners) {
  std::string cfg;
  for (int i = 0; i < 51; ++i) cfg += "[127.0.0.1:" + std::to_string(20000 + i) + "]\nip morvale = h\n[]\n";
  EXPECT_EQ(Carga(cfg), 1);
  EXPECT_TRUE(EstaVacio(env_));
  std::vector<std::string> m = Mensajes();
  EXPECT_TRUE(Hay(m, "[CFG][mvlproxy.cfg][ln 151]: MAX_LISTENERS 50"));
  // The refused section's lines then read as lines between sections.
  EXPECT_TRUE(Hay(m, "[CFG][mvlproxy.cfg][ln 152]:error de formato en IP escucha."));
  EXPECT_EQ(Empiezan(m, "[CFG][ln 151]"), 0);
  EXPECT_TRUE(Hay(m, "[CFG][ln 148][listen 49][127.0.0.1:20049]"));
}

// Hitting the cap fails the load even though later sections still parse: the record ends empty and
// the cap is the only file-level message.
TEST_F(LeerConfTest, MaxListenersFailsTheLoadWhateverFollows) {
  std::string cfg;
  for (int i = 0; i < 50; ++i) cfg += "[127.0.0.1:" + std::to_string(20000 + i) + "]\nip morvale = h\n[]\n";
  // A 51st address, then a section of a port already there, which still reads.
  cfg += "[127.0.0.1:30000]\n[127.0.0.1:20000]\nip morvale = h2\n[]\n";
  EXPECT_EQ(Carga(cfg), 1);
  EXPECT_TRUE(EstaVacio(env_));
  std::vector<std::string> m = Mensajes();
  EXPECT_TRUE(Hay(m, "[CFG][mvlproxy.cfg][ln 151]: MAX_LISTENERS 50"));
  EXPECT_TRUE(Hay(m, "[CFG][ln 152][listen 0][127.0.0.1:20000]"));
  EXPECT_TRUE(Hay(m, "[CFG][ruta 1][HOST 0]h2:7777"));
  EXPECT_EQ(Empiezan(m, "[CFG][mvlproxy.cfg]"), 1);
}

// 60 filters pass the first capacity of 50, so the array grows again to 100, and the second
// message names its final address.
TEST_F(LeerConfTest, SixtyFiltersGrowTheArrayTwice) {
  std::string lista;
  for (int i = 0; i < 60; ++i) lista += (i ? "," : "") + std::to_string(1000 + i);
  ASSERT_EQ(Carga("[a:1]\nentidad = " + lista + "\nip morvale = h\n"), 0);
  const Ruta& r = env_.puertos[0].lRutas[0];
  ASSERT_EQ(r.nFiltros, 60);
  EXPECT_STREQ(r.lFiltros[59].min, "1059");
  std::vector<std::string> m = Mensajes();
  EXPECT_EQ(Empiezan(m, std::string("[CFG][ruta 0][filtro 0][realloc 50][") + kPuntero), 1);
  EXPECT_TRUE(Hay(m, "[CFG][ruta 0][filtro 50][realloc 100][" + Puntero(r.lFiltros) + "]"));
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const std::string& l) { return l.find("][realloc ") != std::string::npos && l.find("[filtro ") != std::string::npos; }), 2);
}

TEST_F(LeerConfTest, FilterCountStopsAtItsSixteenBits) {
  // Level 1 keeps the log small while 65536 filters are parsed, 250 on each line.
  Nivel(1);
  std::string cfg = "[a:1]\nip morvale = h\n";
  constexpr int kFiltros = 65536;
  for (int i = 0; i < kFiltros; i += 250) {
    cfg += "entidad = ";
    for (int j = i; j < std::min(i + 250, kFiltros); ++j) cfg += "1,";
    cfg += "\n";
  }
  EXPECT_EQ(Carga(cfg), 1);
  EXPECT_TRUE(EstaVacio(env_));
  // The 65536th filter, index 65535, is refused, since the count cannot go beyond 16 bits.
  EXPECT_TRUE(Hay(Mensajes(), "[CFG][ruta 0][filtro 65535]:demasiados filtros"));
}

TEST_F(LeerConfTest, LongLinesAreReadInPiecesOf1023Characters) {
  // 1023 characters and "xyz": the second piece is a line of its own.
  std::string larga = "ip morvale = " + std::string(1010, 'h');
  EXPECT_EQ(Carga("[a:1]\n" + larga + "xyz\n[]\n"), 1);
  std::vector<std::string> m = Mensajes();
  // The first piece still loads as a host, cut to 63 characters.
  EXPECT_TRUE(Hay(m, "[CFG][ruta 0][HOST 0]" + std::string(63, 'h') + ":7777"));
  EXPECT_TRUE(Hay(m, "[CFG][mvlproxy.cfg][ln 3][xyz]:formato opcion incorrecto.")) << m.back();

  // A line of exactly 1023 characters leaves its line end as an empty piece,
  // which counts as a line.
  std::string justa = "ip morvale = " + std::string(1010, 'h');
  EXPECT_EQ(Carga("[a:1]\n" + justa + "\nmal\n"), 1);
  EXPECT_TRUE(Hay(Mensajes(), "[CFG][mvlproxy.cfg][ln 4][mal]:formato opcion incorrecto."));
}

TEST_F(LeerConfTest, MissingFileAnswersTwoAndTouchesNothing) {
  // The marker shows that a missing file changes nothing in the record.
  env_.puertos[0].puerto = 99;  // a marker, not a loaded configuration
  EXPECT_EQ(LeerEntornoProxy(&env_, nullptr, nullptr), 2);
  EXPECT_EQ(env_.puertos[0].puerto, 99);
  // Cleared again so the record is left as the fixture built it.
  env_.puertos[0].puerto = 0;
  EXPECT_EQ(Mensajes(), std::vector<std::string>{"[LeerEntornoProxy][" + Puntero(&env_) + "]."});
}

TEST_F(LeerConfTest, FailedReloadLeavesTheStagingRecordEmpty) {
  ASSERT_EQ(Carga(kEjemplo), 0);
  // The date of the good load, against which the failed reload is checked.
  int64_t fecha = g_FechaCfg;
  BorrarEntornoProxy(&env_);
  std::vector<std::string> m = Mensajes();
  EXPECT_TRUE(EstaVacio(env_));
  // A newer date on the file, so the check below would catch a failed load that still recorded it.
  PonMtime("mvlproxy.cfg", fecha + 10);
  // A third section with a bad entity: it fails on route 2 after routes 0 and 1 were built.
  EXPECT_EQ(Carga(std::string(kEjemplo) + "[]\n[0.0.0.0:7777]\nentidad = 1Q\n"), 1);
  EXPECT_TRUE(EstaVacio(env_));
  EXPECT_EQ(g_FechaCfg, fecha);
  m = Mensajes();
  EXPECT_TRUE(Hay(m, "[CFG][ruta 2][filtro 0][1Q]:entidad incorrecta"));
  // What the failed load had built is released, as BorrarEntornoProxy does.
  EXPECT_EQ(Empiezan(m, "[BorrarEntornoProxy]["), 1);
  EXPECT_EQ(Empiezan(m, "[BorraEntorno0][Ruta0][Filtros "), 1);
  EXPECT_EQ(Empiezan(m, std::string("[BorraEntorno0][Ruta ") + kPuntero), 1);
}

TEST_F(LeerConfTest, CopiarEntornoProxySharesNoArrayWithItsSource) {
  ASSERT_EQ(Carga(kEjemplo), 0);
  ASSERT_EQ(CargaEn(&copia_, "[otra:5]\nentidad = 9\nip morvale = x\n"), 0);
  Mensajes();

  // The destination is the first argument. Its previous content is released first, as the
  // BorrarEntornoProxy line for copia_ shows.
  EXPECT_EQ(CopiarEntornoProxy(&copia_, &env_), 1);
  std::vector<std::string> m = Mensajes();
  EXPECT_EQ(m.front(), "[CopiarEntornoProxy][" + Puntero(&env_) + "][NIPs=1]");
  EXPECT_EQ(m[1], "[BorrarEntornoProxy][" + Puntero(&copia_) + "]");
  EXPECT_TRUE(Hay(m, "[CopiarRutas][Entorno 0][NRutas=2][" + Puntero(env_.puertos[0].lRutas) + "]"));
  EXPECT_TRUE(Hay(m, "[CopiarFiltrosRuta][" + Puntero(env_.puertos[0].lRutas[0].lFiltros) + "][Ruta0][NFiltros=2]"));
  // Only route 0 has filters, so only one filter array is copied; route 1 keeps a null filter
  // pointer.
  EXPECT_EQ(Empiezan(m, "[CopiarFiltrosRuta]"), 1);

  ASSERT_EQ(copia_.nPuertos, 1);
  const PuertoEscucha& c = copia_.puertos[0];
  EXPECT_STREQ(c.ipEscucha, "0.0.0.0");
  EXPECT_EQ(c.puerto, 7777);
  ASSERT_EQ(c.nRutas, 2);
  EXPECT_NE(c.lRutas, env_.puertos[0].lRutas);
  EXPECT_NE(c.lRutas[0].lFiltros, env_.puertos[0].lRutas[0].lFiltros);
  EXPECT_EQ(c.lRutas[1].lFiltros, nullptr);

  // The source goes away; the copy stands on its own.
  BorrarEntornoProxy(&env_);
  EXPECT_STREQ(c.lRutas[0].lFiltros[1].min, "A12345678");
  EXPECT_STREQ(c.lRutas[0].hosts[1], "host2");
  EXPECT_EQ(c.lRutas[1].tipo, 'L');
  EXPECT_EQ(c.lRutas[0].puertos[0], 7001);

  // Copying a record onto itself keeps it.
  EXPECT_EQ(CopiarEntornoProxy(&copia_, &copia_), 1);
  EXPECT_STREQ(copia_.puertos[0].lRutas[0].hosts[0], "host1");
}

TEST_F(LeerConfTest, BorrarEntornoProxyNamesEveryArrayItReleases) {
  // Two listeners with one filtered route each, so the release names a filter array and a route
  // array for each listener, in listener order.
  ASSERT_EQ(Carga(kEjemplo + std::string("[]\n[b:2]\nentidad = 1\nip morvale = z\n")), 0);
  Mensajes();
  const void* rutas0 = env_.puertos[0].lRutas;
  const void* filtros00 = env_.puertos[0].lRutas[0].lFiltros;
  const void* rutas1 = env_.puertos[1].lRutas;
  const void* filtros10 = env_.puertos[1].lRutas[0].lFiltros;
  BorrarEntornoProxy(&env_);
  EXPECT_TRUE(EstaVacio(env_));
  EXPECT_EQ(Mensajes(), (std::vector<std::string>{
                            "[BorrarEntornoProxy][" + Puntero(&env_) + "]",
                            "[BorraEntorno0][Ruta0][Filtros " + Puntero(filtros00) + "]",
                            "[BorraEntorno0][Ruta " + Puntero(rutas0) + "]",
                            "[BorraEntorno1][Ruta0][Filtros " + Puntero(filtros10) + "]",
                            "[BorraEntorno1][Ruta " + Puntero(rutas1) + "]",
                        }));
}

TEST_F(LeerConfTest, AllowedHostsTwelveLinesAndALongLine) {
  char ips[kMaxIpsPermitidas][kLargoIp];
  std::memset(ips, '#', sizeof ips);
  int n = -1;
  // Without a file the answer is still 0 and the count is set to 0.
  EXPECT_EQ(LeerIpsPermitidas(ips, &n), 0);  // no file
  EXPECT_EQ(n, 0);

  std::string fichero;
  // Each entry is padded with spaces and followed by an empty line and a whitespace-only line.
  // Those are skipped and the padding trimmed, so twelve entries are counted.
  for (int i = 0; i < 12; ++i) fichero += "  10.0.0." + std::to_string(i) + "  \r\n\n \t\n";
  Escribe("ipPermitidas.cfg", fichero);
  EXPECT_EQ(LeerIpsPermitidas(ips, &n), 0);
  EXPECT_EQ(n, 12);
  EXPECT_STREQ(ips[0], "10.0.0.0");
  EXPECT_STREQ(ips[9], "10.0.0.9");

  // 25 characters are two pieces, so two entries; 20 and a line end are one.
  Escribe("ipPermitidas.cfg", std::string("1234567890123456789012345\n") + "abcdefghijklmnopqrst\n" + "0.0.0.0");
  EXPECT_EQ(LeerIpsPermitidas(ips, &n), 0);
  EXPECT_EQ(n, 4);
  EXPECT_STREQ(ips[0], "123456789012345");
  EXPECT_STREQ(ips[1], "12345");
  EXPECT_STREQ(ips[2], "abcdefghijklmno");
  EXPECT_STREQ(ips[3], "0.0.0.0");

  // The start-up load reads them when given the place for the count.
  Escribe("mvlproxy.cfg", kEjemplo);
  // Given the places, the start-up load fills them and the skip message is not logged.
  EXPECT_EQ(LeerEntornoProxy(&env_, ips, &n), 0);
  EXPECT_EQ(n, 4);
  EXPECT_FALSE(Hay(Mensajes(), "[CFG]: no se leen IPs permitidas."));
}

TEST_F(LeerConfTest, CfgModificadaFollowsTheFileDate) {
  EXPECT_EQ(FechaCfg(), 0);
  // With no file, FechaCfg answers 0 and CfgModificada reports no change.
  EXPECT_EQ(CfgModificada(), 0);  // no file: unchanged
  ASSERT_EQ(Carga(kEjemplo), 0);
  int64_t fecha = Mtime("mvlproxy.cfg");
  EXPECT_EQ(FechaCfg(), fecha);
  EXPECT_EQ(g_FechaCfg, fecha);
  EXPECT_EQ(CfgModificada(), 0);

  PonMtime("mvlproxy.cfg", fecha + 60);
  // CfgModificada reports a change only when the file is newer than the recorded date; an older
  // date counts as unchanged.
  EXPECT_EQ(CfgModificada(), 1);
  PonMtime("mvlproxy.cfg", fecha - 60);  // an older copy put in place
  EXPECT_EQ(CfgModificada(), 0);

  // A change that fails to load keeps counting as a change until it loads.
  Escribe("mvlproxy.cfg", "mal\n");
  PonMtime("mvlproxy.cfg", fecha + 120);
  BorrarEntornoProxy(&env_);
  EXPECT_EQ(LeerEntornoProxy(&env_, nullptr, nullptr), 1);
  // The failed load kept the old date, so the newer file still counts as changed until a load
  // succeeds.
  EXPECT_EQ(CfgModificada(), 1);
  Escribe("mvlproxy.cfg", kEjemplo);
  PonMtime("mvlproxy.cfg", fecha + 180);
  EXPECT_EQ(LeerEntornoProxy(&env_, nullptr, nullptr), 0);
  EXPECT_EQ(g_FechaCfg, fecha + 180);
  EXPECT_EQ(CfgModificada(), 0);

  std::filesystem::remove("mvlproxy.cfg");
  // Once the file is removed, both answer 0 again.
  EXPECT_EQ(FechaCfg(), 0);
  EXPECT_EQ(CfgModificada(), 0);
}
