// The journal's rotation size as the gateway takes it from "morvalepx.dat", with the
// real console program: the whole file is read, however long.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sockets/sockets.h"
#include "tests/support/diario.h"
#include "tests/support/proceso.h"
#include "tests/support/red.h"

using namespace prueba;

namespace {

struct Caso {
  const char* nombre;
  std::string parametros;  // "morvalepx.dat"
  bool rota;               // the journal must have rotated at LOGF_MAX
};

// Past its first kilobyte: 300 bytes, a few lines.  Straddling byte 1023: ten
// million, which a parser that reads only 1023 bytes takes for 100 and rotates at
// every line.
const Caso kCasos[] = {
    {"past the first kilobyte", "RELLENO = " + std::string(2000, '#') + "\nLOGF_MAX = 300\n", true},
    {"straddling byte 1023", "RELLENO=" + std::string(1004, '#') + "\nLOGF_MAX=10000000\n", false},
};

}  // namespace

TEST(RotacionProceso, LogfMaxIsFoundAnywhereInAParameterFileOverOneKilobyte) {
  constexpr int kConexiones = 5;
  for (const Caso& caso : kCasos) {
    SCOPED_TRACE(caso.nombre);
    DirTemporal dir;
    const uint16_t escucha = PuertoLibre();
    dir.Escribe("mvlproxy.cfg", "[127.0.0.1:" + std::to_string(escucha) + "]\nip morvale = 127.0.0.1:1\n");
    dir.Escribe("morvalepx.dat", caso.parametros);
    ASSERT_GT(caso.parametros.size(), 1024u);
    Proceso::Opciones op;
    op.dir = dir.ruta();
    op.entorno = {{"MVL_DBGL", "1"}};
    op.quitar = {"TCHECK_CFG", "MVL_TIMESCALE"};
    op.etiqueta = "mvlproxy";
    Proceso gw(Programa("mvlproxy"), {}, op);
    ASSERT_TRUE(EsperaTexto(dir / "log.txt", "LISTEN [")) << gw.Errores();

    // One line per connection, each from its own address so that its line is known;
    // the line just written is always in "log.txt".
    std::vector<Socket> socios;
    for (int i = 0; i < kConexiones; ++i) {
      const std::string origen = "127.0.0." + std::to_string(2 + i);
      // Kept open: the gateway journals its "Nueva conexion" line and then waits for
      // its first record.
      int s = Conecta(escucha, {.origen = origen});
      ASSERT_GE(s, 0) << origen;
      socios.emplace_back(s);
      ASSERT_TRUE(EsperaTexto(dir / "log.txt", "Nueva conexion (ip:" + origen + ")")) << dir.Lee("log.txt");
    }

    const std::string diario = dir.Lee("log.txt");
    const std::string anterior = std::filesystem::exists(dir / "log.txt.1") ? dir.Lee("log.txt.1") : "";
    if (caso.rota) {
      EXPECT_FALSE(anterior.empty());
      EXPECT_LE(diario.size(), 300u);
      EXPECT_LE(anterior.size(), 300u);
      EXPECT_GE(Lineas(anterior).size(), 2u);
    } else {
      EXPECT_TRUE(anterior.empty()) << anterior;
      int nuevas = 0;
      for (const std::string& l : Lineas(diario)) nuevas += l.find("Nueva conexion") != std::string::npos;
      EXPECT_EQ(nuevas, kConexiones) << diario;
    }
  }
}
