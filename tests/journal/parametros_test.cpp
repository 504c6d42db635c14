#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "journal/notum.h"
#include "tests/support/dir_trabajo.h"

namespace {

// The wanted entries of one parse, released with the values the parser gave them.
class Entradas {
 public:
  explicit Entradas(std::initializer_list<const char*> nombres) {
    for (const char* n : nombres) {
      TK_Parametro p{};
      std::strncpy(p.nombre, n, sizeof p.nombre - 1);
      v_.push_back(p);
    }
  }
  ~Entradas() {
    for (auto& p : v_) free(p.valor);
  }
  Entradas(const Entradas&) = delete;
  Entradas& operator=(const Entradas&) = delete;
  TK_Parametro* data() { return v_.data(); }
  int size() const { return static_cast<int>(v_.size()); }
  std::optional<std::string> valor(int i) const {
    if (v_[i].valor == nullptr) return std::nullopt;
    return std::string(v_[i].valor);
  }
  TK_Parametro& operator[](int i) { return v_[i]; }

 private:
  std::vector<TK_Parametro> v_;
};

using ParametrosTest = prueba::EnDirTemporal;

std::string Repite(const std::string& s, int veces) {
  std::string r;
  for (int i = 0; i < veces; ++i) r += s;
  return r;
}

}  // namespace

TEST(TKParametro, NameFieldIsFiftyBytesThenThePointer) {
  EXPECT_EQ(offsetof(TK_Parametro, nombre), 0u);
  EXPECT_EQ(sizeof(TK_Parametro::nombre), 50u);
  EXPECT_GE(offsetof(TK_Parametro, valor), 50u);
}

TEST_F(ParametrosTest, TableOfFiles) {
  const std::optional<std::string> kNada;
  struct Caso {
    const char* nombre;
    std::string contenido;
    std::optional<std::string> puerto;
  } casos[] = {
      {"plain", "PUERTO=9000\n", "9000"},
      {"blanks and CR trimmed", "  PUERTO  =   9000  \r\n", "9000"},
      {"no final line feed", "OTRO=1\nPUERTO=9001", "9001"},
      {"empty value", "PUERTO=\n", ""},
      {"value holds '='", "PUERTO = a = b\n", "a = b"},
      {"quotes keep line feeds and stay in the value", "PUERTO = \"90\n00\"\nX=1\n", "\"90\n00\""},
      {"unclosed quote runs to the end", "PUERTO=\"9000\nX=1\n", "\"9000\nX=1"},
      {"later line replaces, longer", "PUERTO=1\nPUERTO=22222\n", "22222"},
      {"later line replaces, shorter", "PUERTO=22222\nPUERTO=1\n", "1"},
      // A line without '=' joins the next line's name, which then matches nothing.
      {"name spanning lines", "comentario\nPUERTO=9000\n", kNada},
      {"names compare exactly", "puerto=9000\nPUERTO2=1\n", kNada},
      {"empty file", "", kNada},
      {"only text", "nada que ver\n", kNada},
      // The whole file is read, however long: a value past its first kilobyte, one
      // that straddles byte 1023, one after many lines, one on a very long line.
      {"past 1023 bytes", "PUERTO=1\nRELLENO=" + std::string(1100, '#') + "\nPUERTO=2\n", "2"},
      {"straddling byte 1023", "RELLENO=" + std::string(1004, '#') + "\nPUERTO=10000000\n", "10000000"},
      {"after many lines", Repite("OTRO = x\n", 20000) + "PUERTO = 8120\n", "8120"},
      {"long value", "PUERTO=" + std::string(100000, '9') + "\n", std::string(100000, '9')},
      {"quoted value across the kilobyte", "PUERTO=\"" + std::string(1020, 'a') + "\n" + std::string(10, 'b') + "\"\n",
       "\"" + std::string(1020, 'a') + "\n" + std::string(10, 'b') + "\""},
      // What a name can never be is not kept: a line without '=' longer than any
      // name, then blank lines, still spoils the next name.
      {"long nameless line", std::string(5000, 'n') + "\n\n\nPUERTO=1\n", kNada},
      {"blank lines before a name", std::string(5000, '\n') + "  PUERTO=1\n", "1"},
      // A NUL ends a name or a value, as in the C texts they become.
      {"NUL in the value", std::string("PUERTO=12\0" "34\n", 11), "12"},
      {"NUL in the name", std::string("PUERTO\0X=5\n", 11), "5"},
  };
  for (const Caso& caso : casos) {
    Escribe("bitasrv.cfg", caso.contenido);
    Entradas e{"PUERTO"};
    EXPECT_EQ(TK_ParseFile("bitasrv.cfg", e.size(), e.data()), 0) << caso.nombre;
    EXPECT_EQ(e.valor(0), caso.puerto) << caso.nombre;
  }
}

TEST_F(ParametrosTest, SeveralEntriesFromOneFile) {
  Escribe("notum.cfg", "LOGF_MAX = 1048576\r\nPUERTO=8120\nDESCONOCIDO=1\n");
  Entradas e{"PUERTO", "LOGF_MAX", "FALTA"};
  ASSERT_EQ(TK_ParseFile("notum.cfg", e.size(), e.data()), 0);
  EXPECT_EQ(e.valor(0), "8120");
  EXPECT_EQ(e.valor(1), "1048576");
  EXPECT_EQ(e.valor(2), std::nullopt);
}

TEST_F(ParametrosTest, AValueAlreadyThereIsReplacedEvenWhenLonger) {
  Escribe("notum.cfg", "LOGF_MAX=un valor bastante mas largo que el anterior\n");
  Entradas e{"LOGF_MAX"};
  e[0].valor = static_cast<char*>(malloc(2));
  std::strcpy(e[0].valor, "x");
  ASSERT_EQ(TK_ParseFile("notum.cfg", e.size(), e.data()), 0);
  EXPECT_EQ(e.valor(0), "un valor bastante mas largo que el anterior");
}

TEST_F(ParametrosTest, MissingFileLeavesEntriesUntouched) {
  Entradas e{"PUERTO"};
  EXPECT_EQ(TK_ParseFile("no-existe.cfg", e.size(), e.data()), -1);
  EXPECT_EQ(e.valor(0), std::nullopt);
  Escribe("vacio.cfg", "PUERTO=1\n");
  EXPECT_EQ(TK_ParseFile("vacio.cfg", 0, nullptr), 0);
}
