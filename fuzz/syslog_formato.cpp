// The syslog client's own printf: the input gives the buffer size, the numbers and
// the format; the target reads the format as the formatter does, to pass each
// conversion an argument of the type it takes (texts of the input, long enough for
// any precision the output can hold).  The message then becomes a line as the client
// sends it, which must be one line whatever bytes the format and the texts held.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/alarma/control.h"
#include "fuzz/comun.h"
#include "syslog/syslog_cliente.h"
#include "syslog/syslog_interno.h"

namespace {

constexpr std::size_t kMaxArgs = 8;
constexpr std::size_t kMaxSalida = 2048;
// q and v with the zero flag read exactly the precision's bytes, NULs included, but
// never more than the output can show (each byte shows as one character or more).
constexpr std::size_t kLargoTexto = 2 * kMaxSalida;

enum class Clase { Entero, Puntero };

char g_texto[kLargoTexto + 1];
int g_enteros[kMaxArgs];

int Formatea(char* destino, std::size_t tam, const char* formato, ...) {
  va_list ap;
  va_start(ap, formato);
  const int r = SyslogFormatea(destino, tam, formato, ap);
  va_end(ap);
  return r;
}

template <typename... A>
int Llama(char* destino, std::size_t tam, const char* formato, const std::vector<Clase>& clases, std::size_t i,
          A... args) {
  if constexpr (sizeof...(A) >= kMaxArgs) {
    return Formatea(destino, tam, formato, args...);
  } else {
    if (i == clases.size()) return Formatea(destino, tam, formato, args...);
    if (clases[i] == Clase::Entero) return Llama(destino, tam, formato, clases, i + 1, args..., g_enteros[i]);
    return Llama(destino, tam, formato, clases, i + 1, args..., static_cast<const char*>(g_texto));
  }
}

void SaltaNumero(const char*& f) {
  while (*f >= '0' && *f <= '9') ++f;
}

// The arguments the format takes, in order; the format is cut before the conversion
// that would take more than kMaxArgs.
std::vector<Clase> Argumentos(std::string& formato) {
  std::vector<Clase> v;
  const char* f = formato.c_str();
  while (*f != '\0') {
    if (*f != '%') {
      ++f;
      continue;
    }
    const std::size_t inicio = static_cast<std::size_t>(f - formato.c_str());
    std::vector<Clase> estas;
    ++f;
    if (*f == '0') ++f;
    if (*f == '*') {
      estas.push_back(Clase::Entero);
      ++f;
    } else {
      SaltaNumero(f);
    }
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        estas.push_back(Clase::Entero);
        ++f;
      } else {
        SaltaNumero(f);
      }
    }
    const char letra = *f;
    if (letra != '\0') ++f;
    if (std::strchr("dcSuoxXI", letra) != nullptr && letra != '\0') estas.push_back(Clase::Entero);
    if (std::strchr("psqv", letra) != nullptr && letra != '\0') estas.push_back(Clase::Puntero);
    if (v.size() + estas.size() > kMaxArgs) {
      formato.resize(inicio);
      break;
    }
    v.insert(v.end(), estas.begin(), estas.end());
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepara();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  constexpr std::size_t kCabeza = 1 + sizeof g_enteros;
  if (n < kCabeza) return 0;
  const std::size_t tam = static_cast<std::size_t>(datos[0]) * 8;  // 0 included: nothing may be written
  std::memcpy(g_enteros, datos + 1, sizeof g_enteros);
  std::string formato(reinterpret_cast<const char*>(datos + kCabeza), n - kCabeza);
  formato = formato.substr(0, formato.find('\0'));
  for (std::size_t i = 0; i < kLargoTexto; ++i) g_texto[i] = n > kCabeza ? static_cast<char>(datos[kCabeza + i % (n - kCabeza)]) : 'x';
  g_texto[kLargoTexto] = '\0';
  const std::vector<Clase> clases = Argumentos(formato);

  char salida[kMaxSalida + 1];
  std::memset(salida, 0x55, sizeof salida);
  const int r = Llama(salida, tam, formato.c_str(), clases, 0);
  if (tam == 0) {
    if (r != -1 || salida[0] != 0x55) __builtin_trap();
    return 0;
  }
  if (r < 0 || static_cast<std::size_t>(r) >= tam || salida[r] != '\0') __builtin_trap();
  if (tam < sizeof salida && salida[tam] != 0x55) __builtin_trap();  // nothing past the room

  // One line: no control byte but the line feed that ends it.
  const std::size_t m = static_cast<std::size_t>(r);
  const bool conSalto = m > 0 && salida[m - 1] == '\n';
  const std::size_t largo = syslog_interno::CierraLinea(salida, 0, m);
  if (largo != (conSalto ? m : m + 1) || salida[largo - 1] != '\n') __builtin_trap();
  for (std::size_t i = 0; i + 1 < largo; ++i) {
    if (EsControl(salida[i])) __builtin_trap();
  }
  return 0;
}
