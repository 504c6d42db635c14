// The journal's layout as bytes: a line laid out and parsed back, the index record
// written and read back, and the cut of a journal into the pieces one read of the log
// server takes, whatever blocks it is read in.
#include "journal/formato.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace diario;

TEST(LineaDiario, FieldsStandAtTheirColumns) {
  const std::string l = Compone({"20260914", "120000", "A12345678", "B87654321", "APLI01", "LISTEN [0.0.0.0:7777]"});
  EXPECT_EQ(l, "20260914 120000 A12345678 B87654321 APLI01 LISTEN [0.0.0.0:7777]\n");
  EXPECT_EQ(l.substr(16, 9), "A12345678");
  EXPECT_EQ(l.find("LISTEN"), 43u);
  // An event of no call, before its stamp: blanks up to the text.
  EXPECT_EQ(Compone({{}, {}, {}, {}, {}, "Se aplican cambios en configuracion."}),
            std::string(43, ' ') + "Se aplican cambios en configuracion.\n");
}

TEST(LineaDiario, WhatIsLaidOutParsesBack) {
  const struct {
    const char* nombre;
    Campos entrada;
    Campos esperado;  // what the parse gives, head fields without their padding
  } filas[] = {
      {"a call's event", {"20260914", "120000", "A12345678", "B87654321", "APLI01", "Liberacion(diag:5)"},
       {"20260914", "120000", "A12345678", "B87654321", "APLI01", "Liberacion(diag:5)"}},
      {"short key fields are padded", {"20260914", "120000", "X1", "", "AP", "corta"},
       {"20260914", "120000", "X1", "", "AP", "corta"}},
      {"no call, empty text", {"20260914", "120000", "", "", "", ""}, {"20260914", "120000", "", "", "", ""}},
      {"long key fields are cut to their widths", {"202609140", "1200001", "A123456789", "B876543210", "APLI012", "t"},
       {"20260914", "120000", "A12345678", "B87654321", "APLI01", "t"}},
  };
  for (const auto& f : filas) {
    const std::string l = Compone(f.entrada);
    ASSERT_EQ(l.back(), '\n') << f.nombre;
    const std::optional<Campos> c = Parte(l);
    ASSERT_TRUE(c) << f.nombre;
    EXPECT_EQ(c->fecha, f.esperado.fecha) << f.nombre;
    EXPECT_EQ(c->hora, f.esperado.hora) << f.nombre;
    EXPECT_EQ(SinRelleno(c->origen), f.esperado.origen) << f.nombre;
    EXPECT_EQ(SinRelleno(c->destino), f.esperado.destino) << f.nombre;
    EXPECT_EQ(SinRelleno(c->aplicacion), f.esperado.aplicacion) << f.nombre;
    EXPECT_EQ(c->texto, f.esperado.texto) << f.nombre;
    // The fields as they stand in the line keep their widths.
    EXPECT_EQ(c->origen.size(), kAnchoEntidad) << f.nombre;
    EXPECT_EQ(c->aplicacion.size(), kAnchoAplicacion) << f.nombre;
  }
}

TEST(LineaDiario, ALongTextIsCutSoTheLineIsOneRead) {
  const std::string texto(5000, 'x');
  const std::string l = Compone({"20260914", "120000", "", "", "", texto});
  EXPECT_EQ(l.size(), kMaxLinea);
  EXPECT_EQ(Parte(l)->texto, texto.substr(0, kMaxTexto));
}

TEST(LineaDiario, ALineShorterThanItsHeadHoldsNoEvent) {
  const std::string cabecera = Compone({"20260914", "120000", "A12345678", "B87654321", "APLI01", ""});
  ASSERT_EQ(cabecera.size(), kCabecera + 1);
  EXPECT_FALSE(Parte(cabecera.substr(0, kCabecera - 1)));
  EXPECT_FALSE(Parte(cabecera.substr(0, kCabecera - 1) + "\n")) << "the line feed is no part of the head";
  EXPECT_FALSE(Parte(""));
  ASSERT_TRUE(Parte(cabecera.substr(0, kCabecera))) << "a head alone is an event with no text";
  EXPECT_EQ(Parte(cabecera.substr(0, kCabecera))->texto, "");
  EXPECT_EQ(Parte(cabecera)->texto, "") << "with or without its line feed";
}

TEST(RegistroIndice, EighteenDigitsWrittenAndReadBack) {
  const off_t filas[] = {0, 47, 2002, 999999999999999999LL};
  std::string registros;
  for (off_t o : filas) AnadeRegistro(registros, o);
  ASSERT_EQ(registros.size(), std::size(filas) * kLargoRegistro);
  EXPECT_EQ(registros.substr(kLargoRegistro, kLargoRegistro), "000000000000000047");
  for (std::size_t i = 0; i < std::size(filas); ++i)
    EXPECT_EQ(LeeRegistro(std::string_view(registros).substr(i * kLargoRegistro, kLargoRegistro)), filas[i]);
}

TEST(RegistroIndice, ARecordThatIsNotEighteenDigitsReadsAsNone) {
  const char* filas[] = {
      "00000000000000004x",   // not a digit
      " 00000000000000047",   // a blank is not a digit either
      "00000000000000047",    // 17 digits: a torn record
      "0000000000000000047",  // 19
      "",
  };
  for (const char* f : filas) EXPECT_FALSE(LeeRegistro(f)) << '"' << f << '"';
}

TEST(Pieza, EndsAfterItsLineFeedOrAtTheLongestLine) {
  const struct {
    std::string resto;
    std::size_t hecho;
    std::size_t largo;
  } filas[] = {
      {"abc\ndef", 0, 4},
      {"\n", 0, 1},
      {"sin salto", 0, 9},                          // the journal's last bytes
      {std::string(3000, 'L'), 0, kMaxLinea},       // a foreign line longer than a read
      {std::string(3000, 'L'), kMaxLinea - 5, 5},   // the rest of a piece begun elsewhere
      {std::string(kMaxLinea - 1, 'L') + "\n", 0, kMaxLinea},
      {std::string(kMaxLinea, 'L') + "\n", 0, kMaxLinea},  // the line feed starts the next piece
  };
  for (const auto& f : filas) EXPECT_EQ(LargoPieza(f.resto, f.hecho), f.largo) << f.resto.size() << " " << f.hecho;
}

// The index as the log server has always found its records: one fgets of
// kMaxLinea + 1 bytes a record.
std::string IndiceLeyendoLineas(const std::string& texto) {
  std::string registros;
  if (texto.empty()) return registros;
  FILE* fp = tmpfile();
  fwrite(texto.data(), 1, texto.size(), fp);
  rewind(fp);
  char buf[kMaxLinea + 1];
  for (off_t inicio = ftello(fp); fgets(buf, sizeof buf, fp) != nullptr; inicio = ftello(fp))
    AnadeRegistro(registros, inicio);
  fclose(fp);
  return registros;
}

TEST(Reindexa, GivesTheRecordsOfOneReadAPieceWhateverTheBlocks) {
  const std::string larga(2500, 'L');
  const std::string justa(kMaxLinea - 1, 'J');
  const std::string linea = Compone({"20260914", "120000", "A12345678", "B87654321", "APLI01", "uno"});
  const std::vector<std::string> diarios = {
      "",
      linea,
      linea + linea + linea,
      "ab\n" + larga + "\n" + linea,     // a foreign line of two pieces
      justa + "\n" + justa + "X\n",      // a line that fits, one that does not by a byte
      linea + "sin salto al final",      // a line cut short by a writer that died
      "\n\n\n",
  };
  const std::size_t bloques[] = {1, 7, kMaxLinea, 65536};
  for (std::size_t d = 0; d < diarios.size(); ++d) {
    const std::string esperado = IndiceLeyendoLineas(diarios[d]);
    for (std::size_t bloque : bloques) {
      Reindexa reindexa;
      std::string registros;
      for (std::size_t pos = 0; pos < diarios[d].size(); pos += bloque)
        reindexa.Anade(std::string_view(diarios[d]).substr(pos, bloque), registros);
      EXPECT_EQ(registros, esperado) << "journal " << d << ", blocks of " << bloque;
    }
  }
}

}  // namespace
