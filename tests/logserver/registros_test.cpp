// The records of message 130: the request's fields, the answer header's number
// fields and the entries of a journal answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logserver/registros.h"

using namespace bitasrv;

namespace {

std::string Bytes(const PeticionCruda& c, std::size_t desde, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(c.data() + desde), n);
}

TEST(Peticion, FieldsLandAtTheirOffsetsAndReadBack) {
  Peticion p;
  p.peticion = 7;
  p.tipo = 1;
  p.clase = kConsultaLog;
  p.sesion = "B7654321YA1234567ZAPL001";
  p.fecha = "20260914";
  p.hora = "120000";
  p.primerRegistro = 12;
  p.ultimoRegistro = 345678901;
  p.sentido = kSentidoAtras;
  p.maxBytes = 0x1234;
  p.maxLineas = 513;
  PeticionCruda c = CodificaPeticion(p);
  EXPECT_EQ(c[1], 7);
  EXPECT_EQ(c[4], 1);
  EXPECT_EQ(c[5], kConsultaLog);
  EXPECT_EQ(Bytes(c, 6, 24), "B7654321YA1234567ZAPL001");
  EXPECT_EQ(Bytes(c, 30, 8), "20260914");
  EXPECT_EQ(Bytes(c, 38, 6), "120000");
  EXPECT_EQ(Bytes(c, 44, 9), "000000012");
  EXPECT_EQ(Bytes(c, 53, 9), "345678901");
  EXPECT_EQ(c[62], kSentidoAtras);
  EXPECT_EQ(c[63], 0x12);  // big-endian
  EXPECT_EQ(c[64], 0x34);
  EXPECT_EQ(c[65], 0x02);
  EXPECT_EQ(c[66], 0x01);

  Peticion q = InterpretaPeticion(c);
  EXPECT_EQ(q.peticion, 7);
  EXPECT_EQ(q.tipo, 1);
  EXPECT_EQ(q.clase, kConsultaLog);
  EXPECT_EQ(q.sesion, p.sesion);
  EXPECT_EQ(q.fecha, p.fecha);
  EXPECT_EQ(q.hora, p.hora);
  EXPECT_EQ(q.primerRegistro, 12);
  EXPECT_EQ(q.ultimoRegistro, 345678901);
  EXPECT_EQ(q.sentido, kSentidoAtras);
  EXPECT_EQ(q.maxBytes, 0x1234u);
  EXPECT_EQ(q.maxLineas, 513u);
}

TEST(Peticion, ShortPayloadReadsAsZerosPastItsEnd) {
  const unsigned char corta[6] = {0, 9, 0, 0, 0, kConsultaEstado};
  PeticionCruda c = CopiaPeticion(corta, sizeof corta);
  Peticion p = InterpretaPeticion(c);
  EXPECT_EQ(p.peticion, 9);
  EXPECT_EQ(p.clase, kConsultaEstado);
  EXPECT_EQ(p.sesion, std::string(24, '\0')) << "Sesion keeps its 24 bytes, NULs included";
  EXPECT_EQ(p.ultimoRegistro, 0);
  for (std::size_t i = sizeof corta; i < c.size(); ++i) ASSERT_EQ(c[i], 0) << i;
  // A longer payload gives its first 104 bytes only.
  std::string larga(300, 'x');
  PeticionCruda d = CopiaPeticion(larga.data(), larga.size());
  EXPECT_EQ(Bytes(d, 0, kLargoPeticion), std::string(kLargoPeticion, 'x'));
  EXPECT_EQ(CopiaPeticion(nullptr, 50), PeticionCruda{});
}

TEST(Peticion, TextFieldsStopAtTheirWidthOrFirstNul) {
  PeticionCruda c{};
  std::string s = "2026091412345678";  // Fecha runs on into Hora
  std::copy(s.begin(), s.end(), c.begin() + 30);
  c[38 + 3] = 0;  // Hora holds "567" and a NUL
  Peticion p = InterpretaPeticion(c);
  EXPECT_EQ(p.fecha, "20260914");
  EXPECT_EQ(p.hora, "123");
}

TEST(NumeroCampo, ReadsLeadingDigitsAndWritesNineDigits) {
  struct Caso {
    std::string campo;
    long valor;
  };
  const Caso casos[] = {
      {"000000000", 0},
      {"000000123", 123},
      {"999999999", 999999999},
      {"12a456789", 12},         // leading digits only
      {std::string(9, '\0'), 0},  // an empty field
      {"  1234567", 1234567},     // a number padded with blanks on the left
      {"       42", 42},
      {"\t 7 9    ", 7},           // leading blanks of any kind; the number ends at the next one
      {"         ", 0},           // blanks only
      {" -5      ", 0},           // no sign: a record number is never negative
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(LeeNumero(reinterpret_cast<const unsigned char*>(c.campo.data())), c.valor) << c.campo;
  }
  unsigned char campo[10] = {};
  campo[9] = '#';
  PonNumero(campo, 42);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(campo), 10), "000000042#");
  // Ten digits would read as another number once cut to nine: the field saturates.
  PonNumero(campo, 1234567890UL);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(campo), 10), "999999999#");
}

TEST(Cabecera, KeepsTheRequestAndReadsTheNumberFields) {
  Peticion p;
  p.clase = kConsultaLog;
  p.sesion = "000000000000000000000000";
  PeticionCruda cruda = CodificaPeticion(p);
  cruda[100] = 0xAB;  // a byte of no field comes back unchanged
  Cabecera c = NuevaCabecera(cruda);
  EXPECT_TRUE(std::equal(cruda.begin(), cruda.end(), c.begin()));
  for (std::size_t i = kLargoPeticion; i < kLargoCabecera; ++i) ASSERT_EQ(c[i], 0) << i;
  c[cabecera::kResultado] = kResultadoVarios;
  PonNumero(c.data() + cabecera::kPrimeraSeleccion, 1);
  PonNumero(c.data() + cabecera::kDesde, 5);
  PonNumero(c.data() + cabecera::kHasta, 9);
  PonNumero(c.data() + cabecera::kLineas, 4);
  VistaCabecera v = LeeCabecera(c);
  EXPECT_EQ(v.resultado, kResultadoVarios);
  EXPECT_EQ(v.primeraSeleccion, 1);
  EXPECT_EQ(v.desde, 5);
  EXPECT_EQ(v.hasta, 9);
  EXPECT_EQ(v.lineas, 4);
  EXPECT_EQ(v.peticion.clase, kConsultaLog);
  EXPECT_EQ(c[142], 0);
}

std::string Entrada(const std::string& cuerpo) {
  char largo[10];
  snprintf(largo, sizeof largo, "%09zu", cuerpo.size());
  return largo + cuerpo;
}

TEST(Entradas, SplitsASequenceAndRefusesBrokenOnes) {
  const std::string campos = "20260914120000B7654321YA1234567ZAPL001";
  ASSERT_EQ(campos.size(), kAnchoCamposEntrada);
  std::string datos = Entrada(campos + " 1. Nueva conexion") + Entrada(campos + " 12345. x");
  std::vector<EntradaLog> e;
  ASSERT_TRUE(LeeEntradas(datos, e));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].registro, 1);
  EXPECT_EQ(e[0].campos, campos);
  EXPECT_EQ(e[0].texto, "Nueva conexion");
  EXPECT_EQ(e[1].registro, 12345);
  EXPECT_EQ(e[1].texto, "x");

  const std::string rotas[] = {
      datos.substr(0, datos.size() - 1),               // the last entry cut short
      "00000001x" + campos + " 1. a",                  // length not all digits
      Entrada("corto"),                                // shorter than the fields
      Entrada(campos + "1. sin blanco"),               // no " N. "
      Entrada(campos + " 1 sin punto"),
      "12345",                                         // less than a length field
  };
  for (const std::string& d : rotas) {
    std::vector<EntradaLog> x;
    EXPECT_FALSE(LeeEntradas(d, x)) << d;
  }
  std::vector<EntradaLog> vacio;
  EXPECT_TRUE(LeeEntradas("", vacio));
  EXPECT_TRUE(vacio.empty());
}

}  // namespace
