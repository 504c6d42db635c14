// The console's side in-process: its command line, how it pages, and how it shows
// each kind of answer.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/mvlconsulta/consulta.h"

using namespace consulta;
using bitasrv::Peticion;

namespace {

// Puts a program name in front so LeeOpciones gets an argv shaped like main's; the pointers point
// into the by-value copy `args`, which lives until the call returns.
bool Lee(std::vector<std::string> args, Opciones& op, std::string& error) {
  args.insert(args.begin(), "mvlconsulta");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return LeeOpciones(static_cast<int>(argv.size()), argv.data(), op, error);
}

TEST(Opciones, DefaultsAskForTheWholeJournalWithoutFilters) {
  Opciones op;
  std::string error;
  ASSERT_TRUE(Lee({}, op, error)) << error;
  EXPECT_EQ(op.peticion.clase, bitasrv::kConsultaLog);
  EXPECT_EQ(op.peticion.sesion, std::string(24, '0'));
  EXPECT_EQ(op.peticion.fecha, "00000000");
  EXPECT_EQ(op.peticion.hora, "000000");
  EXPECT_EQ(op.peticion.maxLineas, 0u);
  EXPECT_EQ(op.paginas, 1);
  EXPECT_EQ(op.tipoCliente, 'M');
}

TEST(Opciones, EveryRequestFieldHasAnOption) {
  Opciones op;
  std::string error;
  // Both "--opcion valor" and "--opcion=valor" are accepted, while --cfg, --atras and --crudo
  // stand alone as flags.
  ASSERT_TRUE(Lee({"--cfg", "--tipo", "1", "--peticion=9", "--origen", "B7654321Y", "--aplicacion", "APL", "--fecha",
                   "20260914", "--hora", "120000", "--primero", "4", "--ultimo=17", "--atras", "--max-bytes", "300",
                   "--max-lineas", "20", "--puerto", "9000", "--host", "localhost", "--cliente", "K", "--paginas",
                   "0", "--crudo", "--plazo", "250"},
                  op, error))
      << error;
  // The session is built from three parts: 9 characters of origen, a middle part of 9 left as '0'
  // because it was never given, and aplicacion padded with spaces to 6.
  const Peticion& p = op.peticion;
  EXPECT_EQ(p.clase, bitasrv::kConsultaCfg);
  EXPECT_EQ(p.tipo, 1);
  EXPECT_EQ(p.peticion, 9);
  EXPECT_EQ(p.sesion, "B7654321Y000000000APL   ");  // parts padded as the journal pads them
  EXPECT_EQ(p.fecha, "20260914");
  EXPECT_EQ(p.hora, "120000");
  EXPECT_EQ(p.primerRegistro, 4);
  EXPECT_EQ(p.ultimoRegistro, 17);
  EXPECT_EQ(p.sentido, bitasrv::kSentidoAtras);
  EXPECT_EQ(p.maxBytes, 300u);
  EXPECT_EQ(p.maxLineas, 20u);
  EXPECT_EQ(op.puerto, 9000);
  EXPECT_EQ(op.host, "localhost");
  EXPECT_EQ(op.tipoCliente, 'K');
  EXPECT_EQ(op.paginas, 0);
  EXPECT_TRUE(op.crudo);
  EXPECT_EQ(op.plazo.count(), 250);

  // Raw forms: --clase and --sentido take plain numbers, a --sesion shorter than 24 is filled with
  // '0', and --cliente takes a decimal byte when it is not a single character.
  ASSERT_TRUE(Lee({"--sesion", "*", "--clase", "7", "--sentido", "5", "--cliente", "90"}, op, error));
  EXPECT_EQ(op.peticion.sesion, "*" + std::string(23, '0'));
  EXPECT_EQ(op.peticion.clase, 7);
  EXPECT_EQ(op.peticion.sentido, 5);
  EXPECT_EQ(op.tipoCliente, 90);
}

TEST(Opciones, BadCommandLinesAreRefusedWithAReason) {
  // The limits are ports 1 to 65535, a 16-bit max-lineas, an 8-digit date, a 6-digit time, at most
  // 9 digits for a record and a plazo above zero.
  const std::vector<std::vector<std::string>> malas = {
      {"--desconocida"},
      {"--puerto"},                   // no value
      {"--puerto", "0"},
      {"--puerto", "65536"},
      {"--max-lineas", "65536"},      // the field is 16 bits
      {"--max-bytes", "-1"},
      {"--fecha", "2026091"},         // 8 digits
      {"--hora", "12:00:00"},
      {"--origen", "B7654321YX"},     // longer than its part
      {"--sesion", std::string(25, '0')},
      {"--ultimo", "1000000000"},     // more than 9 digits
      {"--atras=1"},                  // takes no value
      {"--cliente", "MM"},
      {"--plazo", "0"},
  };
  // A fresh Opciones for each case keeps one refusal from depending on what an earlier line left
  // behind; args[0] names the case in any failure message.
  for (const auto& args : malas) {
    Opciones op;
    std::string error;
    EXPECT_FALSE(Lee(args, op, error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

// Builds an answer as the console would receive it: the result byte and the desde and hasta
// numbers go into the raw header, vista is parsed back from that header, and a single message
// carries the header plus the data.
Respuesta ConCabecera(int resultado, long desde, long hasta, std::string datos = "") {
  Respuesta r;
  r.cabecera[bitasrv::cabecera::kResultado] = static_cast<unsigned char>(resultado);
  bitasrv::PonNumero(r.cabecera.data() + bitasrv::cabecera::kDesde, static_cast<unsigned long>(desde));
  bitasrv::PonNumero(r.cabecera.data() + bitasrv::cabecera::kHasta, static_cast<unsigned long>(hasta));
  r.vista = bitasrv::LeeCabecera(r.cabecera);
  r.datos = std::move(datos);
  r.mensajes = {bitasrv::kLargoCabecera + r.datos.size()};
  return r;
}

// Forwards, the next page starts after hasta and keeps maxLineas, with peticion going from 0 to 1;
// backwards it starts before desde. It stops on result 0x11, when hasta does not move past
// ultimoRegistro (9 to 9), or when desde is already 1.
TEST(Paginas, ForwardsFromTheHighestBackwardsFromTheLowest) {
  Peticion p = PeticionPorDefecto();
  p.maxLineas = 2;
  Peticion s;
  ASSERT_TRUE(SiguientePagina(p, ConCabecera(0, 1, 2), s));
  EXPECT_EQ(s.ultimoRegistro, 2);
  EXPECT_EQ(s.maxLineas, 2u);
  EXPECT_EQ(s.peticion, 1);
  ASSERT_TRUE(SiguientePagina(s, ConCabecera(2, 3, 9), s));
  EXPECT_EQ(s.ultimoRegistro, 9);
  EXPECT_FALSE(SiguientePagina(s, ConCabecera(0x11, 0, 9), s)) << "nothing more found";
  EXPECT_FALSE(SiguientePagina(s, ConCabecera(0, 5, 9), s)) << "no progress";

  p.sentido = bitasrv::kSentidoAtras;
  ASSERT_TRUE(SiguientePagina(p, ConCabecera(0, 8, 9), s));
  EXPECT_EQ(s.ultimoRegistro, 8);
  EXPECT_FALSE(SiguientePagina(s, ConCabecera(0, 1, 7), s)) << "nothing before record 1";

  // A configuration answer is never paged.
  Peticion cfg = PeticionPorDefecto();
  cfg.clase = bitasrv::kConsultaCfg;
  EXPECT_FALSE(SiguientePagina(cfg, ConCabecera(0, 0, 0), s));
}

TEST(Muestra, StateConfigurationJournalAndRawHeader) {
  EXPECT_EQ(TextoEstado(ConCabecera(0, 0, 0)), "Arrancado");
  EXPECT_EQ(TextoEstado(ConCabecera(0x11, 0, 0)), "Parado");

  std::string texto;
  // The block is a 9-digit count followed by text; each '&' becomes a line feed and the NUL
  // padding is dropped. A count of 99 against 4 bytes, or a count with a letter in it, is refused.
  ASSERT_TRUE(TextoCfg(ConCabecera(0, 0, 0, "000000008a=1 &b=2&" + std::string(20, '\0')), texto));
  EXPECT_EQ(texto, "a=1 \nb=2\n");
  EXPECT_FALSE(TextoCfg(ConCabecera(0, 0, 0, "000000099a=1&"), texto)) << "count past the block";
  EXPECT_FALSE(TextoCfg(ConCabecera(0, 0, 0, "00000x008a=1&"), texto));

  // The 38 fixed characters are date 8, time 6, the two 9-character identifiers and an application
  // of 6; the 9-digit prefix must equal the body length, so dropping one body byte breaks it.
  const std::string campos = "20260914120000B7654321YA1234567ZAPL001";
  std::string cuerpo = campos + " 12. Nueva conexion";
  char largo[10];
  snprintf(largo, sizeof largo, "%09zu", cuerpo.size());
  ASSERT_TRUE(TextoLog(ConCabecera(0, 12, 12, largo + cuerpo), texto));
  EXPECT_EQ(texto, "12. 20260914 120000 B7654321Y A1234567Z APL001 Nueva conexion\n");
  EXPECT_FALSE(TextoLog(ConCabecera(0, 12, 12, largo + cuerpo.substr(1)), texto));

  Respuesta r = ConCabecera(2, 1, 123, std::string(5000, 'x'));
  // The first message holds the 163-byte header and 3933 data bytes, shown as "163+3933"; lineas
  // was never written into the header.
  r.mensajes = {4096, 1067, 0};
  std::string crudo = TextoCrudo(r);
  EXPECT_NE(crudo.find("resultado=0x02\n"), std::string::npos) << crudo;
  EXPECT_NE(crudo.find("desde=000000001\n"), std::string::npos) << crudo;
  EXPECT_NE(crudo.find("hasta=000000123\n"), std::string::npos) << crudo;
  EXPECT_NE(crudo.find("lineas=.........\n"), std::string::npos) << crudo;
  EXPECT_NE(crudo.find("mensaje[1]=163+3933\nmensaje[2]=1067\nmensaje[3]=0\n"), std::string::npos) << crudo;
  EXPECT_NE(crudo.find("datos=5000\n"), std::string::npos) << crudo;
}

// Ejecuta answers --help with the usage text on out, and an unknown option with its name on err;
// neither case needs a server to be listening.
TEST(Programa, HelpAndUsageErrorsNeedNoServer) {
  std::ostringstream out, err;
  std::string a0 = "mvlconsulta", a1 = "--help";
  char* ayuda[] = {a0.data(), a1.data()};
  EXPECT_EQ(Ejecuta(2, ayuda, out, err), kSalidaHecho);
  EXPECT_NE(out.str().find("--max-lineas"), std::string::npos);
  EXPECT_NE(out.str().find("--crudo"), std::string::npos);
  std::string b1 = "--nada";
  char* mala[] = {a0.data(), b1.data()};
  EXPECT_EQ(Ejecuta(2, mala, out, err), kSalidaUso);
  EXPECT_NE(err.str().find("--nada"), std::string::npos);
}

}  // namespace
