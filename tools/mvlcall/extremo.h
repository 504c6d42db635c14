// The far ends of a call, as the operator tools play them: an outside partner
// (mvlcall) and a host of the site (mvlhost).  The call is relayed between the
// standard streams and the socket, and every release record that passes is reported;
// the records come from tools/registros.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace extremo {

// "host:port" (the host may be a name or a dotted address).  False when malformed.
bool PartirDireccion(const std::string& texto, std::string* host, uint16_t* puerto);

// Connects to `host`:`puerto`, from the local address `origen` when it is not empty.
// The socket, or -1 with `error` filled.
int Conecta(const std::string& host, uint16_t puerto, const std::string& origen, std::string* error);

// Bytes moved by RelayEstandar.
struct Cuentas {
  std::size_t enviados = 0;
  std::size_t recibidos = 0;
};

// Relays standard input to `sock` and `sock` to standard output, both byte for byte,
// until the connection ends.  Once standard input ends, the call stays open until
// nothing has arrived for `espera`, then its sending side is shut, and the relay
// lasts until the other end closes.  Each release record that arrives is passed to
// `aviso` (its bytes still go to standard output); the bytes moved go to `cuentas`
// when it is not null.  False, with `error` filled, when standard input cannot be
// relayed at all.
bool RelayEstandar(int sock, std::chrono::milliseconds espera, const std::function<void(int)>& aviso,
                   Cuentas* cuentas, std::string* error);

// Reports a release record that came, on standard error: "release 5: La conexion
// se ha cerrado.", as RelayEstandar's `aviso`.
void AvisaLiberacion(int codigo);

// The value of a --wait option: a number of seconds, 0 or more.
bool LeeSegundos(const char* texto, double* segundos);

// Reads a whole file; false when it cannot be read.
bool LeeFichero(const std::string& ruta, std::vector<uint8_t>* bytes);

}  // namespace extremo
