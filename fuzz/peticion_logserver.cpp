// The log server's handling of one request (message 130): the input's first 104
// bytes are the request, the rest is the journal "log.txt" it reads; the index
// beside it is kept from the last input or removed, as byte 103 says, so stale and
// missing indexes come up too.  The state query sees a fixed list of services and
// processes; every answer message must fit in one IPC message.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/comun.h"
#include "journal/formato.h"
#include "logserver/consultas.h"

namespace {

const char kCfg[] =
    "[127.0.0.1:7777]\n"
    "entidad = 100000000:199999999, A12345678\n"
    "ip morvale = 127.0.0.1:7001, 127.0.0.1\n"
    "[]\n";

bitasrv::Entorno Entorno() {
  bitasrv::FuenteEstado f;
  f.serviciosActivos = [](std::vector<std::string>& v) {
    v = {"cron", "mvlproxyserv"};
    return 0;
  };
  f.procesos = [](std::vector<std::string>& v) {
    v = {"init", "bitasrv", "mvlproxy"};
    return 0;
  };
  return bitasrv::Entorno{f};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepara();
  fuzz::EscribeEntrada(bitasrv::kFicheroCfgPasarela, reinterpret_cast<const uint8_t*>(kCfg), sizeof kCfg - 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  const std::size_t largo = n < bitasrv::kLargoPeticion ? n : bitasrv::kLargoPeticion;
  fuzz::EscribeEntrada(diario::kDiario, datos + largo, n - largo);
  if (largo == bitasrv::kLargoPeticion && (datos[largo - 1] & 1) != 0) unlink(diario::kIndice);
  static const bitasrv::Entorno entorno = Entorno();
  int mensajes = 0;
  bitasrv::AtiendePeticion(datos, largo, entorno, [&](const std::string& carga) {
    if (carga.size() > bitasrv::kMaxMensaje) __builtin_trap();
    ++mensajes;
    return 0;
  });
  if (mensajes == 0) __builtin_trap();  // every request is answered
  return 0;
}
