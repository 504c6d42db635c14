// mvlbench: measures the gateway against the relays a site would otherwise run and
// judges its performance targets, and runs the fault soak against a gateway of its own.
//
//   mvlbench [--quick] [--json FILE] [--relays a,b|all] [--scenarios throughput,duplex,echo,setup,held]
//            [--streams 1,10,100] [--mib M] [--calls K] [--concurrency 20,100] [--held 500,10000]
//            [--probes N] [--rounds R] [--stall S] [--gateway-env K=V,...]
//   mvlbench soak [--calls N] [--seed S] [--workers W] [--scale X] [--keep DIR]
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

// "K=V,K=V" as a map.
std::map<std::string, std::string> Pares(const std::string& s) {
  std::map<std::string, std::string> m;
  for (const auto& x : Lista(s)) {
    const auto igual = x.find('=');
    if (igual != std::string::npos) m[x.substr(0, igual)] = x.substr(igual + 1);
  }
  return m;
}

// The soak's hundreds of calls at once on both ends need more than the usual 1024
// descriptors.
void AbreTodoElLimite() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

int Uso() {
  fprintf(stderr,
          "use: mvlbench [--quick] [--json FILE] [--relays LIST|all] [--scenarios LIST] [--streams LIST]\n"
          "              [--mib M] [--calls K] [--concurrency LIST] [--held LIST] [--probes N] [--rounds R]\n"
          "              [--stall S] [--gateway-env K=V,...]\n"
          "     mvlbench soak [--calls N] [--seed S] [--workers W] [--scale X] [--keep DIR]\n"
          "relays: mvlproxy mvlproxy+dns direct haproxy socat nginx\n"
          "scenarios: throughput duplex echo setup held\n");
  return 2;
}

// The run fails only when the gateway's own calls went wrong: a wrong byte at
// either end, or a gateway that could not be started at all.  A low figure, a stall,
// a refused call or a call cut short is a figure, and the targets' table judges it.
std::string PasarelaSana(const banco::Informe& inf) {
  for (const auto& e : inf.escenarios)
    for (const auto& f : e.filas) {
      if (f.relevo.rfind(banco::kPasarela, 0) != 0) continue;
      if (!f.medido && f.nota.find("not installed") == std::string::npos) return e.id + ": " + f.nota;
      if (f.Extra("wrong").value_or(0) > 0) return e.id + ": " + f.relevo + " relayed wrong bytes";
    }
  return "";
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
    else if (o == "--held") a.retenidas = Enteros(valor());
    else if (o == "--probes") a.sondas = std::atoi(valor().c_str());
    else if (o == "--rounds") a.rondas = std::atoi(valor().c_str());
    else if (o == "--stall") a.sinProgreso = std::chrono::seconds(std::atoi(valor().c_str()));
    else if (o == "--gateway-env") a.entornoPasarela = Pares(valor());
    else return Uso();
  }
  // Before any relay starts: they inherit the limit.
  a.descriptores = banco::AmpliaDescriptores(banco::DescriptoresNecesarios(a));
  const banco::Informe inf = banco::Ejecuta(a);
  std::ofstream(json) << banco::Json(inf, banco::kComparado);
  fprintf(stderr, "figures written to %s\n", json.c_str());
  if (const std::string mal = PasarelaSana(inf); !mal.empty()) {
    fprintf(stderr, "mvlbench: the gateway's own calls went wrong: %s\n", mal.c_str());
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
  if (argc > 1 && std::strcmp(argv[1], "soak") == 0) {
    AbreTodoElLimite();
    return Soak(argc, argv);
  }
  return Banco(argc, argv);
}
