// An HTTP/1.x request as the metrics page reads it, and the answers it gives: pure
// functions over bytes, fed what a connection has received so far, so that a request
// that comes a byte at a time is read as one that comes whole.
//
// What is read: the request line (method, target, version 1.0 or 1.1), the header
// fields (names without regard to case), a body announced by Content-Length (read and
// dropped: a scrape has none) and whether the connection is kept after the answer.
// A body in chunks (Transfer-Encoding) is refused: no scraper sends one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// The header block may be this long at most, request line included.
inline constexpr std::size_t kMaxCabeceras = 8 * 1024;
// A body this long at most is read and dropped.
inline constexpr std::size_t kMaxCuerpo = 1024;

struct Peticion {
  std::string metodo;
  std::string ruta;          // the target without its query
  bool mantener = false;     // the connection stays open after the answer
};

enum class Lectura {
  Falta,       // not whole yet: wait for more bytes
  Hecha,       // a whole request (and its body) at the start of the bytes
  Mala,        // 400: not a request this reader understands
  Larga,       // 431: the header block passes kMaxCabeceras
  CuerpoLargo, // 413: a body longer than kMaxCuerpo
  Version,     // 505: not HTTP/1.0 nor HTTP/1.1
};

// Reads the request at the start of `bytes`.  When Hecha, `p` holds it and `largo`
// the bytes it takes, body included (what follows is the next request).
Lectura Lee(std::string_view bytes, Peticion& p, std::size_t& largo);

// The status code of a refusal, for the answer.
int Codigo(Lectura l);

// A whole answer: status line, Content-Type (when given), Content-Length, Connection
// and, for 405, Allow; then the body unless `sinCuerpo` (an answer to HEAD keeps the
// length of what GET would give).
std::string Respuesta(int codigo, std::string_view tipo, std::string_view cuerpo, bool mantener,
                      bool sinCuerpo = false);

}  // namespace http
