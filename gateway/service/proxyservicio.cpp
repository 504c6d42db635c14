#include "gateway/service/proxyservicio.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "events/registraevento.h"
#include "gateway/ajustes.h"
#include "gateway/inicio.h"
#include "gateway/proxy.h"
#include "platform/entorno.h"
#include "platform/registro.h"
#include "platform/scm.h"
#include "service/actividad.h"

namespace {

// The key path holds at most this many characters.
constexpr std::size_t kMaxClave = 255;

// How a registry value becomes its variable.
enum class Forma {
  kNumero,  // DWORD, its decimal text
  kMarca,   // DWORD: "1" when it is not 0, absent otherwise
  kTexto,   // REG_SZ, as it is
};

// One registry value and the environment variable it becomes.
struct ValorEntorno {
  const char* valor;
  const char* variable;
  Forma forma;
};

// In the order they are read: the gateway's own settings, then the call engine's.
constexpr ValorEntorno kValores[] = {
    {"NivelLog", kEnvNivelLog, Forma::kNumero},
    {"TiempoComprobacionCfg", kEnvMinutosCfg, Forma::kNumero},
    {"HostActivo", kEnvHostActivo, Forma::kMarca},
    {"ComprobarDNS", kEnvCheckDns, Forma::kNumero},
    {"HilosTrabajo", kEnvHilos, Forma::kNumero},
    {"MaxLlamadasRelay", kEnvMaxRelay, Forma::kNumero},
    {"MaxLlamadasApertura", kEnvMaxApertura, Forma::kNumero},
    {"MaxAperturaPorIP", kEnvMaxAperturaIp, Forma::kNumero},
    {"TiempoVaciado", kEnvVaciado, Forma::kNumero},
    {"TiempoConexionHost", kEnvConexionHost, Forma::kNumero},
    {"TiempoInactividad", kEnvInactividad, Forma::kNumero},
    {"TiempoParada", kEnvParada, Forma::kNumero},
    {"TiempoRegistro", kEnvRegistro, Forma::kNumero},
    {"GraciaApertura", kEnvGraciaApertura, Forma::kNumero},
    {"Metricas", kEnvMetricas, Forma::kTexto},
    {"ProxyDesde", kEnvProxyDesde, Forma::kTexto},
};

// Set once IniciaProxy succeeded, cleared when ProxyTh returned; read by the stop
// hook on the service main's thread.
std::atomic<bool> g_bProxyEnMarcha{false};

// A value that is absent or of another type sets nothing: the gateway's default
// applies.
void PonValor(const registro::Clave& clave, const ValorEntorno& v) {
  if (v.forma == Forma::kTexto) {
    std::string texto;
    if (registro::LeeCadena(clave, v.valor, texto) != 0) return;
    plataforma::PonVariable(v.variable, texto.c_str());
    EscribeActividadF("ENV(%s=%s)", v.variable, texto.c_str());
    return;
  }
  uint32_t numero = 0;
  if (registro::LeeDword(clave, v.valor, numero) != 0) return;
  if (v.forma == Forma::kMarca) {
    if (numero == 0) return;
    plataforma::PonVariable(v.variable, "1");
    EscribeActividadF("ENV(%s=1)", v.variable);
    return;
  }
  char texto[16];
  snprintf(texto, sizeof texto, "%u", numero);
  plataforma::PonVariable(v.variable, texto);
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
  if (g_bProxyEnMarcha.load()) {
    // The calls end first, each host told why.
    DetienePasarela();
    xEndProxy();
  }
  RegistraEvento(nullptr, "Fin servicio Morvale/PX");
}

void PideParadaServicio() { scm::SolicitaParada(); }
