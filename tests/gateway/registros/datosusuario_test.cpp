// The wire records byte by byte, the validators with their journal lines, the call
// key, the encapsulated record and the sends.
#include "common/sockets/red.h"
#include "gateway/datosusuario.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/ebcdic.h"
#include "gateway/estado.h"
#include "tests/support/dir_trabajo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copying raw memory into a vector lets EXPECT_EQ print the differing bytes of a struct.
Bytes BytesDe(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

// A well-formed user data record: called B7123456X, calling A1234567Z, application APLIC1.
Bytes DatosValidos() {
  // The layout is byte 0 0x13, byte 1 version 0xA4, then two NIFs each stored as a letter, 4
  // packed-digit bytes and a letter, then the 6-character application, 20 bytes in all.
  return {0x13, 0xA4, 'B', 0x07, 0x12, 0x34, 0x56, 'X', 'A', 0x01, 0x23, 0x45, 0x67, 'Z',
          'A',  'P',  'L', 'I',  'C',  '1'};
}

// The offsets pin the packed wire layout. In the encapsulated record, user data starts at 4,
// identification at 39, port at 40, the 4-byte address at 42, name length at 47 and the 63-byte
// name from 48, with the terminator at 111.
TEST(Registros, LayoutsAreTheWireLayouts) {
  EXPECT_EQ(offsetof(DatosUsuario, nifLlamado), 2u);
  EXPECT_EQ(offsetof(DatosUsuario, nifLlamante), 8u);
  EXPECT_EQ(offsetof(DatosUsuario, aplicacion), 14u);
  EXPECT_EQ(offsetof(DatosEncapsulados, datosUsuario), 4u);
  EXPECT_EQ(offsetof(DatosEncapsulados, identificacion), 39u);
  EXPECT_EQ(offsetof(DatosEncapsulados, puerto), 40u);
  EXPECT_EQ(offsetof(DatosEncapsulados, ip), 42u);
  EXPECT_EQ(offsetof(DatosEncapsulados, longNombre), 47u);
  EXPECT_EQ(offsetof(DatosEncapsulados, nombre), 48u);
  EXPECT_EQ(offsetof(DatosEncapsulados, terminador), 111u);
  EXPECT_EQ(offsetof(PaqueteLiberacion, error), 4u);
  EXPECT_EQ(offsetof(PaqueteLiberacion, retorno), 8u);
}

// Fields are written most significant byte first, for example 7777 as 0x1E 0x61 and 1000 as 00 00
// 03 E8. Each value must also read back unchanged.
TEST(Registros, BigEndianFieldsRoundTrip) {
  struct Caso16 {
    uint16_t v;
    Bytes b;
  };
  for (const Caso16& c : {Caso16{0, {0, 0}}, Caso16{7777, {0x1E, 0x61}}, Caso16{0xFFFF, {0xFF, 0xFF}}}) {
    uint8_t b[2];
    EscribeBE16(b, c.v);
    EXPECT_EQ(BytesDe(b, 2), c.b) << c.v;
    EXPECT_EQ(LeeBE16(b), c.v);
  }
  struct Caso32 {
    uint32_t v;
    Bytes b;
  };
  for (const Caso32& c : {Caso32{1000, {0, 0, 0x03, 0xE8}}, Caso32{0x12345678, {0x12, 0x34, 0x56, 0x78}},
                          Caso32{0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}}) {
    uint8_t b[4];
    EscribeBE32(b, c.v);
    EXPECT_EQ(BytesDe(b, 4), c.b) << c.v;
    EXPECT_EQ(LeeBE32(b), c.v);
  }
}

TEST(Registros, ReleaseRecordBytes) {
  // The 12 bytes are a fixed head with the code in byte 3, error 1000 at offset 4 and return 25
  // (0x19) at offset 8, whatever the code.
  for (int codigo : {1, 5, 13}) {
    PaqueteLiberacion p = ConstruirLiberacion(codigo);
    Bytes esperado{0x0B, 0x13, 0xFE, static_cast<uint8_t>(codigo), 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x19};
    EXPECT_EQ(BytesDe(&p, sizeof p), esperado) << codigo;
    EXPECT_EQ(LeeBE32(p.error), 1000u);
    EXPECT_EQ(LeeBE32(p.retorno), 25u);
  }
}

TEST(Registros, ReleaseTexts) {
  struct Caso {
    int codigo;
    const char* texto;
  } casos[] = {
      {0, "OK"},
      {1, "Time Out."},
      {2, "Error en la conexion al exterior."},
      {3, "Error al enviar los datos de usuario al exterior."},
      {4, "Error al enviar datos."},
      {5, "La conexion se ha cerrado."},
      {6, "La conexion se ha caido."},
      {7, "La IP del HOST no esta permitida."},
      {8, "Error al Validar los Datos de Usuario Encapsulados."},
      {9, "Error al Validar los Datos de Usuario."},
      {10, "Datos de Usuario No interpretables."},
      {11, "Se han excedido el numero de conexiones soportadas."},
      {12, "Longitud de Datos de Usuario incorrectos."},
      {13, "Error en GetHostByName."},
      {14, ""},  // outside the table: no text rather than a stray read
      {-1, ""},
  };
  // Codes 0 to 13 index the text table; 14 and -1 fall outside it and give an empty string.
  for (const Caso& c : casos) EXPECT_STREQ(TextoLiberacion(c.codigo), c.texto) << c.codigo;
}

// ---- The call key ----

TEST(ClaveLogDeDatos, NifTexts) {
  // Each case puts one 6-byte NIF into both fields and checks the text that ConstruirClaveLog
  // derives from it.
  struct Caso {
    Bytes nif;  // first character, 4 digit bytes, last character
    const char* texto;
  } casos[] = {
      {{0x42, 0x07, 0x12, 0x34, 0x56, 0x58}, "B7123456X"},
      // a half above 9 ends the text after the digits before it
      {{0x42, 0x01, 0x23, 0x4F, 0x00, 0x58}, "B1234"},
      {{0x42, 0x00, 0xA0, 0x00, 0x00, 0x58}, "B0"},
      // the first digit byte shows as the first character of its hexadecimal value
      {{0x30, 0x12, 0x34, 0x56, 0x78, 0x41}, "01345678A"},
      {{0x30, 0x0A, 0x00, 0x00, 0x00, 0x41}, "0A000000A"},
      {{0x30, 0x85, 0x00, 0x00, 0x00, 0x41}, "08000000A"},
      // the last character is copied as it is; a 0 ends the text early
      {{0x5A, 0x09, 0x99, 0x99, 0x99, 0x00}, "Z9999999"},
  };
  for (const Caso& c : casos) {
    Bytes datos = DatosValidos();
    // The same NIF goes into both places, calling at offset 8 and called at offset 2, so origen
    // and destino must read alike.
    std::copy(c.nif.begin(), c.nif.end(), datos.begin() + 8);  // calling
    std::copy(c.nif.begin(), c.nif.end(), datos.begin() + 2);  // called
    ClaveLog clave;
    // Filling the key with 0x55 first shows that the bytes after the text are written as zeros,
    // not left as they were.
    std::memset(&clave, 0x55, sizeof clave);
    ConstruirClaveLog(datos.data(), &clave);
    EXPECT_STREQ(clave.origen, c.texto);
    EXPECT_STREQ(clave.destino, c.texto);
    // the rest of each field is 0
    for (size_t i = strlen(c.texto); i < sizeof clave.origen; ++i) EXPECT_EQ(clave.origen[i], 0) << c.texto;
  }
}

// Calling goes to origen and called to destino, which is the reverse of the byte order in the
// record.
TEST(ClaveLogDeDatos, FieldsComeFromTheirPlaces) {
  Bytes datos = DatosValidos();
  ClaveLog clave{};
  ConstruirClaveLog(datos.data(), &clave);
  EXPECT_STREQ(clave.origen, "A1234567Z");   // calling NIF at offset 8
  EXPECT_STREQ(clave.destino, "B7123456X");  // called NIF at offset 2
  EXPECT_STREQ(clave.aplicacion, "APLIC1");
}

// ---- Validators ----

class Validacion : public prueba::ConDiarioPropio {};

// Each case patches chosen bytes of a valid record and expects either acceptance with no journal
// line, or rejection with one specific line.
TEST_F(Validacion, UserData) {
  struct Caso {
    const char* nombre;
    std::vector<std::pair<size_t, uint8_t>> cambios;
    const char* linea;  // null: accepted
  } casos[] = {
      {"valid", {}, nullptr},
      {"length 20 also accepted", {{0, 0x14}}, nullptr},
      {"length 21", {{0, 0x15}}, "Datos de Usuario con error. Longitud. Ascii-Ebcdic"},
      {"35-byte record", {{0, 0x22}}, "Datos de Usuario con error. Longitud. Ascii-Ebcdic"},
      {"version 3", {{1, 0xA3}}, "Datos de Usuario con error. Version de Morvale no soportada"},
      {"called digit", {{4, 0x1A}}, "Datos de Usuario con error. NIF llamado invalido(no numerico)"},
      {"calling digit", {{12, 0x6B}}, "Datos de Usuario con error. NIF llamante invalido(no numerico)"},
      // same position (4th digit): the called NIF is reported first
      {"both at one position", {{4, 0x1A}, {10, 0x2A}}, "Datos de Usuario con error. NIF llamado invalido(no numerico)"},
      // an earlier position wins, whichever NIF it is in
      {"calling earlier", {{5, 0xA4}, {10, 0x2A}}, "Datos de Usuario con error. NIF llamante invalido(no numerico)"},
      // digits are checked before the first characters
      {"digit before character", {{2, 0x2F}, {12, 0x6B}}, "Datos de Usuario con error. NIF llamante invalido(no numerico)"},
      {"called char below '0'", {{2, 0x2F}}, "Datos de Usuario con error. NIF llamado invalido(no representable)"},
      {"called char above 'Z'", {{2, 0x5B}}, "Datos de Usuario con error. NIF llamado invalido(no representable)"},
      // bytes from 0x80 count as below '0'
      {"called char 0xC1", {{2, 0xC1}}, "Datos de Usuario con error. NIF llamado invalido(no representable)"},
      {"calling char", {{8, 0x20}}, "Datos de Usuario con error. NIF llamante invalido(no representable)"},
      {"chars at the bounds", {{2, '0'}, {8, 'Z'}}, nullptr},
      {"application hyphen", {{17, 0x2D}}, "Datos de Usuario con error. Aplicacion contiene caracterres no representables"},
      {"application 0xF0", {{19, 0xF0}}, "Datos de Usuario con error. Aplicacion contiene caracterres no representables"},
      {"application colon and at", {{14, 0x3A}, {19, 0x40}}, nullptr},
      {"last characters free", {{7, 0x00}, {13, 0xFF}}, nullptr},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Bytes datos = DatosValidos();
    // Changes are applied as (offset, byte) pairs on top of the valid record.
    for (auto [pos, v] : c.cambios) datos[pos] = v;
    size_t antes = Diario().size();
    // 1 means accepted and 0 rejected.
    EXPECT_EQ(ValidarDatosUsuario(datos.data()), c.linea == nullptr ? 1 : 0);
    auto lineas = Diario();
    if (c.linea == nullptr) {
      EXPECT_EQ(lineas.size(), antes);
      continue;
    }
    ASSERT_EQ(lineas.size(), antes + 1);
    EXPECT_EQ(lineas.back().texto, c.linea);
    // the length failure has no key yet; every later one is filed under the record's key
    bool conClave = std::string(c.linea).find("Longitud") == std::string::npos;
    // The expected key is built from the patched record, so its application text is what the
    // journal line should carry.
    ClaveLog clave{};
    ConstruirClaveLog(datos.data(), &clave);
    EXPECT_EQ(lineas.back().aplicacion, conClave ? std::string(clave.aplicacion) : "");
  }
}

// Each case builds a valid encapsulated record, changes one byte and checks the validator's
// verdict and journal line.
TEST_F(Validacion, Encapsulated) {
  struct Caso {
    size_t pos;
    uint8_t valor;
    const char* linea;  // null: accepted
  } casos[] = {
      {0, 0x6F, nullptr},
      {0, 0x70, "Validacion datos encapsulados. Longitud(112 en vez de 111)"},
      // the length byte is shown as a signed number
      {0, 0x90, "Validacion datos encapsulados. Longitud(-112 en vez de 111)"},
      {1, 0x0A, "Validacion datos encapsulados. Tipo"},
      {39, 0x00, "Validacion datos encapsulados. Identificacion"},
      // the inner user data is not looked at here
      {5, 0x00, nullptr},
  };
  for (const Caso& c : casos) {
    // DNS is switched off while building the record, so no reverse lookup runs, then the global
    // flag is restored for later code.
    DatosEncapsulados enc{};
    bool dns = g_bCheckDns;
    g_bCheckDns = false;
    EncapsularDatosUsuario(DatosValidos().data(), "10.0.0.1", &enc);
    g_bCheckDns = dns;
    // Byte 0 is the length 0x6F=111; 0x70 is reported as 112, and 0x90 as a signed byte is -112.
    auto* b = reinterpret_cast<uint8_t*>(&enc);
    b[c.pos] = c.valor;
    EXPECT_EQ(ValidarEncapsulados(b), c.linea == nullptr ? 1 : 0) << c.pos;
    if (c.linea != nullptr) {
      ASSERT_FALSE(Diario().empty());
      EXPECT_EQ(Diario().back().texto, c.linea);
      // These lines carry no call key, so their source field is empty.
      EXPECT_EQ(Diario().back().origen, "");
    }
  }
  // Four of the six cases reject, and each rejection adds one line to the fixture's journal.
  EXPECT_EQ(Diario().size(), 4u);
}

// ---- Encapsulation ----

class Encapsulado : public ::testing::Test {
 protected:
  // Tests here change the global DNS flag, so its value from construction is put back after each
  // one.
  void TearDown() override { g_bCheckDns = dnsAntes_; }
  bool dnsAntes_ = g_bCheckDns;
};

// Filling with 0x77 first shows that every byte is rewritten. Byte 0 holds 111, byte 1 holds 0x0B,
// byte 3 holds 0x14, matching the 20 user-data bytes copied at offset 4, and byte 39 holds 0xFF.
// The address is at 42 to 45, and the port, name length and name stay zero.
TEST_F(Encapsulado, WithoutReverseName) {
  g_bCheckDns = false;
  DatosEncapsulados enc;
  std::memset(&enc, 0x77, sizeof enc);
  Bytes datos = DatosValidos();
  EncapsularDatosUsuario(datos.data(), "192.168.10.254", &enc);
  Bytes b = BytesDe(&enc, sizeof enc);
  Bytes esperado(112, 0);
  esperado[0] = 0x6F;
  esperado[1] = 0x0B;
  esperado[3] = 0x14;
  std::copy(datos.begin(), datos.end(), esperado.begin() + 4);
  esperado[39] = 0xFF;
  esperado[42] = 192;
  esperado[43] = 168;
  esperado[44] = 10;
  esperado[45] = 254;
  EXPECT_EQ(b, esperado);
}

// The host is given the caller's reverse name, upper case, in EBCDIC.
std::string NombreEnAscii(const DatosEncapsulados& enc) {
  // `longNombre` bytes of the name field are converted in place from EBCDIC.
  std::string nombre(reinterpret_cast<const char*>(enc.nombre), enc.longNombre);
  EbcdicAAscii(nombre.data(), nombre.size());
  return nombre;
}

// The expected name comes from the system's own reverse lookup of loopback, cut to the field's 63
// bytes and upper-cased, so the test follows whatever the host resolves.
TEST_F(Encapsulado, ReverseNameInEbcdic) {
  g_bCheckDns = true;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char nombre[NI_MAXHOST];
  ASSERT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, nombre, sizeof nombre, nullptr, 0, 0), 0);
  std::string esperado(nombre, strnlen(nombre, 63));
  for (char& ch : esperado) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));

  DatosEncapsulados enc{};
  EncapsularDatosUsuario(DatosValidos().data(), "127.0.0.1", &enc);
  EXPECT_EQ(enc.ip[0], 127);
  EXPECT_EQ(enc.ip[3], 1);
  EXPECT_EQ(NombreEnAscii(enc), esperado);
  EXPECT_EQ(enc.reservado3, 0);
  EXPECT_EQ(enc.terminador, 0);
  // The name field is zero-filled after its used length.
  for (size_t i = enc.longNombre; i < sizeof enc.nombre; ++i) EXPECT_EQ(enc.nombre[i], 0);
}

TEST_F(Encapsulado, AddressWithoutNameTravelsAsItsText) {
  g_bCheckDns = true;
  DatosEncapsulados enc{};
  EncapsularDatosUsuario(DatosValidos().data(), "127.0.0.2", &enc);
  Bytes esperado{0xF1, 0xF2, 0xF7, 0x4B, 0xF0, 0x4B, 0xF0, 0x4B, 0xF2};
  ASSERT_EQ(enc.longNombre, esperado.size());
  EXPECT_EQ(BytesDe(enc.nombre, enc.longNombre), esperado);
}

// ---- The release record ----

class Liberaciones : public prueba::ConDiarioPropio {};

// The line gives the diagnostic code, error 1000 and return 25, then the code's text. With a key,
// the calling NIF, called NIF and application fill the line's fields; a null key leaves them
// empty.
TEST_F(Liberaciones, TheLineSaysCodeTextAndKey) {
  ClaveLog clave{};
  ConstruirClaveLog(DatosValidos().data(), &clave);
  RegistraLiberacion(LIB_CONEXION_CERRADA, &clave);
  RegistraLiberacion(LIB_GETHOSTBYNAME, nullptr);
  auto lineas = Diario();
  ASSERT_EQ(lineas.size(), 2u);
  EXPECT_EQ(lineas[0].texto, "Liberacion(diag:5, err:1000, ret:25).La conexion se ha cerrado.");
  EXPECT_EQ(lineas[0].origen, "A1234567Z");
  EXPECT_EQ(lineas[0].destino, "B7123456X");
  EXPECT_EQ(lineas[0].aplicacion, "APLIC1");
  EXPECT_EQ(lineas[1].texto, "Liberacion(diag:13, err:1000, ret:25).Error en GetHostByName.");
  EXPECT_EQ(lineas[1].origen, "");
}

}  // namespace
