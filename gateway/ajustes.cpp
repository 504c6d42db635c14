/*
 * Builds the call engine's settings from defaults and environment variables, and keeps the set in
 * force. LeeAjustesMotor starts from PorDefecto and lets each variable that is present replace one
 * field through the range-checked readers here. The result is installed with FijaAjustes and read
 * through Ajustes; both reach one function-local static that is built on first use.
 */
#include "gateway/ajustes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "common/alarma/alarma.h"
#include "common/texto/entero.h"
#include "common/tiempos/tiempos.h"

namespace {

int Nucleos() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency reports 0 when it cannot tell; one loop is then the floor.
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
                      TipoSondeo::kDelSistema,
                      {}};
}

// Only spaces and tabs are trimmed, from both ends.
std::string_view SinBlancos(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// "a.b.c.d" (mask of 32 bits) or "a.", "a.b.", "a.b.c." (8, 16, 24): decimal octets
// 0..255 of at most three digits.
bool LeeBalanceador(std::string_view t, Balanceador* b) {
  uint8_t octetos[4] = {};
  int n = 0;
  while (!t.empty()) {
    if (n == 4) return false;
    std::size_t digitos = 0;
    unsigned v = 0;
    while (digitos < t.size() && t[digitos] >= '0' && t[digitos] <= '9') {
      v = v * 10 + static_cast<unsigned>(t[digitos] - '0');
      if (++digitos > 3) return false;
    }
    if (digitos == 0 || v > 255) return false;
    octetos[n++] = static_cast<uint8_t>(v);
    t.remove_prefix(digitos);
    if (t.empty()) break;
    if (t.front() != '.') return false;
    t.remove_prefix(1);
    if (t.empty() && n == 4) return false;  // "a.b.c.d." is neither form
    if (t.empty()) {
      // A prefix: the octets given, the rest any.
      uint8_t mascara[4] = {};
      for (int i = 0; i < n; ++i) mascara[i] = 0xFF;
      std::memcpy(&b->red, octetos, 4);
      std::memcpy(&b->mascara, mascara, 4);
      return true;
    }
  }
  if (n != 4) return false;
  std::memcpy(&b->red, octetos, 4);
  b->mascara = 0xFFFFFFFFu;
  return b->red != 0;  // "0.0.0.0" would be everyone in the allowed-host lists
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
  // The raw text is logged before it is checked, so a refused value still shows next to the
  // fallback line.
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
  // MVL_STOP_SECS=0 gives zero without scaling, 30 gives 30 s through Escalado, and 90000 is out
  // of range and keeps the default.
  return segundos == 0 ? std::chrono::milliseconds::zero() : mvl::tiempos::Escalado(std::chrono::seconds(segundos));
}

}  // namespace

AjustesMotor LeeAjustesMotor() {
  AjustesMotor a = PorDefecto();
  // Bounds: a loop per core is the useful most; beyond them a value is surely a typo.
  LeeEntero(kEnvHilos, 1, 256, a.hilos);
  LeeEntero(kEnvMaxRelay, 1, 1000000, a.maxRelay);
  LeeEntero(kEnvMaxApertura, 1, 1000000, a.maxApertura);
  // Only the per-address limit accepts 0, which the field reads as no limit.
  LeeEntero(kEnvMaxAperturaIp, 0, 1000000, a.maxAperturaIp);
  int vaciado = static_cast<int>(kVaciadoPorDefecto.count());
  // The drain wait goes through LeeEntero with a floor of 1 rather than LeeSegundos, so it cannot
  // be switched off with 0.
  LeeEntero(kEnvVaciado, 1, 86400, vaciado);
  a.vaciado = mvl::tiempos::Escalado(std::chrono::seconds(vaciado));
  a.conexionHost = LeeSegundos(kEnvConexionHost, 0);
  a.inactividad = LeeSegundos(kEnvInactividad, 0);
  a.parada = LeeSegundos(kEnvParada, static_cast<int>(kParadaPorDefecto.count()));
  a.registro = LeeSegundos(kEnvRegistro, static_cast<int>(kRegistroPorDefecto.count()));
  a.graciaApertura = LeeSegundos(kEnvGraciaApertura, static_cast<int>(kGraciaAperturaPorDefecto.count()));
  LeeSondeo(kEnvSondeo, a.sondeo);
  if (const char* t = getenv(kEnvProxyDesde)) {
    Alarma(1, "[ProxyTh][getenv][%s=%s]\n", kEnvProxyDesde, t);
    std::vector<std::string> malas;
    a.balanceadores = LeeBalanceadores(t, &malas);
    for (const std::string& m : malas) {
      Alarma(1, "[ProxyTh][getenv][%s]: [%s] no es una IP ni un prefijo terminado en '.'; se ignora\n",
             kEnvProxyDesde, m.c_str());
    }
  }
  return a;
}

std::vector<Balanceador> LeeBalanceadores(const char* texto, std::vector<std::string>* malas) {
  std::vector<Balanceador> lista;
  std::string_view resto = texto == nullptr ? std::string_view() : std::string_view(texto);
  while (true) {
    const std::size_t coma = resto.find(',');
    const std::string_view entrada = SinBlancos(resto.substr(0, coma));
    if (!entrada.empty()) {
      Balanceador b{};
      if (LeeBalanceador(entrada, &b)) {
        lista.push_back(b);
      } else if (malas != nullptr) {
        malas->emplace_back(entrada);
      }
    }
    if (coma == std::string_view::npos) break;
    resto.remove_prefix(coma + 1);
  }
  return lista;
}

const AjustesMotor& Ajustes() { return EnVigor(); }

// Assigns over the static that Ajustes returns by reference, so every holder of that reference
// sees the new values.
void FijaAjustes(const AjustesMotor& a) { EnVigor() = a; }
