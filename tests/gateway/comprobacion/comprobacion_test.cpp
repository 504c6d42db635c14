// The configuration check on a table of folders: its verdict, the findings it prints
// with their file and line (the readers' own texts), and what it must not do: open a
// listening socket or write a journal into the folder it looks at.
#include "gateway/comprobacion.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/dir_trabajo.h"

namespace {

std::atomic<int> g_binds{0};
std::atomic<int> g_listens{0};

template <typename F>
F Siguiente(const char* nombre) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, nombre));
}

}  // namespace

// Every bind() and listen() of this process passes here first, whoever calls it: the
// check, the libraries it uses, the test.
extern "C" int bind(int fd, const sockaddr* dir, socklen_t largo) {
  static const auto real = Siguiente<int (*)(int, const sockaddr*, socklen_t)>("bind");
  ++g_binds;
  return real(fd, dir, largo);
}
extern "C" int listen(int fd, int cola) {
  static const auto real = Siguiente<int (*)(int, int)>("listen");
  ++g_listens;
  return real(fd, cola);
}

namespace {

struct Caso {
  const char* nombre;
  std::map<std::string, std::string> ficheros;
  int resultado;
  std::vector<std::string> lineas;  // each must be a whole line of the output
};

const std::string kBuena = "[127.0.0.1:7777]\nip morvale = 127.0.0.1:7001\n[]\n";

std::string Lineas(int n, const std::string& prefijo) {
  std::string r;
  for (int i = 1; i <= n; ++i) r += prefijo + std::to_string(i) + "\n";
  return r;
}

const Caso kCasos[] = {
    {"a site that loads", {{"mvlproxy.cfg", kBuena}, {"ipPermitidas.cfg", "127.0.0.1\n"}, {"ipnotraza.cfg", "192.0.2.10\n"}},
     0, {".: configuration is valid: 1 listener, 1 route, 0 warnings."}},
    {"no configuration file", {}, 1,
     {"mvlproxy.cfg: error: no se puede abrir: No such file or directory",
      "mvlproxy.cfg: error: Error de lectura en configuracion Morvale/PX"}},
    // No comment syntax: the reader stops at the first line it cannot take.
    {"a comment between sections", {{"mvlproxy.cfg", kBuena + "\n# note\n" + kBuena}}, 1,
     {"mvlproxy.cfg:5: error: [CFG][mvlproxy.cfg][ln 5]:error de formato en IP escucha."}},
    // The reader's filter messages carry no line of their own; the check adds it.
    {"an entity with a letter inside", {{"mvlproxy.cfg", "[127.0.0.1:7777]\nentidad = A1B\nip morvale = h\n"}}, 1,
     {"mvlproxy.cfg:2: error: [CFG][ruta 0][filtro 0][A1B]:entidad incorrecta"}},
    {"a reversed range", {{"mvlproxy.cfg", "[127.0.0.1:7777]\nip morvale = h\nentidad = 5:3\n"}}, 1,
     {"mvlproxy.cfg:3: error: [CFG][ruta 0][filtro 0][5..3]:rango incorrecto"}},
    {"a section without hosts", {{"mvlproxy.cfg", "[127.0.0.1:7777]\ntipo = local\n[]\n"}}, 1,
     {"mvlproxy.cfg:3: error: [CFG][mvlproxy.cfg][ln 3][ruta 0]:falta ip morvale."}},
    {"only empty lines", {{"mvlproxy.cfg", "\n\n"}}, 1,
     {"mvlproxy.cfg:2: error: [CFG][mvlproxy.cfg][ln 2]: no hay Puertos de escucha."}},
    // What loads but will not work as meant: warned about, the verdict stays 0.
    {"likely mistakes",
     {{"mvlproxy.cfg", "[0.0.0.0:7777]\nip morvale = :7001, h:0\ncolor = azul\n[]\n[127.0.0.1:7777]\nip morvale = h\n[]\n"
                       "[127.0.0.1:7778]\nip morvale = h1,h2,h3,h4,h5,h6,h7,h8,h9,h10,h11\n"}},
     0,
     {"mvlproxy.cfg:3: warning: [CFG][mvlproxy.cfg][ln 3][color]:opcion ignorada.",
      "mvlproxy.cfg:1: warning: [CFG][mvlproxy.cfg][ln 1][ruta 0][HOST 0][:7001]: host sin nombre; no se podra conectar.",
      "mvlproxy.cfg:1: warning: [CFG][mvlproxy.cfg][ln 1][ruta 0][HOST 1][h:0]: host sin puerto; no se podra conectar.",
      "mvlproxy.cfg:5: warning: [CFG][mvlproxy.cfg][ln 5][listen 1][127.0.0.1:7777]: mismo puerto que [0.0.0.0:7777] "
      "(ln 1); no se abriran los dos.",
      "mvlproxy.cfg:9: warning: [CFG][ruta 0][HOST 10]:MAX_IPS_BACKUP",
      ".: configuration is valid: 3 listeners, 3 routes, 5 warnings."}},
    {"more than ten allowed and untraced addresses",
     {{"mvlproxy.cfg", kBuena}, {"ipPermitidas.cfg", "\n" + Lineas(12, "10.0.0.")}, {"ipnotraza.cfg", Lineas(11, "10.0.1.")}},
     0,
     {"ipPermitidas.cfg:12: warning: Configuradas 12 IPs permitidas (MAX=10). Se ignora el resto",
      "ipnotraza.cfg:11: warning: Solo se admiten 10 IPs sin traza. Se ignora el resto"}},
    {"bad untraced lines", {{"mvlproxy.cfg", kBuena}, {"ipnotraza.cfg", "1.2.3\n10.0.0.1\n1234567890123456\n"}}, 0,
     {"ipnotraza.cfg:1: warning: Fichero ipnotraza.cfg invalido. IP invalida",
      "ipnotraza.cfg:3: warning: Fichero ipnotraza.cfg invalido. Longitud de IP excedida"}},
    {"a collector that does not resolve", {{"mvlproxy.cfg", kBuena}, {"syslog.cfg", "colector.invalid\n"}}, 0,
     {"syslog.cfg:1: warning: [syslog] el colector [colector.invalid] no se resuelve; no se enviara nada."}},
    {"a rotation size that is no number", {{"mvlproxy.cfg", kBuena}, {"morvalepx.dat", "LOGF_MAX = mucho\n"}}, 0,
     {"morvalepx.dat: warning: LOGF_MAX = [mucho] no es un numero; el diario no rotara."}},
};

class ComprobacionTest : public prueba::EnDirTemporal {};

TEST_F(ComprobacionTest, EachFolderGetsItsVerdictAndItsFindingsWithFileAndLine) {
  for (const Caso& c : kCasos) {
    SCOPED_TRACE(c.nombre);
    for (const char* f : {"mvlproxy.cfg", "ipPermitidas.cfg", "ipnotraza.cfg", "syslog.cfg", "morvalepx.dat"}) {
      std::remove(f);
    }
    for (const auto& [nombre, texto] : c.ficheros) Escribe(nombre, texto);
    const int binds = g_binds;
    const int listens = g_listens;

    char* texto = nullptr;
    size_t largo = 0;
    FILE* salida = open_memstream(&texto, &largo);
    ASSERT_NE(salida, nullptr);
    const int r = ComprobarDirectorio(salida, ".");
    fclose(salida);
    const std::string impreso(texto, largo);
    free(texto);

    EXPECT_EQ(r, c.resultado) << impreso;
    for (const std::string& l : c.lineas) EXPECT_NE(impreso.find(l + "\n"), std::string::npos) << l << "\nin:\n" << impreso;
    // Every finding names its file; the verdict closes the output.
    EXPECT_NE(impreso.rfind(r == 0 ? "configuration is valid" : "configuration is NOT valid"), std::string::npos);
    EXPECT_EQ(g_binds - binds, 0) << "the check bound a socket";
    EXPECT_EQ(g_listens - listens, 0) << "the check listened";
    EXPECT_FALSE(Existe("log.txt")) << "the check wrote a journal";
  }
}

// The interposed calls do count: a listener made here is seen.
TEST_F(ComprobacionTest, TheSocketCountersSeeABind) {
  const int antes = g_binds;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir), 0);
  close(fd);
  EXPECT_EQ(g_binds - antes, 1);
}

}  // namespace
