// mvlbench: measures the gateway against the relays a site would otherwise run, and
// runs the fault soak against a gateway of its own.
//
//   mvlbench [--quick] [--json FILE] [--relays a,b] [--scenarios throughput,setup,concurrency]
//            [--streams 1,10,100] [--mib M] [--calls K] [--concurrency 20,100] [--held N] [--probes N]
//            [--rounds R]
//   mvlbench soak [--calls N] [--seed S] [--workers W] [--scale X] [--keep DIR]
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/banco.h"
#include "bench/relevos.h"
#include "bench/soak.h"

namespace {

std::vector<std::string> Lista(const std::string& s) {
  std::vector<std::string> v;
  std::stringstream ss(s);
  std::string x;
  while (std::getline(ss, x, ','))
    if (!x.empty()) v.push_back(x);
  return v;
}

std::vector<int> Enteros(const std::string& s) {
  std::vector<int> v;
  for (const auto& x : Lista(s)) v.push_back(std::atoi(x.c_str()));
  return v;
}

std::string DirPrograma() {
  char ruta[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", ruta, sizeof ruta - 1);
  if (n <= 0) return ".";
  std::string s(ruta, static_cast<std::size_t>(n));
  return s.substr(0, s.rfind('/'));
}

// Hundreds of calls at once on both ends need more than the usual 1024 descriptors.
void AmpliaDescriptores() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

int Uso() {
  fprintf(stderr,
          "use: mvlbench [--quick] [--json FILE] [--relays LIST] [--scenarios LIST] [--streams LIST]\n"
          "              [--mib M] [--calls K] [--concurrency LIST] [--held N] [--probes N] [--rounds R]\n"
          "     mvlbench soak [--calls N] [--seed S] [--workers W] [--scale X] [--keep DIR]\n"
          "relays: mvlproxy mvlproxy+dns direct haproxy socat nginx\n"
          "scenarios: throughput duplex setup concurrency\n");
  return 2;
}

// The figures of the gateway itself must be sound: a wrong byte or a failed call of
// the reference relay fails the run (slowness never does).  The full-duplex scenario
// is a finding about the relay's design, reported and not judged.
bool ReferenciaSana(const banco::Informe& inf) {
  bool alguna = false;
  for (const auto& e : inf.escenarios)
    for (const auto& f : e.filas) {
      if (e.id.rfind("duplex", 0) == 0) continue;
      if (f.relevo != banco::kReferencia || !f.medido) continue;
      alguna = true;
      for (const auto& [k, v] : f.extras)
        if (k == "failed" && v != 0) return false;
      if (f.nota.find("FAILED") != std::string::npos || f.nota.find("NOT back") != std::string::npos) return false;
    }
  return alguna;
}

int Banco(int argc, char** argv) {
  banco::Ajustes a;
  a.dirBin = DirPrograma();
  std::string json = "mvlbench.json";
  // Quick sizes first, so that the rest of the command line can still change them.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) a = banco::AjustesRapidos(a);
  for (int i = 1; i < argc; ++i) {
    const std::string o = argv[i];
    auto valor = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (o == "--quick") continue;
    else if (o == "--json") json = valor();
    else if (o == "--relays") a.relevos = Lista(valor());
    else if (o == "--scenarios") a.escenarios = Lista(valor());
    else if (o == "--streams") a.flujos = Enteros(valor());
    else if (o == "--mib") a.mib = std::atof(valor().c_str());
    else if (o == "--calls") a.llamadas = std::atoi(valor().c_str());
    else if (o == "--concurrency") a.concurrencias = Enteros(valor());
    else if (o == "--held") a.retenidas = std::atoi(valor().c_str());
    else if (o == "--probes") a.sondas = std::atoi(valor().c_str());
    else if (o == "--rounds") a.rondas = std::atoi(valor().c_str());
    else return Uso();
  }
  const banco::Informe inf = banco::Ejecuta(a);
  std::ofstream(json) << banco::Json(inf, banco::kReferencia);
  fprintf(stderr, "figures written to %s\n", json.c_str());
  if (!ReferenciaSana(inf)) {
    fprintf(stderr, "mvlbench: the gateway's own calls failed (see the tables)\n");
    return 1;
  }
  return 0;
}

int Soak(int argc, char** argv) {
  banco::AjustesSoak a;
  a.dirBin = DirPrograma();
  for (int i = 2; i < argc; ++i) {
    const std::string o = argv[i];
    auto valor = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (o == "--calls") a.llamadas = std::atoi(valor().c_str());
    else if (o == "--seed") a.semilla = std::strtoull(valor().c_str(), nullptr, 10);
    else if (o == "--workers") a.trabajadores = std::atoi(valor().c_str());
    else if (o == "--scale") a.escala = std::atoi(valor().c_str());
    else if (o == "--keep") a.conservar = valor();
    else return Uso();
  }
  const banco::ResultadoSoak r = banco::EjecutaSoak(a, stderr);
  printf("%s", banco::DescribeSoak(r).c_str());
  return r.correcto() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  AmpliaDescriptores();
  if (argc > 1 && std::strcmp(argv[1], "soak") == 0) return Soak(argc, argv);
  return Banco(argc, argv);
}
