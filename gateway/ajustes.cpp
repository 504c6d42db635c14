#include "gateway/ajustes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/alarma/alarma.h"
#include "common/texto/entero.h"
#include "common/tiempos/tiempos.h"

namespace {

int Nucleos() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

AjustesMotor PorDefecto() {
  return AjustesMotor{Nucleos(),
                      kMaxRelayPorDefecto,
                      kMaxAperturaPorDefecto,
                      kMaxAperturaIpPorDefecto,
                      mvl::tiempos::Escalado(kVaciadoPorDefecto),
                      std::chrono::milliseconds::zero(),
                      std::chrono::milliseconds::zero(),
                      mvl::tiempos::Escalado(kParadaPorDefecto),
                      mvl::tiempos::Escalado(kRegistroPorDefecto),
                      mvl::tiempos::Escalado(kGraciaAperturaPorDefecto),
                      TipoSondeo::kDelSistema};
}

// Made on first use, not at static initialisation: the time scale it reads may be
// set by whoever runs first.
AjustesMotor& EnVigor() {
  static AjustesMotor a = PorDefecto();
  return a;
}

// The whole text as a decimal number within [min, max], else `valor` unchanged.
void LeeEntero(const char* nombre, long min, long max, int& valor) {
  const char* t = getenv(nombre);
  if (t == nullptr) return;
  Alarma(1, "[ProxyTh][getenv][%s=%s]\n", nombre, t);
  long v = 0;
  if (!mvl::texto::EnteroEstricto(t, min, max, &v)) {
    Alarma(1, "[ProxyTh][getenv][%s]: valor no valido, se usa %d\n", nombre, valor);
    return;
  }
  valor = static_cast<int>(v);
}

// The back end by its name, else `tipo` unchanged.
void LeeSondeo(const char* nombre, TipoSondeo& tipo) {
  const char* t = getenv(nombre);
  if (t == nullptr) return;
  Alarma(1, "[ProxyTh][getenv][%s=%s]\n", nombre, t);
  if (std::strcmp(t, "epoll") == 0) {
    tipo = TipoSondeo::kEpoll;
  } else if (std::strcmp(t, "poll") == 0) {
    tipo = TipoSondeo::kPoll;
  } else {
    Alarma(1, "[ProxyTh][getenv][%s]: valor no valido, se usa el del sistema\n", nombre);
  }
}

// A wait in whole seconds (at most a day), scaled; 0 stays 0 (none).
std::chrono::milliseconds LeeSegundos(const char* nombre, int porDefecto) {
  int segundos = porDefecto;
  LeeEntero(nombre, 0, 86400, segundos);
  return segundos == 0 ? std::chrono::milliseconds::zero() : mvl::tiempos::Escalado(std::chrono::seconds(segundos));
}

}  // namespace

AjustesMotor LeeAjustesMotor() {
  AjustesMotor a = PorDefecto();
  // Bounds: a loop per core is the useful most; beyond them a value is surely a typo.
  LeeEntero(kEnvHilos, 1, 256, a.hilos);
  LeeEntero(kEnvMaxRelay, 1, 1000000, a.maxRelay);
  LeeEntero(kEnvMaxApertura, 1, 1000000, a.maxApertura);
  LeeEntero(kEnvMaxAperturaIp, 0, 1000000, a.maxAperturaIp);
  int vaciado = static_cast<int>(kVaciadoPorDefecto.count());
  LeeEntero(kEnvVaciado, 1, 86400, vaciado);
  a.vaciado = mvl::tiempos::Escalado(std::chrono::seconds(vaciado));
  a.conexionHost = LeeSegundos(kEnvConexionHost, 0);
  a.inactividad = LeeSegundos(kEnvInactividad, 0);
  a.parada = LeeSegundos(kEnvParada, static_cast<int>(kParadaPorDefecto.count()));
  a.registro = LeeSegundos(kEnvRegistro, static_cast<int>(kRegistroPorDefecto.count()));
  a.graciaApertura = LeeSegundos(kEnvGraciaApertura, static_cast<int>(kGraciaAperturaPorDefecto.count()));
  LeeSondeo(kEnvSondeo, a.sondeo);
  return a;
}

const AjustesMotor& Ajustes() { return EnVigor(); }

void FijaAjustes(const AjustesMotor& a) { EnVigor() = a; }
