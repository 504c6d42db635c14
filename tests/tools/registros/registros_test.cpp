/*
 * Builds the gateway's binary records in the form the gateway itself reads them, and checks each
 * against the gateway's own readers and validators. The user-data block packs two NIFs and an
 * application; the encapsulated request wraps that block with an address or a name and a port;
 * DescribeEncapsulados turns a request back into text. VigiaLiberacion watches a byte stream for
 * release packets, and TextoAviso words a release code.
 */
#include "tools/registros/registros.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway/ebcdic.h"
#include "gateway/leerconfproxy/leerconfproxy.h"
#include "gateway/rutas.h"

namespace {

// Copies n bytes starting at p, so a struct can be compared byte by byte.
std::vector<uint8_t> Bytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

TEST(RegistrosDatosUsuario, PacksBothNifsAndTheApplication) {
  DatosUsuario d{};
  // Lowercase input is accepted, and the gateway reads it back in upper case. The empty string
  // means success.
  ASSERT_EQ(registros::ConstruyeDatosUsuario("a1234567b", "B7123456X", "appli1", &d), "");
  // In the expected bytes, each NIF keeps its letters, with its seven digits packed two per byte
  // behind a leading zero nibble: "B7123456X" becomes 'B' 0x07 0x12 0x34 0x56 'X'.
  const std::vector<uint8_t> esperado = {0x13, 0xA4,                                  // length, version
                                         'B',  0x07, 0x12, 0x34, 0x56, 'X',           // called
                                         'A',  0x01, 0x23, 0x45, 0x67, 'B',           // calling
                                         'A',  'P',  'P',  'L',  'I',  '1'};
  EXPECT_EQ(Bytes(&d, sizeof d), esperado);
  // The gateway reads back the texts it was given.
  ClaveLog clave{};
  ConstruirClaveLog(reinterpret_cast<const uint8_t*>(&d), &clave);
  EXPECT_STREQ(clave.origen, "A1234567B");
  EXPECT_STREQ(clave.destino, "B7123456X");
  EXPECT_STREQ(clave.aplicacion, "APPLI1");
  EXPECT_EQ(ValidarDatosUsuario(reinterpret_cast<const uint8_t*>(&d)), 1);
}

TEST(RegistrosDatosUsuario, RefusesWhatCannotBePacked) {
  struct Caso {
    const char* llamante;
    const char* llamado;
    const char* aplicacion;
    const char* motivo;
  };
  const Caso casos[] = {
      {"A123456B", "B7123456X", "APPLI1", "calling NIF of 8 characters"},
      {"A1234567B", "B71234567X", "APPLI1", "called NIF of 10 characters"},
      {"A12345X7B", "B7123456X", "APPLI1", "a letter among the digits"},
      {"-1234567B", "B7123456X", "APPLI1", "first character outside '0'..'Z'"},
      {"A1234567B", "B7123456X", "APPL1", "application of 5 characters"},
      {"A1234567B", "B7123456X", "APP-I1", "a hyphen in the application"},
  };
  for (const Caso& c : casos) {
    DatosUsuario d{};
    // A non-empty return is the reason for refusing.
    EXPECT_NE(registros::ConstruyeDatosUsuario(c.llamante, c.llamado, c.aplicacion, &d), "") << c.motivo;
  }
}

TEST(RegistrosPeticion, AnAddressTravelsAsFourBytes) {
  DatosUsuario d{};
  ASSERT_EQ(registros::ConstruyeDatosUsuario("A1234567B", "B7123456X", "APPLI1", &d), "");
  DatosEncapsulados p{};
  ASSERT_EQ(registros::ConstruyePeticion(d, "10.1.2.3", 7001, &p), "");
  auto* r = reinterpret_cast<uint8_t*>(&p);
  EXPECT_EQ(r[0], 0x6F);
  EXPECT_EQ(r[1], 0x0B);
  EXPECT_EQ(r[3], 0x14);
  // The user-data block is copied unchanged into the request, starting at offset 4.
  EXPECT_EQ(std::memcmp(r + 4, &d, sizeof d), 0);
  EXPECT_EQ(r[39], 0xFF);
  // A dotted address is carried as its four numeric octets.
  EXPECT_EQ(Bytes(r + 40, 6), (std::vector<uint8_t>{0x1B, 0x59, 10, 1, 2, 3}));
  EXPECT_EQ(r[47], 0);
  EXPECT_EQ(ValidarEncapsulados(r), 1);
  char ip[kLargoIp];
  uint16_t puerto = 0;
  ASSERT_EQ(DameIPPuertoDestino(r, ip, &puerto), 1);
  EXPECT_STREQ(ip, "10.1.2.3");
  EXPECT_EQ(puerto, 7001);
}

TEST(RegistrosPeticion, ANameTravelsInUpperCaseEbcdic) {
  DatosUsuario d{};
  ASSERT_EQ(registros::ConstruyeDatosUsuario("A1234567B", "B7123456X", "APPLI1", &d), "");
  DatosEncapsulados p{};
  // The name is 17 characters and is stored in upper case, in EBCDIC.
  ASSERT_EQ(registros::ConstruyePeticion(d, "partner-1.example", 80, &p), "");
  EXPECT_EQ(p.ip[0], 0) << "a first octet of 0 asks the gateway to resolve the name";
  ASSERT_EQ(p.longNombre, 17);
  unsigned char nombre[64]{};
  std::memcpy(nombre, p.nombre, p.longNombre);
  EXPECT_EQ(nombre[0], 0xD7);  // 'P'
  EXPECT_EQ(nombre[7], 0x60);  // '-'
  EbcdicAAscii(nombre, p.longNombre);
  EXPECT_STREQ(reinterpret_cast<char*>(nombre), "PARTNER-1.EXAMPLE");
  EXPECT_EQ(p.terminador, 0);

  // A 64-character name does not fit the name field, and an address starting with 0 is refused
  // because that first octet marks a name.
  EXPECT_NE(registros::ConstruyePeticion(d, std::string(64, 'a'), 80, &p), "") << "64 characters do not fit";
  EXPECT_NE(registros::ConstruyePeticion(d, "0.1.2.3", 80, &p), "") << "would read as a name";
}

TEST(RegistrosDescribe, ShowsWhatTheGatewaySent) {
  DatosUsuario d{};
  ASSERT_EQ(registros::ConstruyeDatosUsuario("A1234567B", "B7123456X", "APPLI1", &d), "");
  DatosEncapsulados p{};
  ASSERT_EQ(registros::ConstruyePeticion(d, "127.0.0.1", 0, &p), "");
  // The name field is filled by hand, in EBCDIC, as if the gateway had sent it;
  // DescribeEncapsulados shows it as readable text.
  const char nombre[] = "LOCALHOST";
  std::memcpy(p.nombre, nombre, 9);
  AsciiAEbcdic(p.nombre, 9);
  p.longNombre = 9;
  EXPECT_EQ(registros::DescribeEncapsulados(p),
            "calling A1234567B called B7123456X application APPLI1 address 127.0.0.1 port 0 name LOCALHOST");
  p.longNombre = 200;  // a length past the field is cut to the field
  EXPECT_THAT(registros::DescribeEncapsulados(p), testing::HasSubstr("name LOCALHOST"));
}

// The release packet sits between other bytes. The stream is split at every point from 0 to its
// full size, so the watcher must keep a partial packet between calls and report code 5 exactly
// once.
TEST(RegistrosVigia, FindsARecordSplitAnywhere) {
  const PaqueteLiberacion lib = ConstruirLiberacion(5);
  std::vector<uint8_t> flujo = {'d', 'a', 't', 'a'};
  const auto* l = reinterpret_cast<const uint8_t*>(&lib);
  flujo.insert(flujo.end(), l, l + sizeof lib);
  flujo.push_back('!');
  for (std::size_t corte = 0; corte <= flujo.size(); ++corte) {
    registros::VigiaLiberacion v;
    std::vector<int> codigos = v.Alimenta(flujo.data(), corte);
    const std::vector<int> resto = v.Alimenta(flujo.data() + corte, flujo.size() - corte);
    codigos.insert(codigos.end(), resto.begin(), resto.end());
    EXPECT_EQ(codigos, std::vector<int>{5}) << "cut at " << corte;
  }
}

// Two packets back to back, fed one byte at a time, yield both codes in order.
TEST(RegistrosVigia, OneByteAtATimeAndBackToBack) {
  std::vector<uint8_t> flujo;
  for (int codigo : {1, 11}) {
    const PaqueteLiberacion lib = ConstruirLiberacion(codigo);
    const auto* l = reinterpret_cast<const uint8_t*>(&lib);
    flujo.insert(flujo.end(), l, l + sizeof lib);
  }
  registros::VigiaLiberacion v;
  std::vector<int> codigos;
  for (uint8_t b : flujo)
    for (int c : v.Alimenta(&b, 1)) codigos.push_back(c);
  EXPECT_EQ(codigos, (std::vector<int>{1, 11}));
}

// A packet that differs only in its return bytes is not reported.
TEST(RegistrosVigia, IgnoresNearMisses) {
  PaqueteLiberacion lib = ConstruirLiberacion(5);
  lib.retorno[3] = 0x18;  // a return of 24 is not what the gateway sends
  registros::VigiaLiberacion v;
  EXPECT_TRUE(v.Alimenta(reinterpret_cast<const uint8_t*>(&lib), sizeof lib).empty());
}

TEST(RegistrosAviso, NamesCodeAndText) {
  // The format is "release N: text", and a code without a known text gets "(unknown code)".
  EXPECT_EQ(registros::TextoAviso(5), "release 5: La conexion se ha cerrado.");
  EXPECT_EQ(registros::TextoAviso(99), "release 99: (unknown code)");
}

}  // namespace
