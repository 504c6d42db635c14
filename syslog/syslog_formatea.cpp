// The client's own bounded printf: it knows the conversions a syslog message needs
// (addresses, errno texts, quoted and visible text) and never writes past its buffer.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "syslog/syslog_cliente.h"
#include "syslog/syslog_interno.h"

namespace syslog_interno {

void FechaHora(char* buf, size_t tam) {
  time_t ahora = time(nullptr);
  struct tm t {};
  if (localtime_r(&ahora, &t) == nullptr) t = {};
  snprintf(buf, tam, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec);
}

}  // namespace syslog_interno

namespace {

// Widths and precisions beyond this only ask for more than any buffer holds.
constexpr int kTopeAncho = 1 << 20;

// The destination with its room; everything past the room is dropped.
class Salida {
 public:
  Salida(char* d, size_t tam) : d_(d), cap_(tam - 1) {}
  bool Lleno() const { return n_ >= cap_; }
  void Pon(char c) {
    if (!Lleno()) d_[n_++] = c;
  }
  void Pon(const char* s, size_t len) {
    for (size_t i = 0; i < len && !Lleno(); ++i) d_[n_++] = s[i];
  }
  void Relleno(char c, long veces) {
    for (long i = 0; i < veces && !Lleno(); ++i) d_[n_++] = c;
  }
  size_t Cierra() {
    d_[n_] = '\0';
    return n_;
  }

 private:
  char* d_;
  size_t cap_;
  size_t n_ = 0;
};

struct Conversion {
  bool cero = false;
  int ancho = 0;
  int precision = -1;  // -1: none given
  char Fill() const { return cero ? '0' : ' '; }
};

int LeeNumero(const char*& f) {
  int v = 0;
  while (*f >= '0' && *f <= '9') {
    if (v < kTopeAncho) v = v * 10 + (*f - '0');
    ++f;
  }
  return v;
}

// Text cut by the precision and filled on the left to the width.
void Texto(Salida& s, const Conversion& c, const char* t, size_t len) {
  if (c.precision >= 0 && len > static_cast<size_t>(c.precision)) len = static_cast<size_t>(c.precision);
  if (c.ancho > 0 && static_cast<size_t>(c.ancho) > len) s.Relleno(c.Fill(), c.ancho - static_cast<long>(len));
  s.Pon(t, len);
}

void Texto(Salida& s, const Conversion& c, const char* t) {
  if (t == nullptr) t = "(null)";
  size_t len = c.precision >= 0 ? strnlen(t, static_cast<size_t>(c.precision)) : strlen(t);
  Texto(s, c, t, len);
}

// A number: fill, sign, prefix, the zeros the precision asks for, the digits.
void Numero(Salida& s, const Conversion& c, uint64_t v, bool negativo, unsigned base, bool mayusculas,
            const char* prefijo = "") {
  const char* cifras = mayusculas ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[64];
  int n = 0;
  do {
    buf[n++] = cifras[v % base];
    v /= base;
  } while (v != 0);
  long digitos = c.precision > n ? c.precision : n;
  long total = digitos + (negativo ? 1 : 0) + static_cast<long>(strlen(prefijo));
  if (c.ancho > total) s.Relleno(c.Fill(), c.ancho - total);
  if (negativo) s.Pon('-');
  s.Pon(prefijo, strlen(prefijo));
  s.Relleno('0', digitos - n);
  while (n > 0) s.Pon(buf[--n]);
}

// How many input characters q and v read: up to the NUL and the precision, or,
// with the zero flag, exactly the precision (NULs included).
size_t Entrada(const Conversion& c, const char* t) {
  if (c.cero && c.precision >= 0) return static_cast<size_t>(c.precision);
  return c.precision >= 0 ? strnlen(t, static_cast<size_t>(c.precision)) : strlen(t);
}

bool DeControl(unsigned char u) { return u < 32 || (u >= 127 && u <= 159); }

void Entrecomillado(Salida& s, const Conversion& c, const char* t) {
  if (t == nullptr) t = "(null)";
  size_t len = Entrada(c, t);
  for (size_t i = 0; i < len && !s.Lleno(); ++i) {
    auto u = static_cast<unsigned char>(t[i]);
    if (u == '"' || u == '\\') {
      s.Pon('\\');
      s.Pon(static_cast<char>(u));
    } else if (DeControl(u)) {
      char esc[8];
      switch (u) {
        case '\b': snprintf(esc, sizeof esc, "\\b"); break;
        case '\t': snprintf(esc, sizeof esc, "\\t"); break;
        case '\n': snprintf(esc, sizeof esc, "\\n"); break;
        case '\f': snprintf(esc, sizeof esc, "\\f"); break;
        default: snprintf(esc, sizeof esc, "\\x%02x", u); break;
      }
      s.Pon(esc, strlen(esc));
    } else {
      s.Pon(static_cast<char>(u));
    }
  }
}

void Visible(Salida& s, const Conversion& c, const char* t) {
  if (t == nullptr) t = "(null)";
  size_t len = Entrada(c, t);
  for (size_t i = 0; i < len && !s.Lleno(); ++i) {
    auto u = static_cast<unsigned char>(t[i]);
    if (u >= 128) {
      s.Pon("M-", 2);
      u = static_cast<unsigned char>(u - 128);
    }
    if (DeControl(u) && u != '\t') {
      s.Pon('^');
      u ^= 0x40;
    }
    s.Pon(static_cast<char>(u));
  }
}

void Direccion(Salida& s, const Conversion& c, unsigned ip) {
  unsigned char b[4];
  uint32_t v = ip;
  memcpy(b, &v, sizeof b);
  char buf[16];
  int n = snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  Texto(s, c, buf, static_cast<size_t>(n));
}

}  // namespace

int SyslogFormatea(char* destino, size_t tam, const char* formato, va_list ap) {
  // %m and %M show the errors of the caller, whatever happens to them from here on.
  const int errGuardado = errno;
  const int sistemaGuardado = syslog_interno::UltimoErrorSistema();
  if (tam == 0) return -1;
  Salida s(destino, tam);
  va_list aq;
  va_copy(aq, ap);
  for (const char* f = formato; *f != '\0' && !s.Lleno();) {
    if (*f != '%') {
      s.Pon(*f++);
      continue;
    }
    ++f;
    Conversion c;
    if (*f == '0') {
      c.cero = true;
      ++f;
    }
    if (*f == '*') {
      // A negative width from an argument asks for nothing: there is no left fill.
      c.ancho = va_arg(aq, int);
      if (c.ancho < 0) c.ancho = 0;
      if (c.ancho > kTopeAncho) c.ancho = kTopeAncho;
      ++f;
    } else {
      c.ancho = LeeNumero(f);
    }
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        c.precision = va_arg(aq, int);
        if (c.precision < 0) c.precision = -1;
        if (c.precision > kTopeAncho) c.precision = kTopeAncho;
        ++f;
      } else {
        c.precision = LeeNumero(f);
      }
    }
    const char letra = *f;
    if (letra == '\0') {
      // A lone '%' at the end is written as it is.
      s.Pon('%');
      break;
    }
    ++f;
    char buf[syslog_interno::kMaxTextoError + 1];
    switch (letra) {
      case 'd': {
        int v = va_arg(aq, int);
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
        Numero(s, c, mag, v < 0, 10, false);
        break;
      }
      case 'u': Numero(s, c, va_arg(aq, unsigned), false, 10, false); break;
      case 'o': Numero(s, c, va_arg(aq, unsigned), false, 8, false); break;
      case 'x': Numero(s, c, va_arg(aq, unsigned), false, 16, false); break;
      case 'X': Numero(s, c, va_arg(aq, unsigned), false, 16, true); break;
      case 'p': Numero(s, c, reinterpret_cast<uintptr_t>(va_arg(aq, void*)), false, 16, true, "0x"); break;
      case 'c': {
        char ch = static_cast<char>(va_arg(aq, int));
        Texto(s, c, &ch, 1);
        break;
      }
      case 's': Texto(s, c, va_arg(aq, const char*)); break;
      case 'I': Direccion(s, c, va_arg(aq, unsigned)); break;
      case 'm': Texto(s, c, syslog_interno::SyslogTextoError(errGuardado, buf, sizeof buf)); break;
      case 'M': Texto(s, c, syslog_interno::SyslogTextoSistema(sistemaGuardado, buf, sizeof buf)); break;
      case 'S': {
        int v = va_arg(aq, int);
        if (v == 0) {
          Texto(s, c, "None");
        } else {
          snprintf(buf, sizeof buf, "Unknown %d", v);
          Texto(s, c, buf);
        }
        break;
      }
      case 't':
        syslog_interno::FechaHora(buf, sizeof buf);
        Texto(s, c, buf);
        break;
      case 'q': Entrecomillado(s, c, va_arg(aq, const char*)); break;
      case 'v': Visible(s, c, va_arg(aq, const char*)); break;
      default:
        // Not a conversion: the flags read so far are dropped; "%%" is one '%'.
        s.Pon('%');
        if (letra != '%') s.Pon(letra);
        break;
    }
  }
  va_end(aq);
  return static_cast<int>(s.Cierra());
}
