// The command-line reader every tool shares: what it takes, what it refuses and how
// it says so.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/opciones/opciones.h"

namespace {

using mvl::opciones::Analiza;

// Codes start at 256 so none can equal a short option's character, such as 'h'.
enum { kPuerto = 256, kEco, kVersion };

// The table ends with the all-null entry. "puerto" maps to the same code as "port", so the
// callback cannot tell the alias apart.
const option kLargas[] = {{"port", required_argument, nullptr, kPuerto},
                          {"echo", no_argument, nullptr, kEco},
                          {"help", no_argument, nullptr, 'h'},
                          {"version", no_argument, nullptr, kVersion},
                          {"puerto", required_argument, nullptr, kPuerto},  // alias
                          {nullptr, 0, nullptr, 0}};

struct Lectura {
  std::string error;
  std::vector<std::pair<int, std::string>> opciones;  // code and value ("" for none)
  std::vector<std::string> palabras;
};

// argv[0] is the program name Analiza skips. The argv pointers point into args, a copy owned by
// this call, so they stay valid throughout Analiza.
Lectura Lee(std::vector<std::string> args, const char* cortas = "h") {
  args.insert(args.begin(), "programa");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Lectura l;
  l.error = Analiza(
      static_cast<int>(args.size()), argv.data(), cortas, kLargas,
      [&](int codigo, const char* valor) -> std::string {
        // Only kPuerto reaches this comparison, and its value is required, so valor is not null
        // here. A non-empty return becomes Analiza's error.
        if (codigo == kPuerto && std::string(valor) == "0") return "--port takes 1 to 65535";
        l.opciones.emplace_back(codigo, valor != nullptr ? valor : "");
        return "";
      },
      l.palabras);
  return l;
}

using Opciones = std::vector<std::pair<int, std::string>>;
using Palabras = std::vector<std::string>;

TEST(Analiza, OptionsValuesAliasesAndWords) {
  struct Caso {
    std::vector<std::string> args;
    Opciones opciones;
    Palabras palabras;
  };
  const Caso casos[] = {
      {{}, {}, {}},
      {{"--port", "7001", "--echo"}, {{kPuerto, "7001"}, {kEco, ""}}, {}},
      {{"--port=7001"}, {{kPuerto, "7001"}}, {}},
      {{"--puerto", "7001"}, {{kPuerto, "7001"}}, {}},  // the alias gives the same code
      {{"-h"}, {{'h', ""}}, {}},
      {{"--version"}, {{kVersion, ""}}, {}},
      // Words and options in any order; "--" ends the options.
      {{"a", "--echo", "b"}, {{kEco, ""}}, {"a", "b"}},
      {{"--", "--echo"}, {}, {"--echo"}},
  };
  for (const Caso& c : casos) {
    const Lectura l = Lee(c.args);
    // Failures are labelled by the first argument.
    const std::string que = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(l.error, "") << que;
    EXPECT_EQ(l.opciones, c.opciones) << que;
    EXPECT_EQ(l.palabras, c.palabras) << que;
  }
}

TEST(Analiza, ACommandEndsTheOptionsWhenAskedTo) {
  // With '+', what follows the first word belongs to it, however it looks: a
  // service's start parameters begin with '-'.
  const Lectura l = Lee({"-h", "start", "servicio", "-l3", "--echo"}, "+h");
  EXPECT_EQ(l.error, "");
  EXPECT_EQ(l.opciones, (Opciones{{'h', ""}}));
  EXPECT_EQ(l.palabras, (Palabras{"start", "servicio", "-l3", "--echo"}));
}

TEST(Analiza, ProblemsAreWordedWithTheDocumentedName) {
  const std::pair<std::vector<std::string>, const char*> casos[] = {
      {{"--nada"}, "unknown option --nada"},
      {{"--nada=1"}, "unknown option --nada"},
      {{"-x"}, "unknown option -x"},
      {{"--port"}, "--port needs a value"},
      {{"--puerto"}, "--port needs a value"},  // the alias is named as documented
      {{"--echo=1"}, "--echo takes no value"},
      {{"--port", "0"}, "--port takes 1 to 65535"},  // the program's own check
  };
  // The alias's error names "--port", the documented spelling, not "--puerto".
  for (const auto& [args, error] : casos) EXPECT_EQ(Lee(args).error, error) << args[0];
}

TEST(Analiza, ASecondCommandLineIsReadFromItsStart) {
  // The first read ends past index 3. If that position were kept, "--port 2" would be skipped and
  // no option read.
  ASSERT_EQ(Lee({"--echo", "--port", "1"}).opciones.size(), 2u);
  const Lectura l = Lee({"--port", "2"});
  EXPECT_EQ(l.opciones, (Opciones{{kPuerto, "2"}}));
}

TEST(LeeEntero, WholeNumbersInRangeOnly) {
  const std::pair<const char*, bool> casos[] = {
      {"0", true}, {"65535", true}, {"65536", false}, {"-1", false}, {"", false},
      {"12a", false}, {" 1", false}, {"+1", false}, {"99999999999999999999", false},
  };
  for (const auto& [texto, bien] : casos) {
    long v = -7;
    // The whole text must be decimal digits within 0..65535: a sign, a space, a trailing letter or
    // an overflowing value is refused, and v then stays -7.
    EXPECT_EQ(mvl::opciones::LeeEntero(texto, 0, 65535, v), bien) << texto;
    if (!bien) {
      EXPECT_EQ(v, -7) << texto << ": a refused number leaves the value";
    }
  }
}

TEST(TextoVersion, NameProductAndVersion) {
  // The line is the name, " (Morvale/PX) ", then the version text.
  EXPECT_EQ(mvl::opciones::TextoVersion("mvlsc"), std::string("mvlsc (Morvale/PX) ") + mvl::version::kTexto);
  // The package's version and the banners' numbers are one version.
  namespace v = mvl::version;
  EXPECT_EQ(v::kTexto,
            std::to_string(v::kVersion) + "." + std::to_string(v::kRelease) + "." + std::to_string(v::kModificacion));
}

}  // namespace
