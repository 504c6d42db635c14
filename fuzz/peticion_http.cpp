// The metrics page's request reader as a client drives it: the input is the bytes a
// client sends, in pieces whose sizes the first byte chooses (a dribbling client
// sends one at a time).  Read as they come, the request must be judged exactly as it
// is judged whole, and no sooner than it can be.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/peticionhttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  if (n == 0) return 0;
  const std::size_t trozo = datos[0] % 16 + 1;
  const std::string_view todo(reinterpret_cast<const char*>(datos + 1), n - 1);
  http::Peticion entera;
  std::size_t largoEntera = 0;
  const http::Lectura l = http::Lee(todo, entera, largoEntera);
  http::Peticion p;
  std::size_t largo = 0;
  http::Lectura poco = http::Lectura::Falta;
  std::size_t hasta = 0;
  while (poco == http::Lectura::Falta && hasta < todo.size()) {
    hasta = std::min(todo.size(), hasta + trozo);
    poco = http::Lee(todo.substr(0, hasta), p, largo);
  }
  if (poco != l) __builtin_trap();
  if (l == http::Lectura::Hecha) {
    if (largo != largoEntera || p.ruta != entera.ruta || p.metodo != entera.metodo || p.mantener != entera.mantener) {
      __builtin_trap();
    }
    if (largo == 0 || largo > todo.size() || largo > http::kMaxCabeceras + http::kMaxCuerpo) __builtin_trap();
  }
  // A connection's buffer never holds more than a header block and a body unjudged.
  if (l == http::Lectura::Falta && todo.size() > http::kMaxCabeceras + http::kMaxCuerpo) __builtin_trap();
  return 0;
}
