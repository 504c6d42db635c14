// Message and service names, the key base and queue ports, and the domain
// configuration file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/entorno.h"
#include "libmensa/ajustes.h"
#include "libmensa/distribuido.h"
#include "libmensa/mvlipc.h"
#include "libmensa/nombresipc.h"
#include "tests/support/en_proceso.h"

namespace {

using namespace prueba;

// Each row pairs a message ID with the name SignalGetName must return. 65536 + 4 gives "KeepAlive"
// because only the low 16 bits are compared. IDs with no entry, such as 5, 49, 207 and -1, give
// "UNKNOWN".
TEST(Nombres, SignalGetNameComparesTheLow16Bits) {
  const struct {
    int id;
    const char* nombre;
  } filas[] = {
      {0, "VOID"},   {1, "ON"},  {2, "OFF"},  {4, "KeepAlive"},
      {5, "UNKNOWN"},                                  // a gap in the table
      {65536 + 4, "KeepAlive"},                        // high bits ignored
      {10, "EOI"},   {14, "EOI"}, {11, "EOP"}, {21, "EOP"},  // names used twice
      {46, "E00.res"}, {49, "UNKNOWN"}, {130, "LeerLogPasarelas"}, {183, "DepReadSesionListG"},
      {206, "KillProcess"}, {207, "UNKNOWN"}, {-1, "UNKNOWN"},
  };
  for (const auto& f : filas) EXPECT_STREQ(SignalGetName(f.id), f.nombre) << f.id;
}

// Walks every 16-bit ID. NombreMensaje must be non-null exactly where SignalGetName returns
// something other than "UNKNOWN", so the two lookups agree on which IDs are valid.
TEST(Nombres, ExactlySeventySixMessageIdsHaveANameAndOnlyTheyAreValid) {
  int conNombre = 0;
  for (int id = 0; id <= 0xFFFF; ++id) {
    const bool tiene = mensa::NombreMensaje(id) != nullptr;
    EXPECT_EQ(tiene, std::string(SignalGetName(id)) != "UNKNOWN") << id;
    conNombre += tiene;
  }
  EXPECT_EQ(conNombre, 76);
}

// The type is compared on its low 16 bits, so 65536 + 'N' still names "MORVALE/P". A type with no
// service is printed as a signed 16-bit number: 0xFFFF prints as -1, 0x18000 keeps 0x8000 and
// prints as -32768, and 'M' prints as 77.
TEST(Nombres, NombreServicioGivesTheServiceOrTheSigned16BitNumber) {
  const struct {
    int type;
    const char* nombre;
  } filas[] = {
      {'N', "MORVALE/P"},  {'O', "MORVALE/G"},      {'z', "MORVALE/TCP"}, {'V', "MORVALE/FSRV"},
      {']', "MORVALE/SW"}, {65536 + 'N', "MORVALE/P"}, {70, "70"},         {0xFFFF, "-1"},
      {0x18000, "-32768"}, {'M', "77"},
  };
  for (const auto& f : filas) EXPECT_STREQ(NombreServicio(f.type), f.nombre) << f.type;
}

// Numbers come back in a buffer kept per thread. Two calls on one thread return the same pointer,
// so "70" is overwritten by "71", while the other thread's call writes elsewhere.
TEST(Nombres, TheNumberBufferIsSharedByCallsOfOneThreadOnly) {
  const char* a = NombreServicio(70);
  const char* b = NombreServicio(71);
  EXPECT_EQ(a, b) << "the next such call overwrites the text";
  EXPECT_STREQ(a, "71");
  const char* otro = nullptr;
  std::thread t([&] { otro = NombreServicio(72); });
  t.join();
  EXPECT_NE(otro, a);
  EXPECT_STREQ(a, "71") << "another thread's call leaves this thread's text alone";
}

// Worked rows: 8000 + 78 ('N') + 60000 = 68078, and 68078 - 65536 = 2542. -100 + 78 = -22, which
// wraps to 65514. 65536 wraps to 0.
TEST(Nombres, QueuePortIsKeyBasePlusTypePlusInstanceModulo65536) {
  const struct {
    int base, type, instance;
    uint16_t puerto;
  } filas[] = {
      {8000, 'N', 0, 8078},     {8000, 'z', 0, 8122},  {8000, 'V', 0, 8086},
      {8000, 'N', 60000, 2542},  // wraps
      {0, 0, 65536, 0},          {-100, 'N', 0, 65514}, {8000, 120, 0, 8120},
  };
  for (const auto& f : filas) EXPECT_EQ(mensa::PuertoQueue(f.base, f.type, f.instance), f.puerto) << f.instance;
}

// The rows expect the leading number of the value to be used: "12abc" gives 12, "abc" gives 0, a
// leading blank is skipped, an unset variable gives 8000, and a value past int range clamps to
// 2147483647.
TEST(Nombres, KeyBaseComesFromTheEnvironmentAtEveryRead) {
  // Windows has no empty variables: setting one to "" takes it out.
#ifdef _WIN32
  constexpr int kVacia = 8000;
#else
  constexpr int kVacia = 0;
#endif
  const struct {
    const char* valor;  // null: unset
    int base;
  } filas[] = {
      {nullptr, 8000}, {"9000", 9000}, {"12abc", 12}, {"abc", 0}, {"", kVacia}, {" 42", 42}, {"-3", -3},
      {"99999999999", 2147483647},  // clamped, never undefined
  };
  for (const auto& f : filas) {
    if (f.valor == nullptr) plataforma::QuitaVariable("MVL_IPC_KEY_BASE");
    else plataforma::PonVariable("MVL_IPC_KEY_BASE", f.valor);
    EXPECT_EQ(mensa::LeeKeyBase(), f.base) << (f.valor ? f.valor : "(unset)");
    // KeyBase must follow each change of the variable, so it cannot keep the value seen at its
    // first call in this process.
    EXPECT_EQ(mensa::KeyBase(), f.base);
  }
  // Leaves the variable unset so that later tests in this process read the default again.
  plataforma::QuitaVariable("MVL_IPC_KEY_BASE");
}

// Points MORVALE_HOME at a fresh temporary folder, so distribuido.cfg is read from there. TearDown
// unsets it again.
class Distribuido : public ::testing::Test {
 protected:
  void SetUp() override { plataforma::PonVariable("MORVALE_HOME", dir_.ruta().c_str()); }
  void TearDown() override { plataforma::QuitaVariable("MORVALE_HOME"); }
  void Escribe(const std::string& texto) { dir_.Escribe("distribuido.cfg", texto); }
  DirTemporal dir_;
};

TEST_F(Distribuido, GetDomainServerFindsTheHostOfTheType) {
  const std::string largo(100, 'h');
  const struct {
    const char* nombre;
    std::string fichero;  // empty: no file
    int type;
    std::string host;
  } filas[] = {
      {"the last line counts and the port is cut", "morvalep,10.1.2.3:9000\nmorvalep,10.1.2.4\n", 'N', "10.1.2.4"},
      {"a type without a row is listed by number", "70,host70\n", 70, "host70"},
      {"names are compared with case", "MORVALEP,10.0.0.1\n", 'N', "127.0.0.1"},
      {"lines without a comma are ignored", "morvaleg\nmorvaleg,h1\nmorvaleg\n", 'O', "h1"},
      {"the host is not trimmed", "morvalesw, con blancos \n", ']', " con blancos "},
      {"a text file's CR LF ends the line", "mvlfilesrv,10.9.9.9\r\n", 'V', "10.9.9.9"},
      {"the host is cut to 79 characters", "mvlalsrv," + largo + "\n", 'n', largo.substr(0, 79)},
      {"other servers' lines do not count", "morvaleg,1.1.1.1\n", 'N', "127.0.0.1"},
      {"an empty host stands", "morvalep,\n", 'N', ""},
      {"a long line is read in pieces", std::string(254, 'x') + "morvalera_c,trozo\n", '^', "trozo"},
      {"no file", "", 'N', "127.0.0.1"},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(f.nombre);
    if (f.fichero.empty()) unlink((dir_ / "distribuido.cfg").c_str());
    else Escribe(f.fichero);
    // The '#' fill means std::string(buf) only stops at the right place if GetDomainServer writes
    // the terminator itself.
    char buf[kIpcHostLen + 8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(GetDomainServer(buf, f.type), static_cast<int>(f.host.size()));
    EXPECT_EQ(std::string(buf), f.host);
  }
  // A null buffer is accepted and yields 0.
  EXPECT_EQ(GetDomainServer(nullptr, 'N'), 0);
}

// chdir and unsetting MORVALE_HOME change the whole process, so this test runs in a child. Without
// MORVALE_HOME, the file is looked for in the working directory.
TEST(DistribuidoSinHome, TheFileIsLookedForInTheWorkingDirectory) {
  EnProcesoPropio([] {
    const DirTemporal dir;
    ASSERT_EQ(chdir(dir.ruta().c_str()), 0);
    plataforma::QuitaVariable("MORVALE_HOME");
    std::ofstream("distribuido.cfg") << "morvaleg,aqui\n";
    IpcServerEntry e{};
    e.key = 'O';
    // The lookup takes the type from e.key and writes the host into e.host.
    DomainServerLookup(&e);
    EXPECT_STREQ(e.host, "aqui");
    unlink("distribuido.cfg");
  });
}

}  // namespace
