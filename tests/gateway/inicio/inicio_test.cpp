// Start-up, settings and end routine of the gateway, run in this process in a
// temporary working directory.
#include "gateway/inicio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/alarma/alarma.h"
#include "gateway/estado.h"
#include "journal/notum.h"
#include "tests/support/dir_trabajo.h"
#include "tests/support/pasarela.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Each test runs in its own directory with the level log off, and leaves the
// process-wide state of the gateway as it found it.
class InicioTest : public prueba::ConDiarioPropio {
 protected:
  // Saves any MVL_DBGL the process had and removes it, so every test starts with the variable
  // unset and a value a test sets does not reach the next one; TearDown puts the saved value back.
  void SetUp() override {
    prueba::ConDiarioPropio::SetUp();
    ApagaNivelLog();
    const char* dbgl = getenv("MVL_DBGL");
    if (dbgl != nullptr) dbglAnterior_ = dbgl;
    unsetenv("MVL_DBGL");
  }
  // Resets every process-wide value the start-up fills (configuration, no-trace table,
  // allowed-host count, rotation size), so the next test does not inherit them.
  void TearDown() override {
    ApagaNivelLog();
    BorrarEntornoProxy(&g_EntornoProxy);
    std::memset(g_IpsSinTraza, 0, sizeof g_IpsSinTraza);
    g_nIpsPermitidas = 0;
    LogTamanoRotacion(0);
    if (dbglAnterior_) {
      setenv("MVL_DBGL", dbglAnterior_->c_str(), 1);
    } else {
      unsetenv("MVL_DBGL");
    }
    prueba::ConDiarioPropio::TearDown();
  }

  // Turns the level log off and closes the file a start-up may have opened for it.
  static void ApagaNivelLog() {
    // Reads the current level-log settings to keep their file. The file is closed only after
    // AlarmaSet has switched the log off, so nothing writes to a closed stream; stderr is never
    // closed.
    AlarmaCfg* actual = AlarmaInit(0, nullptr);
    FILE* fp = actual->fp;
    AlarmaCfg apagado{0, nullptr};
    AlarmaSet(&apagado);
    if (fp != nullptr && fp != stderr) fclose(fp);
  }

  // One listener, one route with a filter, a main host and a backup.
  static void EscribeConfiguracion() {
    Escribe("mvlproxy.cfg",
            e2e::Seccion(7777, {"127.0.0.1:7001", "127.0.0.1:7002"}, "entidad = 100000000:199999999\n"));
  }

  // nullopt when MVL_DBGL was not set, so TearDown unsets it rather than setting it to an empty
  // value.
  std::optional<std::string> dbglAnterior_;
};

// --- the no-trace list ----------------------------------------------------------

struct CasoSinTraza {
  const char* nombre;
  std::string contenido;
  std::array<const char*, kMaxIpsSinTraza> slots;  // expected table; "" for empty
  std::vector<std::string> diario;                 // expected journal, in order
};

std::string OnceLineas(const char* fin) {
  std::string s;
  for (int i = 1; i <= 11; ++i) s += "10.0.0." + std::to_string(i) + fin;
  return s;
}

// The journal for eleven lines: ten numbered entries and one warning, with nothing for the
// eleventh line.
std::vector<std::string> DiezEntradasYAviso() {
  std::vector<std::string> v;
  for (int i = 1; i <= 10; ++i) v.push_back("IP sin traza (" + std::to_string(i) + "): 10.0.0." + std::to_string(i));
  v.push_back("Solo se admiten 10 IPs sin traza. Se ignora el resto");
  return v;
}

const char* const kLargo = "Fichero ipnotraza.cfg invalido. Longitud de IP excedida";
const char* const kInvalida = "Fichero ipnotraza.cfg invalido. IP invalida";

std::vector<CasoSinTraza> CasosSinTraza() {
  std::array<const char*, 10> dos = {"10.0.0.1", "10.0.0.22", "", "", "", "", "", "", "", ""};
  std::vector<std::string> diarioDos = {"IP sin traza (1): 10.0.0.1", "IP sin traza (2): 10.0.0.22"};
  // A null entry here means that slot i is expected to hold "10.0.0.<i+1>".
  std::array<const char*, 10> diez{};
  for (int i = 0; i < 10; ++i) diez[i] = nullptr;
  // In ElevenLinesCrLfLastWithout the final "\r\n" is cut off, so the eleventh line ends at the
  // end of the file.
  return {
      {"LineFeeds", "10.0.0.1\n10.0.0.22\n", dos, diarioDos},
      {"CarriageReturnLineFeeds", "10.0.0.1\r\n10.0.0.22\r\n", dos, diarioDos},
      {"LastLineWithoutLineFeed", "10.0.0.1\n10.0.0.22", dos, diarioDos},
      // A carriage return as the very last byte ends the last line.
      {"LastLineEndsInCarriageReturn", "10.0.0.1\r\n10.0.0.22\r", dos, diarioDos},
      {"FifteenCharacters",
       "192.168.100.200\n",
       {"192.168.100.200", "", "", "", "", "", "", "", "", ""},
       {"IP sin traza (1): 192.168.100.200"}},
      // Sixteen characters: the rest of the file is not read.
      {"SixteenCharactersStopsReading", "192.168.100.2001\n10.0.0.1\n", {"", "", "", "", "", "", "", "", "", ""}, {kLargo}},
      {"SixteenCharactersKeepsEarlierEntries",
       "10.0.0.1\n1234567890123456\n10.0.0.2\n",
       {"10.0.0.1", "", "", "", "", "", "", "", "", ""},
       {"IP sin traza (1): 10.0.0.1", kLargo}},
      {"SixteenCharactersOnLastLineWithoutLineFeed",
       "10.0.0.1\n1234567890123456",
       {"10.0.0.1", "", "", "", "", "", "", "", "", ""},
       {"IP sin traza (1): 10.0.0.1", kLargo}},
      // A refused line still counts: the valid one after it is line 2, in slot 1.
      {"ShortFirstLineThenValidSecond",
       "1.2.3\n10.0.0.2\n",
       {"", "10.0.0.2", "", "", "", "", "", "", "", ""},
       {kInvalida, "IP sin traza (2): 10.0.0.2"}},
      // Empty lines count too, without a word.
      {"EmptyLinesCountSilently", "\n\r\n10.0.0.3\n", {"", "", "10.0.0.3", "", "", "", "", "", "", ""}, {"IP sin traza (3): 10.0.0.3"}},
      {"ElevenLines", OnceLineas("\n"), diez, DiezEntradasYAviso()},
      {"ElevenLinesCrLfLastWithout", OnceLineas("\r\n").substr(0, OnceLineas("\r\n").size() - 2), diez, DiezEntradasYAviso()},
  };
}

class SinTrazaTest : public InicioTest, public ::testing::WithParamInterface<CasoSinTraza> {};

TEST_P(SinTrazaTest, LoadsTableAndJournals) {
  const CasoSinTraza& caso = GetParam();
  Escribe("ipnotraza.cfg", caso.contenido);
  // Fills the process-wide g_IpsSinTraza, which TearDown clears.
  LeerIpsSinTraza("ipnotraza.cfg");
  for (int i = 0; i < kMaxIpsSinTraza; ++i) {
    // A null row entry stands for "10.0.0.<i+1>" (the eleven-line files).
    std::string esperado = caso.slots[i] != nullptr ? caso.slots[i] : "10.0.0." + std::to_string(i + 1);
    EXPECT_STREQ(g_IpsSinTraza[i], esperado.c_str()) << "slot " << i;
  }
  // The whole journal must match, in order, so an extra or missing line fails the case.
  EXPECT_EQ(Textos(), caso.diario);
}

INSTANTIATE_TEST_SUITE_P(Casos, SinTrazaTest, ::testing::ValuesIn(CasosSinTraza()),
                         [](const auto& info) { return std::string(info.param.nombre); });

TEST_F(InicioTest, MissingNoTraceFileEmptiesTheListSilently) {
  // A leftover entry, to show that a missing file clears the table instead of keeping what was
  // there.
  std::strcpy(g_IpsSinTraza[3], "10.9.9.9");
  LeerIpsSinTraza("ipnotraza.cfg");
  for (const auto& slot : g_IpsSinTraza) EXPECT_STREQ(slot, "");
  EXPECT_THAT(Textos(), IsEmpty());
  EXPECT_TRUE(IpConTraza("10.9.9.9"));
}

TEST_F(InicioTest, IpConTrazaComparesWholeTextsOfFilledSlots) {
  Escribe("ipnotraza.cfg", "1.2.3\n10.0.0.1\n");
  LeerIpsSinTraza("ipnotraza.cfg");
  struct {
    const char* ip;
    bool traza;
  } casos[] = {
      {"10.0.0.1", false},
      {"10.0.0.10", true},  // the entry is not a prefix
      {"10.0.0.", true},
      {"", true},           // the empty slot left by the refused line matches nothing
      {"1.2.3", true},      // a refused line is not stored
      {nullptr, true},
  };
  // A true answer means the address is traced; only an exact match with a filled slot gives false.
  for (const auto& c : casos) EXPECT_EQ(IpConTraza(c.ip), c.traza) << (c.ip ? c.ip : "(null)");
}

// --- IniciaProxy -------------------------------------------------------------------

TEST_F(InicioTest, StartJournalsBannerLoadsConfigurationAndNoTraceList) {
  EscribeConfiguracion();
  Escribe("ipnotraza.cfg", "10.1.1.1\n");
  // Nonzero before start-up, to show that IniciaProxy resets both counters to 0.
  g_nAccept = 3;
  g_nConexiones = 4;
  ASSERT_EQ(IniciaProxy("nivel.log"), 1);
  EXPECT_EQ(g_EntornoProxy.nPuertos, 1);
  EXPECT_EQ(g_EntornoProxy.puertos[0].puerto, 7777);
  EXPECT_FALSE(IpConTraza("10.1.1.1"));
  EXPECT_EQ(g_nAccept, 0);
  EXPECT_EQ(g_nConexiones, 0);
  std::vector<std::string> diario = Textos();
  ASSERT_FALSE(diario.empty());
  EXPECT_EQ(diario.front(), "Morvale/PX V52.1.3");
  EXPECT_THAT(diario, Contains("IP sin traza (1): 10.1.1.1"));
}

TEST_F(InicioTest, UnreadableConfigurationFailsAndJournals) {
  struct {
    const char* nombre;
    std::optional<std::string> cfg;
  } casos[] = {
      {"missing", std::nullopt},
      {"invalid", std::string("# not a header\n")},
      {"no listener", std::string("\n\n")},
  };
  for (const auto& c : casos) {
    // Each case starts without the previous case's files.
    std::filesystem::remove("mvlproxy.cfg");
    std::filesystem::remove("log.txt");
    if (c.cfg) Escribe("mvlproxy.cfg", *c.cfg);
    Escribe("ipnotraza.cfg", "10.1.1.1\n");
    // 0 is the start-up's failure answer. Each case must fail before the no-trace list is read.
    EXPECT_EQ(IniciaProxy(nullptr), 0) << c.nombre;
    std::vector<std::string> diario = Textos();
    EXPECT_THAT(diario, Contains("Error de lectura en configuracion Morvale/PX")) << c.nombre;
    // Nothing after the configuration is done.
    EXPECT_THAT(diario, Not(Contains("IP sin traza (1): 10.1.1.1"))) << c.nombre;
    // A failed load leaves the process-wide configuration with no listener.
    EXPECT_EQ(g_EntornoProxy.nPuertos, 0) << c.nombre;
  }
}

TEST_F(InicioTest, AllowedHostsAreCappedAtTen) {
  struct {
    int lineas;
    bool aviso;
  } casos[] = {{10, false}, {12, true}};
  for (const auto& c : casos) {
    // IniciaProxy loads into g_EntornoProxy, so the previous round's configuration is released
    // first.
    BorrarEntornoProxy(&g_EntornoProxy);
    std::filesystem::remove("log.txt");
    EscribeConfiguracion();
    std::string ips;
    for (int i = 1; i <= c.lineas; ++i) ips += "10.2.0." + std::to_string(i) + "\n";
    Escribe("ipPermitidas.cfg", ips);
    ASSERT_EQ(IniciaProxy(nullptr), 1);
    EXPECT_EQ(g_nIpsPermitidas, 10) << c.lineas;
    EXPECT_STREQ(g_IpsPermitidas[9], "10.2.0.10");
    std::string aviso = "Configuradas " + std::to_string(c.lineas) + " IPs permitidas (MAX=10). Se ignora el resto";
    EXPECT_EQ(::testing::Matches(Contains(aviso))(Textos()), c.aviso) << c.lineas;
  }
}

struct CasoNivel {
  const char* nombre;
  const char* dbgl;  // null: unset
  int nivel;
  bool fichero;                  // the level log file is created
  std::vector<std::string> con;  // level-log texts expected
  std::vector<std::string> sin;  // level-log texts not expected
};

class NivelLogTest : public InicioTest, public ::testing::WithParamInterface<CasoNivel> {};

TEST_P(NivelLogTest, LevelFromEnvironment) {
  const CasoNivel& caso = GetParam();
  // The fixture has already removed MVL_DBGL, so a null `dbgl` runs the start-up with the variable
  // absent.
  if (caso.dbgl != nullptr) setenv("MVL_DBGL", caso.dbgl, 1);
  EscribeConfiguracion();
  ASSERT_EQ(IniciaProxy("nivel.log"), 1);
  EXPECT_EQ(AlarmaNivel(), caso.nivel);
  // Ends the gateway, which writes "[xEndProxy]" to the level log, before the file is read.
  xEndProxy();
  EXPECT_EQ(std::filesystem::exists("nivel.log"), caso.fichero);
  std::string log = Lee("nivel.log");
  for (const auto& t : caso.con) EXPECT_THAT(log, HasSubstr(t));
  for (const auto& t : caso.sin) EXPECT_THAT(log, Not(HasSubstr(t)));
  // The journal does not depend on the level log.
  EXPECT_THAT(Textos(), Contains("Morvale/PX V52.1.3"));
}

// The cases pin which texts each level shows: "nivel log_info" only at level 1, the listener and
// host lines at level 2 but not its realloc lines, and no level-log file at level 0.
INSTANTIATE_TEST_SUITE_P(
    Casos, NivelLogTest,
    ::testing::Values(
        CasoNivel{"Unset", nullptr, 1, true, {"[nivel.log]:nivel log_info\n", "[xEndProxy]\n"}, {"[CFG][ln 1]"}},
        CasoNivel{"Zero", "0", 0, false, {}, {}},
        // Not a number reads as 0.
        CasoNivel{"NotANumber", "abc", 0, false, {}, {}},
        // Beyond int: the highest level, not an overflow.
        CasoNivel{"Huge", "99999999999", 2147483647, true, {"[xEndProxy]\n"}, {"nivel log_info"}},
        CasoNivel{"Two",
                  "2",
                  2,
                  true,
                  {"[CFG][ln 1][listen 0][127.0.0.1:7777]\n", "[CFG][ruta 0][HOST 1]127.0.0.1:7002\n", "[xEndProxy]\n"},
                  {"nivel log_info", "[CFG][ruta 0][realloc"}}),
    [](const auto& info) { return std::string(info.param.nombre); });

TEST_F(InicioTest, RotationSizeComesFromParameterFile) {
  struct {
    const char* nombre;
    std::optional<std::string> dat;
    bool rota;
  } casos[] = {
      {"set", std::string("LOGF_MAX = 300\n"), true},
      {"other parameter", std::string("OTRO = 300\n"), false},
      {"missing file", std::nullopt, false},
  };
  for (const auto& c : casos) {
    // Cleared before each case, so a size set by the previous case cannot cause the rotation.
    LogTamanoRotacion(0);
    BorrarEntornoProxy(&g_EntornoProxy);
    for (const char* f : {"log.txt", "log.txt.1", "logindex.txt", "logindex.txt.1", "morvalepx.dat"}) {
      std::filesystem::remove(f);
    }
    if (c.dat) Escribe("morvalepx.dat", *c.dat);
    EscribeConfiguracion();
    ASSERT_EQ(IniciaProxy(nullptr), 1) << c.nombre;
    // Enough events to pass 300 bytes several times over.
    for (int i = 0; i < 12; ++i) LogInsertaEntrada(nullptr, "evento de relleno para pasar el limite");
    EXPECT_EQ(std::filesystem::exists("log.txt.1"), c.rota) << c.nombre;
  }
}

// --- xEndProxy --------------------------------------------------------------------

TEST_F(InicioTest, EndReleasesConfigurationOnlyWhenNothingCanReadIt) {
  struct {
    const char* nombre;
    bool otroHilo;
    int enApertura;
    bool liberada;
  } casos[] = {
      {"accept loop's thread, no set-up phase", false, 0, true},
      {"accept loop's thread, a set-up phase running", false, 1, false},
      {"another thread (signal, service stop)", true, 0, false},
  };
  for (const auto& c : casos) {
    BorrarEntornoProxy(&g_EntornoProxy);
    EscribeConfiguracion();
    ASSERT_EQ(IniciaProxy(nullptr), 1) << c.nombre;
    // Set after the start-up, because IniciaProxy sets the count back to 0.
    g_nAccept = c.enApertura;
    if (c.otroHilo) {
      // Run on its own thread and joined, so xEndProxy sees a thread other than the one that ran
      // the start-up.
      std::thread(xEndProxy).join();
    } else {
      xEndProxy();
    }
    EXPECT_EQ(g_EntornoProxy.nPuertos == 0, c.liberada) << c.nombre;
    EXPECT_EQ(g_EntornoProxy.puertos[0].lRutas == nullptr, c.liberada) << c.nombre;
    // Back to 0, so the next round and TearDown do not see a set-up phase still running.
    g_nAccept = 0;
  }
}

// --- threads and semaphores ----------------------------------------------------------

void Marca(void* arg) { static_cast<std::atomic<int>*>(arg)->store(42); }

// LanzaThread answers 1 and leaves a joinable handle in the std::thread it is given.
TEST(LanzaThreadTest, RunsEntryWithArgumentAndStoresHandle) {
  std::atomic<int> marca{0};
  std::thread hilo;
  ASSERT_EQ(LanzaThread(&hilo, Marca, &marca), 1);
  ASSERT_TRUE(hilo.joinable());
  hilo.join();
  EXPECT_EQ(marca.load(), 42);
}

TEST(LanzaThreadTest, RefusesWhatCannotBeStarted) {
  std::atomic<int> marca{0};
  std::thread ocupado(Marca, &marca);
  std::thread::id id = ocupado.get_id();
  // A place that still holds a running thread would lose it.
  EXPECT_EQ(LanzaThread(&ocupado, Marca, &marca), 0);
  EXPECT_EQ(ocupado.get_id(), id);
  ocupado.join();
  std::thread vacio;
  // A null entry point or a null handle is refused with 0, and nothing is started.
  EXPECT_EQ(LanzaThread(&vacio, nullptr, &marca), 0);
  EXPECT_EQ(LanzaThread(nullptr, Marca, &marca), 0);
  EXPECT_FALSE(vacio.joinable());
}

TEST(SemaforoTest, CountNeverExceedsOne) {
  Semaforo* s = nullptr;
  ASSERT_EQ(SemaforoCrea(&s), 1);
  ASSERT_NE(s, nullptr);
  // The count is at most 1: a second post answers 0, and after a wait there is room again.
  EXPECT_EQ(SemaforoPublica(s), 1);
  EXPECT_EQ(SemaforoPublica(s), 0);  // already at its maximum
  EXPECT_EQ(SemaforoEspera(s), 1);
  EXPECT_EQ(SemaforoPublica(s), 1);  // room again after the wait
  EXPECT_EQ(SemaforoEspera(s), 1);
  SemaforoCierra(s);
  // Null handles are refused with 0.
  EXPECT_EQ(SemaforoEspera(nullptr), 0);
  EXPECT_EQ(SemaforoPublica(nullptr), 0);
}

// The accept side closes the semaphore as soon as its wait returns, while the loop
// thread it started may still be inside its post.
struct Entrega {
  Semaforo* s;
  // Written by the started thread before its post, so once the wait returns the waiter can read
  // it.
  int copia;
  const int* original;
};

// Copies the value first and posts second; the post is the last use of the semaphore on this side.
void ConexionDePrueba(void* arg) {
  auto* e = static_cast<Entrega*>(arg);
  e->copia = *e->original;
  SemaforoPublica(e->s);
}

TEST(SemaforoTest, WaiterMayCloseRightAfterTheHandOff) {
  // Two hundred rounds, to give the race between the post and the close many chances to show.
  for (int i = 0; i < 200; ++i) {
    Entrega e{};
    ASSERT_EQ(SemaforoCrea(&e.s), 1);
    int original = i;
    e.original = &original;
    std::thread hilo;
    ASSERT_EQ(LanzaThread(&hilo, ConexionDePrueba, &e), 1);
    // Detached, so the semaphore is closed while the thread may still be inside its post.
    hilo.detach();
    ASSERT_EQ(SemaforoEspera(e.s), 1);
    SemaforoCierra(e.s);
    EXPECT_EQ(e.copia, i);
  }
}

}  // namespace
