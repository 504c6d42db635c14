// mvlbench: measures the gateway against the relays a site would otherwise run and
// judges its performance targets, and runs the fault soak against a gateway of its own.
//
//   mvlbench [options]               (mvlbench --help lists them)
//   mvlbench soak [--calls N] [--seed S] [--workers W] [--scale X] [--keep DIR]
//   mvlbench burst [--calls N]
//   mvlbench slow [--senders N] [--partners N] [--pace S] [--gap S]
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/banco.h"
#include "bench/lentos.h"
#include "bench/rafaga.h"
#include "bench/relevos.h"
#include "bench/soak.h"
#include "common/opciones/opciones.h"

namespace {

// Passed as the program name to the option reader and to every usage error.
constexpr const char* kPrograma = "mvlbench";
// Exit status of any usage error: a bad option, a bad value or a stray argument.
constexpr int kSalidaUso = 2;

// Shown by --help through the option reader. It is a plain literal, so the defaults in parentheses
// do not follow the settings structures' own values.
constexpr const char* kAyuda =
    "Usage: mvlbench [options]\n"
    "  or:  mvlbench soak [--calls N] [--seed S] [--workers W] [--scale X] [--keep DIR]\n"
    "  or:  mvlbench burst [--calls N]\n"
    "  or:  mvlbench slow [--senders N] [--partners N] [--pace S] [--gap S]\n"
    "\n"
    "Measures the gateway mvlproxy (from this program's folder) against the relays a\n"
    "site would otherwise run, judges its performance targets and writes the figures\n"
    "as JSON; or, with \"soak\", runs the long fault soak against a gateway of its own;\n"
    "or, with \"burst\", measures the gateway's memory before, during and after a burst\n"
    "of calls whose host never reads; or, with \"slow\", how long partners take to\n"
    "reach their host while slow senders (40, a byte every 50 s) hold the set-up phase.\n"
    "A low figure never fails the run: it fails only when the gateway's own calls went\n"
    "wrong (wrong bytes, or a gateway that could not start).\n"
    "\n"
    "Options:\n"
    "      --quick              every scenario at small sizes, one round\n"
    "      --json FILE          where the figures go (mvlbench.json)\n"
    "      --relays LIST        relays measured, comma-separated, or \"all\": mvlproxy\n"
    "                           mvlproxy+dns mvlproxy+proxy direct haproxy socat nginx\n"
    "      --scenarios LIST     throughput duplex echo setup held\n"
    "      --streams LIST       streams at once in the stream scenarios (1,10,100)\n"
    "      --mib M              MiB each way in one stream measurement (256)\n"
    "      --calls K            short calls per set-up measurement (10000)\n"
    "      --concurrency LIST   calls at once in the set-up scenario (20,100)\n"
    "      --held LIST          calls held open at once (500,10000)\n"
    "      --probes N           calls tried after the held ones (5)\n"
    "      --rounds R           runs per figure, the median kept (5)\n"
    "      --stall S            seconds without progress that end a stream run (10)\n"
    "      --gateway-env K=V,...  further settings of the gateway\n"
    "  -h, --help               show this text\n"
    "      --version            show the version\n"
    "\n"
    "Soak options:\n"
    "      --calls N            calls in all (5000)\n"
    "      --seed S             seed of the fault schedule (1)\n"
    "      --workers W          partners calling at once (12)\n"
    "      --scale X            MVL_TIMESCALE of the soak's gateway (120)\n"
    "      --keep DIR           copy the gateway's journal and standard error there\n";

// Splits on commas and drops empty elements: "a,,b," gives {"a", "b"}, and "" gives an empty list.
std::vector<std::string> Lista(const std::string& s) {
  std::vector<std::string> v;
  std::stringstream ss(s);
  std::string x;
  while (std::getline(ss, x, ','))
    if (!x.empty()) v.push_back(x);
  return v;
}

// "1,10,100": false when an element is not a whole number from 1 on.
bool Enteros(const char* s, std::vector<int>& v) {
  // Cleared first, so the result holds only this string's numbers: "5,,7" gives {5, 7}, while ""
  // or "," leaves it empty and fails.
  v.clear();
  for (const auto& x : Lista(s)) {
    long n = 0;
    if (!mvl::opciones::LeeEntero(x.c_str(), 1, INT_MAX, n)) return false;
    v.push_back(static_cast<int>(n));
  }
  return !v.empty();
}

// Accepts a whole number from `minimo` to INT_MAX; `v` is written only on success.
bool Entero(const char* s, long minimo, int& v) {
  long n = 0;
  if (!mvl::opciones::LeeEntero(s, minimo, INT_MAX, n)) return false;
  v = static_cast<int>(n);
  return true;
}

// Accepts any positive number that fills the whole string: "0.5" passes, while "0", "-1" and "2s"
// fail. `v` is written even when it fails.
bool Real(const char* s, double& v) {
  char* fin = nullptr;
  v = std::strtod(s, &fin);
  return fin != s && *fin == '\0' && v > 0;
}

std::string DirPrograma() {
  char ruta[PATH_MAX];
  // readlink does not end the path with a NUL, so its length comes from `n`, with one byte of the
  // buffer kept back. With no link, the current folder is used.
  const ssize_t n = readlink("/proc/self/exe", ruta, sizeof ruta - 1);
  if (n <= 0) return ".";
  std::string s(ruta, static_cast<std::size_t>(n));
  // The folder of the running executable, where mvlproxy is looked for: "/opt/x/mvlbench" gives
  // "/opt/x".
  return s.substr(0, s.rfind('/'));
}

// "K=V,K=V" as a map.
std::map<std::string, std::string> Pares(const std::string& s) {
  std::map<std::string, std::string> m;
  for (const auto& x : Lista(s)) {
    const auto igual = x.find('=');
    // Splits at the first '=', so "A=b=c" sets A to "b=c". An element without '=' is ignored, and
    // a repeated key keeps its last value.
    if (igual != std::string::npos) m[x.substr(0, igual)] = x.substr(igual + 1);
  }
  return m;
}

// The soak's hundreds of calls at once on both ends need more than the usual 1024
// descriptors.
void AbreTodoElLimite() {
  rlimit l{};
  // Raises only the soft limit, up to the hard one. A failure is ignored and the run goes on at
  // the old limit.
  if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

// An option of the command line, kept until all are read: --quick sets the sizes
// that the others may then change, wherever it stands.
struct OpcionLeida {
  int codigo;
  std::string valor;
};

// 0 when read, -1 after --help or --version, else the exit status.
int LeeLinea(int argc, char** argv, const option* largas, std::vector<OpcionLeida>& leidas) {
  std::vector<std::string> palabras;
  // Records every option with its value in command-line order and applies none here; words that
  // are not options land in `palabras`.
  const auto leida = mvl::opciones::LeeLinea(
      argc, argv, kPrograma, kAyuda, "", largas,
      [&](int codigo, const char* valor) {
        leidas.push_back({codigo, valor != nullptr ? valor : ""});
        return std::string();
      },
      palabras);
  // A help or version request that was answered maps to -1, which callers turn into exit 0; any
  // other stop is a usage error.
  if (leida != mvl::opciones::Lectura::kSigue) return leida == mvl::opciones::Lectura::kRespondida ? -1 : kSalidaUso;
  if (!palabras.empty()) return mvl::opciones::ErrorUso(kPrograma, "unexpected argument " + palabras[0], kSalidaUso);
  return 0;
}

int ValorInvalido(const option* largas, int codigo, const std::string& valor) {
  // Finds the option's long name from its code for the message. The list ends at the entry with a
  // null name.
  for (const option* o = largas; o->name != nullptr; ++o)
    if (o->val == codigo)
      return mvl::opciones::ErrorUso(kPrograma, "invalid value for --" + std::string(o->name) + ": " + valor,
                                     kSalidaUso);
  return kSalidaUso;
}

// The run fails only when the gateway's own calls went wrong: a wrong byte at
// either end, or a gateway that could not be started at all.  A low figure, a stall,
// a refused call or a call cut short is a figure, and the targets' table judges it.
std::string PasarelaSana(const banco::Informe& inf) {
  for (const auto& e : inf.escenarios)
    for (const auto& f : e.filas) {
      // Only rows whose relay name begins with kPasarela are judged, so the other relays never
      // fail the run.
      if (f.relevo.rfind(banco::kPasarela, 0) != 0) continue;
      // A skipped row fails the run unless its note says the relay is not installed. The first
      // problem found is returned; the empty string means there was none.
      if (!f.medido && f.nota.find("not installed") == std::string::npos) return e.id + ": " + f.nota;
      if (f.Extra("wrong").value_or(0) > 0) return e.id + ": " + f.relevo + " relayed wrong bytes";
    }
  return "";
}

// Reads all options first, then builds the settings, raises the descriptor limit, runs the
// scenarios, writes the JSON and judges only the gateway.
int Banco(int argc, char** argv) {
  enum { kQuick = 256, kJson, kRelays, kScenarios, kStreams, kMib, kCalls, kConcurrency, kHeld, kProbes, kRounds,
         kStall, kGatewayEnv };
  const option largas[] = {
      {"quick", no_argument, nullptr, kQuick},          {"json", required_argument, nullptr, kJson},
      {"relays", required_argument, nullptr, kRelays},  {"scenarios", required_argument, nullptr, kScenarios},
      {"streams", required_argument, nullptr, kStreams}, {"mib", required_argument, nullptr, kMib},
      {"calls", required_argument, nullptr, kCalls},    {"concurrency", required_argument, nullptr, kConcurrency},
      {"held", required_argument, nullptr, kHeld},      {"probes", required_argument, nullptr, kProbes},
      {"rounds", required_argument, nullptr, kRounds},  {"stall", required_argument, nullptr, kStall},
      {"gateway-env", required_argument, nullptr, kGatewayEnv}, {nullptr, 0, nullptr, 0}};
  std::vector<OpcionLeida> leidas;
  if (int r = LeeLinea(argc, argv, largas, leidas); r != 0) return r < 0 ? 0 : r;
  banco::Ajustes a;
  a.dirBin = DirPrograma();
  std::string json = "mvlbench.json";
  for (const auto& o : leidas)
    if (o.codigo == kQuick) a = banco::AjustesRapidos(a);
  // Second pass, in command-line order: a later repeat of an option overrides an earlier one.
  for (const auto& [codigo, valor] : leidas) {
    const char* v = valor.c_str();
    int segundos = 0;
    bool bien = true;
    switch (codigo) {
      case kJson: json = valor; break;
      case kRelays: a.relevos = Lista(valor); break;
      case kScenarios: a.escenarios = Lista(valor); break;
      case kStreams: bien = Enteros(v, a.flujos); break;
      case kMib: bien = Real(v, a.mib); break;
      case kCalls: bien = Entero(v, 1, a.llamadas); break;
      case kConcurrency: bien = Enteros(v, a.concurrencias); break;
      case kHeld: bien = Enteros(v, a.retenidas); break;
      case kProbes: bien = Entero(v, 0, a.sondas); break;
      case kRounds: bien = Entero(v, 1, a.rondas); break;
      case kStall:
        // --stall takes whole seconds from 1 on; 10 gives a ten-second limit without progress.
        bien = Entero(v, 1, segundos);
        a.sinProgreso = std::chrono::seconds(segundos);
        break;
      case kGatewayEnv: a.entornoPasarela = Pares(valor); break;
      default: break;
    }
    if (!bien) return ValorInvalido(largas, codigo, valor);
  }
  // Before any relay starts: they inherit the limit.
  a.descriptores = banco::AmpliaDescriptores(banco::DescriptoresNecesarios(a));
  const banco::Informe inf = banco::Ejecuta(a);
  // Written before the gateway is judged, so the figures are kept even for a failed run; ratios
  // are taken against banco::kComparado.
  std::ofstream(json) << banco::Json(inf, banco::kComparado);
  fprintf(stderr, "figures written to %s\n", json.c_str());
  // Exit 1 only for the gateway's own faults found by PasarelaSana; low figures still give 0.
  if (const std::string mal = PasarelaSana(inf); !mal.empty()) {
    fprintf(stderr, "mvlbench: the gateway's own calls went wrong: %s\n", mal.c_str());
    return 1;
  }
  return 0;
}

// Reads options in the same two steps as Banco, without a quick mode, and checks every value
// before the soak starts.
int Soak(int argc, char** argv) {
  enum { kCalls = 256, kSeed, kWorkers, kScale, kKeep };
  const option largas[] = {{"calls", required_argument, nullptr, kCalls},
                           {"seed", required_argument, nullptr, kSeed},
                           {"workers", required_argument, nullptr, kWorkers},
                           {"scale", required_argument, nullptr, kScale},
                           {"keep", required_argument, nullptr, kKeep},
                           {nullptr, 0, nullptr, 0}};
  std::vector<OpcionLeida> leidas;
  if (int r = LeeLinea(argc, argv, largas, leidas); r != 0) return r < 0 ? 0 : r;
  banco::AjustesSoak a;
  a.dirBin = DirPrograma();
  for (const auto& [codigo, valor] : leidas) {
    long semilla = 0;
    bool bien = true;
    switch (codigo) {
      case kCalls: bien = Entero(valor.c_str(), 1, a.llamadas); break;
      case kSeed:
        // Accepts seeds from 0 to LONG_MAX, which carry over unchanged into the unsigned 64-bit
        // seed.
        bien = mvl::opciones::LeeEntero(valor.c_str(), 0, LONG_MAX, semilla);
        a.semilla = static_cast<uint64_t>(semilla);
        break;
      case kWorkers: bien = Entero(valor.c_str(), 1, a.trabajadores); break;
      case kScale: bien = Entero(valor.c_str(), 1, a.escala); break;
      case kKeep: a.conservar = valor; break;
      default: break;
    }
    if (!bien) return ValorInvalido(largas, codigo, valor);
  }
  const banco::ResultadoSoak r = banco::EjecutaSoak(a, stderr);
  printf("%s", banco::DescribeSoak(r).c_str());
  // Exit 0 only when the soak result reports itself correct.
  return r.correcto() ? 0 : 1;
}

int Rafaga(int argc, char** argv) {
  enum { kCalls = 256 };
  const option largas[] = {{"calls", required_argument, nullptr, kCalls}, {nullptr, 0, nullptr, 0}};
  std::vector<OpcionLeida> leidas;
  if (int r = LeeLinea(argc, argv, largas, leidas); r != 0) return r < 0 ? 0 : r;
  banco::AjustesRafaga a;
  a.dirBin = DirPrograma();
  for (const auto& [codigo, valor] : leidas) {
    if (codigo == kCalls && !Entero(valor.c_str(), 1, a.llamadas)) return ValorInvalido(largas, codigo, valor);
  }
  const banco::ResultadoRafaga r = banco::MideRafaga(a, stderr);
  printf("%s", banco::DescribeRafaga(r).c_str());
  // The exit status follows r.atascadas: 0 when at least one call was counted there, else 1.
  return r.atascadas > 0 ? 0 : 1;
}

int Lentos(int argc, char** argv) {
  enum { kSenders = 256, kPartners, kPace, kGap };
  const option largas[] = {{"senders", required_argument, nullptr, kSenders},
                           {"partners", required_argument, nullptr, kPartners},
                           {"pace", required_argument, nullptr, kPace},
                           {"gap", required_argument, nullptr, kGap},
                           {nullptr, 0, nullptr, 0}};
  std::vector<OpcionLeida> leidas;
  if (int r = LeeLinea(argc, argv, largas, leidas); r != 0) return r < 0 ? 0 : r;
  banco::AjustesLentos a;
  a.dirBin = DirPrograma();
  for (const auto& [codigo, valor] : leidas) {
    bool bien = true;
    switch (codigo) {
      // At most 200 senders, the bound MideLentos clamps to, so a larger value is refused here
      // rather than cut silently.
      case kSenders: bien = Entero(valor.c_str(), 1, a.lentos) && a.lentos <= 200; break;
      case kPartners: bien = Entero(valor.c_str(), 1, a.socios); break;
      case kPace: bien = Real(valor.c_str(), a.paso); break;
      case kGap: bien = Real(valor.c_str(), a.intervalo); break;
      default: break;
    }
    if (!bien) return ValorInvalido(largas, codigo, valor);
  }
  const banco::ResultadoLentos r = banco::MideLentos(a, stderr);
  printf("%s", banco::DescribeLentos(r).c_str());
  // Only a gateway that did not start fails this mode; refused partners are part of the figure.
  return r.error.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a socket the other end closed returns an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  // A mode is chosen only by the first argument. The mode receives argv shifted by one, so its own
  // word becomes argv[0]. soak and burst raise the descriptor limit first; slow does not.
  if (argc > 1 && std::strcmp(argv[1], "soak") == 0) {
    AbreTodoElLimite();
    return Soak(argc - 1, argv + 1);
  }
  if (argc > 1 && std::strcmp(argv[1], "slow") == 0) return Lentos(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "burst") == 0) {
    AbreTodoElLimite();
    return Rafaga(argc - 1, argv + 1);
  }
  // Anything else, including no arguments at all, runs the benchmark itself.
  return Banco(argc, argv);
}
