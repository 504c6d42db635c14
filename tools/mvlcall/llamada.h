// The far ends of a call, as the operator tools play them: an outside partner
// (mvlcall) and a host of the site (mvlhost).  Records are built from the texts an
// operator types, with the gateway's own record code; the call is relayed between
// the standard streams and the socket, and every release record that passes is
// reported.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gateway/datosusuario.h"

namespace llamada {

// "host:port" (the host may be a name or a dotted address).  False when malformed.
bool PartirDireccion(const std::string& texto, std::string* host, uint16_t* puerto);

// Fills a user data record from a calling NIF, a called NIF (each a letter or digit,
// seven digits and a last character, as the gateway's journal shows them:
// "A1234567B") and an application of six characters.  Letters may be given in lower
// case.  Returns "" or what is wrong.
std::string ConstruyeDatosUsuario(const std::string& llamante, const std::string& llamado,
                                  const std::string& aplicacion, DatosUsuario* datos);

// Fills a host's request to call `destino`:`puerto`: a dotted IPv4 address travels as
// its four bytes, anything else as a name (upper case, EBCDIC) that the gateway
// resolves.  Returns "" or what is wrong.
std::string ConstruyePeticion(const DatosUsuario& datos, const std::string& destino, uint16_t puerto,
                              DatosEncapsulados* peticion);

// One line about an encapsulated record: NIFs, application, address, port and name.
std::string DescribeEncapsulados(const DatosEncapsulados& registro);

// "release 5: La conexion se ha cerrado."
std::string TextoAviso(int codigo);

// Finds release records in a byte stream that arrives in pieces of any size.  Only the
// full 12-byte form counts (length, type, marker, error 1000 and return 25 as the
// gateway always sends them), so ordinary data is never taken for one.
class VigiaLiberacion {
 public:
  // The diagnostic codes of the records that end within this piece, in order.
  std::vector<int> Alimenta(const uint8_t* datos, std::size_t n);

 private:
  std::vector<uint8_t> cola_;  // the last bytes of earlier pieces (fewer than 12)
};

// Connects to `host`:`puerto`, from the local address `origen` when it is not empty.
// The socket, or -1 with `error` filled.
int Conecta(const std::string& host, uint16_t puerto, const std::string& origen, std::string* error);

// Bytes moved by RelayEstandar.
struct Cuentas {
  std::size_t enviados = 0;
  std::size_t recibidos = 0;
};

// Relays `entrada` to `sock` and `sock` to `salida` until the connection ends.  Once
// `entrada` ends, the call stays open until nothing has arrived for `espera`, then
// its sending side is shut, and the relay lasts until the other end closes.  Each
// release record that arrives is passed to `aviso` (its bytes still go to `salida`).
Cuentas RelayEstandar(int sock, int entrada, int salida, std::chrono::milliseconds espera,
                      const std::function<void(int)>& aviso);

// The value of a --wait option: a number of seconds, 0 or more.
bool LeeSegundos(const char* texto, double* segundos);

// Reads a whole file; false when it cannot be read.
bool LeeFichero(const std::string& ruta, std::vector<uint8_t>* bytes);

}  // namespace llamada
