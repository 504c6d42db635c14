// The gateway's records built from the texts an operator types, and the release
// records found in a stream: what the operator tools (mvlcall, mvlhost), the tests
// and the benchmark send as a partner or a host and watch for.  The records come
// from the gateway's own record code (gateway/datosusuario.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/datosusuario.h"

namespace registros {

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

}  // namespace registros
