#include "gateway/service/proxyservicio.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/alarma/registraevento.h"
#include "gateway/ajustes.h"
#include "gateway/inicio.h"
#include "gateway/proxy.h"
#include "gateway/service/actividad.h"
#include "platform/registro.h"
#include "platform/scm.h"

namespace {

// The key path holds at most this many characters.
constexpr std::size_t kMaxClave = 255;

// One registry value and the environment variable it becomes.
struct ValorEntorno {
  const char* valor;
  const char* variable;
  bool marca;  // the variable is "1" when the value is not 0, and absent otherwise
};

// In the order they are read: the gateway's own settings, then the call engine's.
constexpr ValorEntorno kValores[] = {
    {"NivelLog", kEnvNivelLog, false},
    {"TiempoComprobacionCfg", kEnvMinutosCfg, false},
    {"HostActivo", kEnvHostActivo, true},
    {"ComprobarDNS", kEnvCheckDns, false},
    {"HilosTrabajo", kEnvHilos, false},
    {"MaxLlamadasRelay", kEnvMaxRelay, false},
    {"MaxLlamadasApertura", kEnvMaxApertura, false},
    {"MaxAperturaPorIP", kEnvMaxAperturaIp, false},
    {"TiempoVaciado", kEnvVaciado, false},
    {"TiempoConexionHost", kEnvConexionHost, false},
};

// Set once IniciaProxy succeeded, cleared when ProxyTh returned; read by the stop
// hook on the service main's thread.
std::atomic<bool> g_bProxyEnMarcha{false};

// A value that is absent or not a DWORD sets nothing: the gateway's default applies.
void PonValor(const registro::Clave& clave, const ValorEntorno& v) {
  uint32_t numero = 0;
  if (registro::LeeDword(clave, v.valor, numero) != 0) return;
  if (v.marca) {
    if (numero == 0) return;
    setenv(v.variable, "1", 1);
    EscribeActividadF("ENV(%s=1)", v.variable);
    return;
  }
  char texto[16];
  snprintf(texto, sizeof texto, "%u", numero);
  setenv(v.variable, texto, 1);
  EscribeActividadF("ENV(%s=%s)", v.variable, texto);
}

}  // namespace

const DefinicionServicio kDefinicionServicioProxy = {
    "mvlproxyserv",
    "MorvalePX",
    "Permite llamadas de Morvale a través de una pasarela.",
    true,
    LeeRegistroServicio,
    ProxyServicioTh,
};

void LeeRegistroServicio(int argc, char** argv) {
  char ruta[kMaxClave + 1];
  snprintf(ruta, sizeof ruta, "SOFTWARE\\MORVALE\\%s", argc >= 1 && argv[0] != nullptr ? argv[0] : "");
  registro::Clave clave;
  int err = registro::AbreClave(ruta, clave);
  if (err == registro::kNoEncontrado) {
    EscribeActividadF("[RegOpenKeyEx][%s]: clave no configurada. Se usan valores por defecto\n", ruta);
    return;
  }
  if (err != 0) {
    EscribeActividadF("[RegOpenKeyEx][%s]: error %d\n", ruta, err);
    return;
  }
  for (const ValorEntorno& v : kValores) PonValor(clave, v);
  registro::CierraClave(clave);
}

void ProxyServicioTh() {
  if (IniciaProxy(kLogServicioProxy) == 0) return;
  g_bProxyEnMarcha.store(true);
  RegistraEvento(nullptr, "Se arranca Morvale/PX como servicio");
  RegistraGanchoParada(FinServicioProxy);
  ProxyTh();
  g_bProxyEnMarcha.store(false);
}

void FinServicioProxy() {
  if (g_bProxyEnMarcha.load()) xEndProxy();
  RegistraEvento(nullptr, "Fin servicio Morvale/PX");
}

void PideParadaServicio() { scm::SolicitaParada(); }
