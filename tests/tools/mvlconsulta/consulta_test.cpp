// The console's side in-process: its command line, how it pages, and how it shows
// each kind of answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tools/mvlconsulta/consulta.h"

using namespace consulta;
using bitasrv::Peticion;

namespace {

// Prepends "mvlconsulta" as argv[0] and builds a null-terminated argv whose pointers point into
// this by-value copy of the words, so they stay valid for the whole LeeOpciones call.
bool Lee(std::vector<std::string> args, Opciones& op, std::string& error) {
  args.insert(args.begin(), "mvlconsulta");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return LeeOpciones(static_cast<int>(args.size()), argv.data(), op, error);
}

// With no options the request is a journal query: the session is 24 '0' characters, date and time
// are all zeros, there is no line limit, one page is fetched and the client type is 'M'.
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

// Sets every option at once, mixing "--name value" with "--name=value" forms, and checks that each
// lands in its own request or console field.
TEST(Opciones, EveryRequestFieldHasAnOption) {
  Opciones op;
  std::string error;
  ASSERT_TRUE(Lee({"--cfg", "--gateway-type", "1", "--request=9", "--calling", "B7654321Y", "--application", "APL",
                   "--date", "20260914", "--time", "120000", "--first", "4", "--last=17", "--backwards",
                   "--max-bytes", "300", "--max-lines", "20", "--port", "9000", "--host", "localhost", "--client",
                   "K", "--pages", "0", "--raw", "--timeout", "250"},
                  op, error))
      << error;
  const Peticion& p = op.peticion;
  EXPECT_EQ(p.clase, bitasrv::kConsultaCfg);
  EXPECT_EQ(p.tipo, 1);
  EXPECT_EQ(p.peticion, 9);
  // Calling, called and application are 9, 9 and 6 characters wide: a given part is padded with
  // spaces and an absent one stays as '0's.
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

  // Reuses op from the first call; this second command line checks the remaining options:
  // --session, --kind, --direction, a numeric --client and --called.
  ASSERT_TRUE(Lee({"--session", "*", "--kind", "7", "--direction", "5", "--client", "90", "--called", "A1"}, op,
                  error));
  // The same widths as above: "*" fills the first part followed by zeros, "A1" is space-padded in
  // the called part, and the application stays "000000".
  EXPECT_EQ(op.peticion.sesion, "*00000000A1       000000");
  EXPECT_EQ(op.peticion.clase, 7);
  EXPECT_EQ(op.peticion.sentido, 5);
  // A one-character --client is taken as that character ('K' above); "90" is read as the number
  // 90, while "MM" is refused in the bad-lines test.
  EXPECT_EQ(op.tipoCliente, 90);
  ASSERT_TRUE(Lee({"--state"}, op, error));
  EXPECT_EQ(op.peticion.clase, bitasrv::kConsultaEstado);
}

// Scripts written for earlier versions use the Spanish names: each still sets what
// its English name sets.
TEST(Opciones, SpanishNamesOfEarlierVersionsStillWork) {
  // Each pair holds an English command line and its Spanish equivalent.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> pares = {
      {{"--port", "9000"}, {"--puerto", "9000"}},
      {{"--client", "K"}, {"--cliente", "K"}},
      {{"--timeout", "250"}, {"--plazo=250"}},
      {{"--state"}, {"--estado"}},
      {{"--kind", "3"}, {"--clase", "3"}},
      {{"--gateway-type", "1"}, {"--tipo", "1"}},
      {{"--request", "9"}, {"--peticion", "9"}},
      {{"--session", "*"}, {"--sesion", "*"}},
      {{"--calling", "B7654321Y"}, {"--origen", "B7654321Y"}},
      {{"--called", "A1234567Z"}, {"--destino", "A1234567Z"}},
      {{"--application", "APL"}, {"--aplicacion", "APL"}},
      {{"--date", "20260914"}, {"--fecha", "20260914"}},
      {{"--time", "120000"}, {"--hora", "120000"}},
      {{"--first", "4"}, {"--primero", "4"}},
      {{"--last", "17"}, {"--ultimo", "17"}},
      {{"--backwards"}, {"--atras"}},
      {{"--direction", "5"}, {"--sentido", "5"}},
      {{"--max-lines", "20"}, {"--max-lineas", "20"}},
      {{"--pages", "0"}, {"--paginas", "0"}},
      {{"--raw"}, {"--crudo"}},
  };
  for (const auto& [ingles, espanol] : pares) {
    Opciones a, b;
    std::string error;
    ASSERT_TRUE(Lee(ingles, a, error)) << ingles[0] << ": " << error;
    ASSERT_TRUE(Lee(espanol, b, error)) << espanol[0] << ": " << error;
    // Comparing the encoded requests covers every request field, including those this test does
    // not name.
    EXPECT_EQ(bitasrv::CodificaPeticion(a.peticion), bitasrv::CodificaPeticion(b.peticion)) << espanol[0];
    EXPECT_EQ(std::tie(a.puerto, a.tipoCliente, a.paginas, a.crudo, a.plazo),
              std::tie(b.puerto, b.tipoCliente, b.paginas, b.crudo, b.plazo))
        << espanol[0];
    // And each sets something: a pair that changed nothing would prove nothing.
    Opciones nada;
    // A default parse is the baseline for the check below.
    ASSERT_TRUE(Lee({}, nada, error));
    // Fails only if the English option left both the encoded request and every console field equal
    // to their defaults.
    EXPECT_FALSE(bitasrv::CodificaPeticion(a.peticion) == bitasrv::CodificaPeticion(nada.peticion) &&
                 std::tie(a.puerto, a.tipoCliente, a.paginas, a.crudo, a.plazo) ==
                     std::tie(nada.puerto, nada.tipoCliente, nada.paginas, nada.crudo, nada.plazo))
        << ingles[0];
  }
}

// Each case gives a command line and a piece of text that the error must contain.
TEST(Opciones, BadCommandLinesAreRefusedWithAReason) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> malas = {
      {{"--unknown"}, "unknown option --unknown"},
      {{"-x"}, "unknown option -x"},
      {{"--port"}, "--port needs a value"},
      {{"--puerto"}, "--port needs a value"},     // an alias is named as documented
      {{"--port", "0"}, "invalid value for --port: 0"},
      {{"--port", "65536"}, "invalid value for --port: 65536"},
      {{"--max-lines", "65536"}, "invalid value for --max-lines"},  // the field is 16 bits
      {{"--max-bytes", "-1"}, "invalid value for --max-bytes"},
      {{"--date", "2026091"}, "invalid value for --date"},          // 8 digits
      {{"--time", "12:00:00"}, "invalid value for --time"},
      {{"--calling", "B7654321YX"}, "invalid value for --calling"},  // longer than its part
      {{"--session", std::string(25, '0')}, "invalid value for --session"},
      {{"--last", "1000000000"}, "invalid value for --last"},        // more than 9 digits
      {{"--backwards=1"}, "--backwards takes no value"},
      {{"--client", "MM"}, "invalid value for --client"},
      {{"--timeout", "0"}, "invalid value for --timeout"},
      {{"--log", "extra"}, "unexpected argument extra"},
  };
  for (const auto& [args, motivo] : malas) {
    Opciones op;
    std::string error;
    EXPECT_FALSE(Lee(args, op, error)) << args[0];
    EXPECT_THAT(error, ::testing::HasSubstr(motivo)) << args[0];
  }
}

// Builds a reply with the result byte and the from/to record numbers written into the raw header,
// then reads the header back into vista so both views agree. It records a single message of header
// plus data.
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

// Trace forwards with a page of 2: an answer covering records 1 to 2 gives a next request whose
// ultimoRegistro is 2 and whose request number is 1. A result of 2 with records 3 to 9 still
// continues, to 9. Result 0x11, or an answer that does not move past the last record (5 to 9 after
// 9), ends paging.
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

  // Backwards, paging starts from the lowest record returned: 8 to 9 gives 8, and an answer
  // reaching record 1 ends paging.
  p.sentido = bitasrv::kSentidoAtras;
  ASSERT_TRUE(SiguientePagina(p, ConCabecera(0, 8, 9), s));
  EXPECT_EQ(s.ultimoRegistro, 8);
  EXPECT_FALSE(SiguientePagina(s, ConCabecera(0, 1, 7), s)) << "nothing before record 1";

  // A configuration query is never paged, whatever the answer says.
  Peticion cfg = PeticionPorDefecto();
  cfg.clase = bitasrv::kConsultaCfg;
  EXPECT_FALSE(SiguientePagina(cfg, ConCabecera(0, 0, 0), s));
}

TEST(Muestra, StateConfigurationJournalAndRawHeader) {
  // Result 0 shows as running and 0x11 as stopped.
  EXPECT_EQ(TextoEstado(ConCabecera(0, 0, 0)), "running");
  EXPECT_EQ(TextoEstado(ConCabecera(0x11, 0, 0)), "stopped");

  std::string texto;
  // The data begins with a 9-digit count. Each entry ending in '&' becomes one line with its
  // spaces kept, and the trailing NUL padding is ignored.
  ASSERT_TRUE(TextoCfg(ConCabecera(0, 0, 0, "000000008a=1 &b=2&" + std::string(20, '\0')), texto));
  EXPECT_EQ(texto, "a=1 \nb=2\n");
  // A count running past the data, or one containing a non-digit, makes TextoCfg fail.
  EXPECT_FALSE(TextoCfg(ConCabecera(0, 0, 0, "000000099a=1&"), texto)) << "count past the block";
  EXPECT_FALSE(TextoCfg(ConCabecera(0, 0, 0, "00000x008a=1&"), texto));

  // A journal record is the fields (8-character date, 6-character time, two 9-character NIFs and a
  // 6-character application) followed by its number and text. It is prefixed by its size as 9
  // digits.
  const std::string campos = "20260914120000B7654321YA1234567ZAPL001";
  std::string cuerpo = campos + " 12. Nueva conexion";
  char largo[10];
  snprintf(largo, sizeof largo, "%09zu", cuerpo.size());
  ASSERT_TRUE(TextoLog(ConCabecera(0, 12, 12, largo + cuerpo), texto));
  // The output puts the record number first and separates the fields with spaces.
  EXPECT_EQ(texto, "12. 20260914 120000 B7654321Y A1234567Z APL001 Nueva conexion\n");
  // The body is one byte shorter than the size prefix declares, so the record is refused.
  EXPECT_FALSE(TextoLog(ConCabecera(0, 12, 12, largo + cuerpo.substr(1)), texto));

  // Three messages carrying 5000 data bytes in total.
  Respuesta r = ConCabecera(2, 1, 123, std::string(5000, 'x'));
  r.mensajes = {4096, 1067, 0};
  std::string crudo = TextoCrudo(r);
  EXPECT_NE(crudo.find("result=0x02\n"), std::string::npos) << crudo;
  EXPECT_NE(crudo.find("from=000000001\n"), std::string::npos) << crudo;
  EXPECT_NE(crudo.find("to=000000123\n"), std::string::npos) << crudo;
  // ConCabecera never sets the lines field, so it is shown as nine dots.
  EXPECT_NE(crudo.find("lines=.........\n"), std::string::npos) << crudo;
  // The first message also carries the header: 4096 = 163 header bytes + 3933 data bytes, and 3933
  // + 1067 = 5000.
  EXPECT_NE(crudo.find("message[1]=163+3933\nmessage[2]=1067\nmessage[3]=0\n"), std::string::npos) << crudo;
  EXPECT_NE(crudo.find("data=5000\n"), std::string::npos) << crudo;
}

// Ejecuta handles --help and a bad option before contacting any server, returning kSalidaHecho and
// kSalidaUso respectively.
TEST(Programa, HelpAndUsageErrorsNeedNoServer) {
  std::ostringstream out, err;
  std::string a0 = "mvlconsulta", a1 = "--help";
  char* ayuda[] = {a0.data(), a1.data(), nullptr};
  EXPECT_EQ(Ejecuta(2, ayuda, out, err), kSalidaHecho);
  EXPECT_NE(out.str().find("--max-lines N"), std::string::npos);
  EXPECT_NE(out.str().find("--raw"), std::string::npos);
  std::string b1 = "--nada";
  char* mala[] = {a0.data(), b1.data(), nullptr};
  EXPECT_EQ(Ejecuta(2, mala, out, err), kSalidaUso);
  EXPECT_NE(err.str().find("--nada"), std::string::npos);
}

}  // namespace
