/*
 * Tests the reader of registry export files. The fixture writes the file into a temporary
 * directory and points MVL_REGISTRY at it in SetUp, so AbreClave in each test reads that file and
 * nothing else. AbreClave fills a Clave. LeeDword, LeeCadena and LeeValor then read named values
 * from it until CierraClave. Interpreta is tested apart, straight on text: it parses a whole
 * export into sections of values, with no key opened.
 */
#include "platform/registro.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/support/ficheros.h"

namespace {

using registro::Clave;

// A registry file in a temporary directory, named by MVL_REGISTRY for the test.
class Registro : public ::testing::Test {
 protected:
  // Only the variable is set here. The file exists once a test calls Escribe, which is how the
  // missing-file test sees kNoEncontrado.
  void SetUp() override {
    ruta_ = dir_ + "/registry.reg";
    setenv("MVL_REGISTRY", ruta_.c_str(), 1);
  }
  // Unset so that no later test reads a path whose directory is removed with temporal_.
  void TearDown() override { unsetenv("MVL_REGISTRY"); }
  void Escribe(const std::string& texto) { prueba::EscribeFichero(ruta_, texto); }
  prueba::DirTemporal temporal_;
  // temporal_ is declared before dir_, so it is constructed first and dir_ can take its path.
  const std::string dir_ = temporal_.ruta();
  std::string ruta_;
};

// Mixes CRLF and bare LF endings, a value continued on the next line, comments, malformed DWORDs
// and a user-hive section, which must not override the machine hive.
constexpr const char* kEjemplo =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; the gateway service\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\MORVALE\\mvlproxyserv]\r\n"
    "\"NivelLog\"=dword:00000002\r\n"
    "\"TiempoComprobacionCfg\"=dword:0000000a\r\n"
    "\"HostActivo\"=dword:00000000\r\n"
    "\"Texto\"=\"con \\\"comillas\\\" y \\\\ barra\"\r\n"
    "\"Datos\"=hex:01,02,\\\r\n"
    "  ff\r\n"
    "\"Lista\"=hex(7):61,00,00,00\r\n"
    "@=\"por defecto\"\r\n"
    "\"Roto\"=dword:xyz\r\n"
    "\"Largo\"=dword:123456789\r\n"
    "    ; an indented comment\r\n"
    "[HKEY_CURRENT_USER\\SOFTWARE\\MORVALE\\mvlproxyserv]\r\n"
    "\"NivelLog\"=dword:00000009\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\MORVALE\\otro\\sub]\n"
    "\"X\"=dword:ffffffff\n";

TEST_F(Registro, ValuesOfEveryKindAreReadAsWindowsKeepsThem) {
  Escribe(kEjemplo);
  Clave c;
  ASSERT_EQ(registro::AbreClave("SOFTWARE\\MORVALE\\mvlproxyserv", c), 0);
  struct Caso {
    const char* nombre;
    int err;
    uint32_t dword;
  };
  // Each row: the value, what LeeDword answers, the number when it answers 0.
  const Caso casos[] = {
      {"NivelLog", 0, 2},
      {"TiempoComprobacionCfg", 0, 10},
      {"HostActivo", 0, 0},
      {"nivellog", 0, 2},                     // names compare without regard to case
      {"Texto", EINVAL, 0},                   // a string is not a DWORD
      {"Roto", registro::kNoEncontrado, 0},   // unreadable line: the value is absent
      {"Largo", registro::kNoEncontrado, 0},  // more than 8 hex digits
      {"NoExiste", registro::kNoEncontrado, 0},
  };
  for (const Caso& k : casos) {
    // A sentinel, so a success that never writes v shows as a wrong number.
    uint32_t v = 12345;
    EXPECT_EQ(registro::LeeDword(c, k.nombre, v), k.err) << k.nombre;
    if (k.err == 0) {
      EXPECT_EQ(v, k.dword) << k.nombre;
    }
  }
  std::string s;
  ASSERT_EQ(registro::LeeCadena(c, "Texto", s), 0);
  EXPECT_EQ(s, "con \"comillas\" y \\ barra");
  // An empty name reads the "@" default value.
  ASSERT_EQ(registro::LeeCadena(c, "", s), 0);
  EXPECT_EQ(s, "por defecto");

  uint8_t buf[8] = {};
  uint32_t tipo = 0, tam = sizeof buf;
  // The continued "Datos" line joins "01,02," with "ff" into 3 bytes.
  ASSERT_EQ(registro::LeeValor(c, "Datos", &tipo, buf, &tam), 0);
  EXPECT_EQ(tipo, registro::kTipoBinario);
  ASSERT_EQ(tam, 3u);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[2], 0xff);
  // With a 2-byte buffer the call answers kMasDatos and still sets tam to the 3 bytes needed.
  tam = 2;
  EXPECT_EQ(registro::LeeValor(c, "Datos", &tipo, buf, &tam), registro::kMasDatos);
  EXPECT_EQ(tam, 3u);
  tam = 0;
  // A null buffer with tam 0 asks only for type and size. hex(7) gives 4 bytes.
  ASSERT_EQ(registro::LeeValor(c, "Lista", &tipo, nullptr, &tam), 0);
  EXPECT_EQ(tipo, registro::kTipoMultiCadena);
  EXPECT_EQ(tam, 4u);
  registro::CierraClave(c);
  uint32_t v;
  // The same Clave, once closed, must fail rather than keep answering.
  EXPECT_NE(registro::LeeDword(c, "NivelLog", v), 0) << "a closed key reads nothing";
}

TEST_F(Registro, KeysExistWhenNamedOrParentOfOneAndOnlyInTheMachineHive) {
  Escribe(kEjemplo);
  struct Caso {
    const char* ruta;
    int err;
  };
  // A trailing backslash and any letter case still name the key. A key that only exists as the
  // parent of a named one opens. A key that merely shares a name prefix does not.
  const Caso casos[] = {
      {"SOFTWARE\\MORVALE\\mvlproxyserv", 0},
      {"software\\morvale\\MVLPROXYSERV", 0},
      {"SOFTWARE\\MORVALE\\mvlproxyserv\\", 0},
      {"SOFTWARE\\MORVALE", 0},                          // parent of named keys
      {"SOFTWARE\\MORVALE\\otro", 0},
      {"SOFTWARE\\MORVALE\\mvlproxyservB", registro::kNoEncontrado},
      {"SOFTWARE\\MORVALE\\mvlproxy", registro::kNoEncontrado},  // a prefix is no parent
      {"SOFTWARE\\MORVALE\\otro\\sub\\mas", registro::kNoEncontrado},
  };
  for (const Caso& k : casos) {
    Clave c;
    EXPECT_EQ(registro::AbreClave(k.ruta, c), k.err) << k.ruta;
  }
  // The value of the user hive never shows through.
  Clave c;
  ASSERT_EQ(registro::AbreClave("SOFTWARE\\MORVALE\\mvlproxyserv", c), 0);
  uint32_t v = 0;
  ASSERT_EQ(registro::LeeDword(c, "NivelLog", v), 0);
  EXPECT_EQ(v, 2u);
  // Reopening into the same Clave moves it to the new key.
  ASSERT_EQ(registro::AbreClave("SOFTWARE\\MORVALE\\otro\\sub", c), 0);
  ASSERT_EQ(registro::LeeDword(c, "X", v), 0);
  EXPECT_EQ(v, 0xffffffffu);
}

TEST_F(Registro, MissingFileIsAKeyNotFoundAndAnUnreadableOneAnError) {
  Clave c;
  EXPECT_EQ(registro::AbreClave("SOFTWARE\\MORVALE\\mvlproxyserv", c), registro::kNoEncontrado);
  // A directory in place of the file cannot be read.
  setenv("MVL_REGISTRY", dir_.c_str(), 1);
  int err = registro::AbreClave("SOFTWARE\\MORVALE\\mvlproxyserv", c);
  EXPECT_NE(err, 0);
  EXPECT_NE(err, registro::kNoEncontrado);
}

TEST_F(Registro, Utf16FileAsTheRegistryEditorWritesIt) {
  std::string texto =
      "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\MORVALE\\x]\r\n"
      "\"Nombre\"=\"Pasarela \xC3\xA1\"\r\n\"NivelLog\"=dword:00000003\r\n";
  // UTF-8 to UTF-16LE for the characters used here (all in the BMP, one or two bytes).
  std::string utf16 = "\xFF\xFE";
  // Two-byte UTF-8 becomes one 16-bit unit. For example, lead byte 0xC4 with 0x80 gives
  // (0x04<<6)|0x00 = 0x100, written low byte first as 00 01.
  for (size_t i = 0; i < texto.size(); ++i) {
    uint32_t cp = static_cast<uint8_t>(texto[i]);
    if (cp >= 0xC0) cp = ((cp & 0x1F) << 6) | (static_cast<uint8_t>(texto[++i]) & 0x3F);
    utf16 += static_cast<char>(cp & 0xFF);
    utf16 += static_cast<char>(cp >> 8);
  }
  Escribe(utf16);
  Clave c;
  ASSERT_EQ(registro::AbreClave("SOFTWARE\\MORVALE\\x", c), 0);
  uint32_t v = 0;
  EXPECT_EQ(registro::LeeDword(c, "NivelLog", v), 0);
  EXPECT_EQ(v, 3u);
  std::string s;
  ASSERT_EQ(registro::LeeCadena(c, "Nombre", s), 0);
  EXPECT_EQ(s, "Pasarela \xC3\xA1");
}

// Sections "A" and "a" merge and "HKLM" counts as the machine hive. The "[-...]" section and the
// value before any section are dropped, leaving 2 sections.
TEST(RegistroInterpreta, LaterLinesReplaceEarlierOnesAndSectionsMerge) {
  registro::Contenido c = registro::Interpreta(
      "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:1\n[HKLM\\B]\n\"w\"=dword:2\n"
      "[HKEY_LOCAL_MACHINE\\a]\n\"V\"=dword:3\n[-HKEY_LOCAL_MACHINE\\C]\n\"z\"=dword:4\n"
      "\"huerfano\"=\"sin seccion\"\n");
  ASSERT_EQ(c.size(), 2u);
  // "v" then "V" leave one entry, stored as "V", holding the later value.
  ASSERT_EQ(c["A"].count("V"), 1u);
  // For dword 3 the first data byte is 3, so the low byte comes first.
  EXPECT_EQ(c["A"]["V"].datos[0], 3);
  EXPECT_EQ(c["B"]["W"].datos[0], 2);
}

}  // namespace
