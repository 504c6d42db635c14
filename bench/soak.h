// The fault soak: thousands of calls against one running gateway, in which partners,
// hosts and outside destinations misbehave at random (close, reset, stall past the
// set-up wait, garbage and truncated records, hosts down, hosts that reset in the
// middle of a call), mixed with clean calls.  Every call is judged on its own: the
// right release record or close at each end, every clean call byte-exact.  At the
// end the gateway must be back to its idle descriptors and threads, its journal must
// hold one "Con" for every "Des" and the release records the plan calls for, and it
// must stop cleanly.  The plan comes from a seeded generator: the same seed gives
// the same calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace banco {

struct AjustesSoak {
  int llamadas = 5000;
  uint64_t semilla = 1;
  int trabajadores = 12;  // partners calling at once (kept below the gateway's flood limit of 40)
  int escala = 120;       // MVL_TIMESCALE of the gateway: its 60 s set-up wait becomes 0.5 s
  std::string dirBin;     // where mvlproxy is
  std::string programa;   // the gateway program; default dirBin + "/mvlproxy"
  std::string conservar;  // when set, the gateway's journal and stderr are copied there
};

struct ResultadoSoak {
  int llamadas = 0;
  int limpias = 0;                        // clean calls, all byte-exact when correct
  std::map<std::string, int> porCaso;     // calls made of each kind
  std::vector<std::string> errores;       // "call N (kind): what went wrong", the first 50
  int erroresTotales = 0;
  int fdsReposo = -1, fdsFinal = -1, hilosReposo = -1, hilosFinal = -1;
  int con = 0, des = 0, conEsperadas = 0;
  // Journal release lines per code: seen, and the range the plan allows (a partner
  // that resets at once may or may not be sent a release 6 before its reset lands).
  std::map<int, int> liberaciones, liberacionesEsperadas, liberacionesMaximas;
  bool vivo = false;                      // the gateway was still running at the end
  int salida = -1;                        // its exit status after SIGTERM
  std::string informeSanitizador;         // a sanitizer report found on its stderr
  std::string colaErrores;                // the end of its stderr, shown when it died
  double segundos = 0;

  bool correcto() const;
};

ResultadoSoak EjecutaSoak(const AjustesSoak& a, FILE* progreso);

std::string DescribeSoak(const ResultadoSoak& r);

// The kinds of call, for tests that want each one to have come up.
std::vector<std::string> CasosSoak();

// The kind of each call of the plan that `a` gives (call 1 first).
std::vector<std::string> PlanSoak(const AjustesSoak& a);

}  // namespace banco
