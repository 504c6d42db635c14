/*
 * Text helpers for C strings, mostly in place: white-space tests and trimming share one
 * six-character set, copies stay terminated inside a fixed field, and packed decimal digits are
 * unpacked. A broken precondition prints and aborts through FallaAsercion.
 */
#include "common/strutils/strutils.h"

#include "common/strutils/asercion.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// This fixed set, which does not depend on the locale, is the one EsBlanco and Recorta both use.
bool EsEspacio(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int EsBlanco(const char* s) {
  while (EsEspacio(*s)) ++s;
  return *s == '\0' ? 1 : 0;
}

void Mayusculas(char* s) {
  for (; *s != '\0'; ++s) *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
}

char* Recorta(char* s, int len) {
  if (s == nullptr || len < 0) FallaAsercion("string != NULL && len >= 0", "strutils", __LINE__);
  if (*s == '\0') return s;
  // Never look past the text's own end, whatever len says.
  int n = 0;
  while (n < len && s[n] != '\0') ++n;
  int fin = n;
  while (fin > 0 && EsEspacio(s[fin - 1])) --fin;
  // Writes only when blanks trail: "  ab  " with len 6 becomes "  ab", and the returned pointer
  // then skips past the leading blanks to "ab".
  if (fin < n) s[fin] = '\0';
  char* p = s;
  while (EsEspacio(*p)) ++p;
  return p;
}

char* CopiaAcotada(char* dst, const char* src, uint32_t n) {
  if (n == 0) return dst;
  strncpy(dst, src, n - 1);
  dst[n - 1] = '\0';
  return dst;
}

int BcdADigitos(const unsigned char* bcd, int n, int cap, char* out) {
  if (cap < n) return -1;
  for (int i = 0; i < n; ++i) {
    // Even positions take the high half-byte and odd ones the low: bytes 0x12 0x3F with n=3 give
    // "123", and the final 0xF is never read.
    unsigned v = (i % 2 == 0) ? (bcd[i / 2] >> 4) : (bcd[i / 2] & 0x0F);
    if (v > 9) return -1;
    out[i] = static_cast<char>('0' + v);
  }
  if (n >= 0) out[n] = '\0';
  return n;
}

void FallaAsercion(const char* texto, const char* fuente, int linea) {
  fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", texto, fuente, linea);
  fflush(stderr);
  abort();
}

const char* TextoErrno(int err, char* buf, std::size_t n) {
  if (n == 0) return "";
#ifdef _WIN32
  // The Windows C library has strerror_s, which always fills the buffer.
  if (strerror_s(buf, n, err) != 0) buf[0] = '\0';
  return buf;
#else
  // GNU strerror_r: answers a text of its own or `buf`.
  const char* texto = strerror_r(err, buf, n);
  return texto != nullptr ? texto : "";
#endif
}
