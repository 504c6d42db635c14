/*
 * Converts between the raw request and answer header bytes and their parsed views, and splits an
 * answer's data into log entries. Number fields are fixed-width decimal text, the byte counts are
 * big-endian 16-bit values, and text fields run to their width or a NUL. InterpretaPeticion and
 * CodificaPeticion mirror each other, and a header begins with the raw request, so LeeCabecera
 * reads the request back from it.
 */
#include "logserver/registros.h"

#include <algorithm>
#include <cstring>

#include "common/bytes/bytes.h"

namespace bitasrv {

namespace {

// Values above this are written as it, so an oversized count still fills the field with digits.
constexpr unsigned long kMaxNumero = 999999999UL;

// A text field as C would read it: up to its width, or to its first NUL.
std::string Texto(const PeticionCruda& c, std::size_t desde, std::size_t ancho) {
  // A field with no NUL is read at its full width.
  const char* p = reinterpret_cast<const char*>(c.data() + desde);
  return std::string(p, strnlen(p, ancho));
}

void PonTexto(PeticionCruda& c, std::size_t desde, std::size_t ancho, const std::string& s) {
  // At most the field's width is copied and no NUL is added; shorter text leaves the zeros of the
  // fresh array after it.
  std::memcpy(c.data() + desde, s.data(), std::min(ancho, s.size()));
}

bool EsDigito(char c) { return c >= '0' && c <= '9'; }

// The blanks a C reader of a number skips before it.
bool EsEspacio(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

PeticionCruda CopiaPeticion(const void* datos, std::size_t n) {
  PeticionCruda c{};
  // A short payload leaves zeros past its end, a long one is cut to kLargoPeticion bytes, and a
  // null one gives all zeros.
  if (datos != nullptr) std::memcpy(c.data(), datos, std::min(n, kLargoPeticion));
  return c;
}

// Skips leading blanks, then reads digits up to the first other byte or the field's end: " 42x"
// gives 42, an all-blank field 0; a sign is never read.
long LeeNumero(const unsigned char* campo) {
  std::size_t i = 0;
  while (i < campo::kAnchoNumero && EsEspacio(campo[i])) ++i;
  long v = 0;
  for (; i < campo::kAnchoNumero && EsDigito(static_cast<char>(campo[i])); ++i) v = v * 10 + (campo[i] - '0');
  return v;
}

void PonNumero(unsigned char* campo, unsigned long n) {
  n = std::min(n, kMaxNumero);
  // Digits are written from the right, so 42 ends as "...00042", padded with zeros to the field's
  // width; digits beyond the width are dropped from the high end.
  for (std::size_t i = campo::kAnchoNumero; i-- > 0;) {
    campo[i] = static_cast<unsigned char>('0' + n % 10);
    n /= 10;
  }
}

Peticion InterpretaPeticion(const PeticionCruda& c) {
  Peticion p;
  p.peticion = c[campo::kPeticion];
  p.tipo = c[campo::kTipo];
  p.clase = c[campo::kClase];
  // The session is taken at full width, NULs included, unlike the date and time fields.
  p.sesion.assign(reinterpret_cast<const char*>(c.data() + campo::kSesion), campo::kAnchoSesion);
  p.fecha = Texto(c, campo::kFecha, campo::kAnchoFecha);
  p.hora = Texto(c, campo::kHora, campo::kAnchoHora);
  p.primerRegistro = LeeNumero(c.data() + campo::kPrimerRegistro);
  p.ultimoRegistro = LeeNumero(c.data() + campo::kUltimoRegistro);
  p.sentido = c[campo::kSentido];
  p.maxBytes = mvl::bytes::LeeBE16(c.data() + campo::kMaxBytes);
  p.maxLineas = mvl::bytes::LeeBE16(c.data() + campo::kMaxLineas);
  return p;
}

PeticionCruda CodificaPeticion(const Peticion& p) {
  PeticionCruda c{};
  c[campo::kPeticion] = static_cast<unsigned char>(p.peticion);
  c[campo::kTipo] = static_cast<unsigned char>(p.tipo);
  c[campo::kClase] = static_cast<unsigned char>(p.clase);
  PonTexto(c, campo::kSesion, campo::kAnchoSesion, p.sesion);
  PonTexto(c, campo::kFecha, campo::kAnchoFecha, p.fecha);
  PonTexto(c, campo::kHora, campo::kAnchoHora, p.hora);
  // Negative record numbers are written as 0.
  PonNumero(c.data() + campo::kPrimerRegistro, static_cast<unsigned long>(std::max(0L, p.primerRegistro)));
  PonNumero(c.data() + campo::kUltimoRegistro, static_cast<unsigned long>(std::max(0L, p.ultimoRegistro)));
  c[campo::kSentido] = static_cast<unsigned char>(p.sentido);
  mvl::bytes::EscribeBE16(c.data() + campo::kMaxBytes, static_cast<uint16_t>(p.maxBytes));
  mvl::bytes::EscribeBE16(c.data() + campo::kMaxLineas, static_cast<uint16_t>(p.maxLineas));
  return c;
}

Cabecera NuevaCabecera(const PeticionCruda& cruda) {
  Cabecera c{};
  // The request fills the header's first bytes; every other byte, the result included, starts at
  // zero.
  std::copy(cruda.begin(), cruda.end(), c.begin());
  return c;
}

VistaCabecera LeeCabecera(const Cabecera& c) {
  VistaCabecera v;
  PeticionCruda cruda{};
  std::copy_n(c.begin(), kLargoPeticion, cruda.begin());
  v.peticion = InterpretaPeticion(cruda);
  v.resultado = c[cabecera::kResultado];
  v.primeraSeleccion = LeeNumero(c.data() + cabecera::kPrimeraSeleccion);
  v.desde = LeeNumero(c.data() + cabecera::kDesde);
  v.hasta = LeeNumero(c.data() + cabecera::kHasta);
  v.lineas = LeeNumero(c.data() + cabecera::kLineas);
  return v;
}

namespace {

// " N. text": the record number between the leading blank and the point.
bool PartesTexto(const std::string& resto, long& registro, std::string& texto) {
  // " 12. hello" gives record 12 and text "hello"; a missing blank, digit or ". " rejects the
  // entry.
  if (resto.size() < 4 || resto[0] != ' ' || !EsDigito(resto[1])) return false;
  std::size_t i = 1;
  long n = 0;
  for (; i < resto.size() && EsDigito(resto[i]) && i <= campo::kAnchoNumero + 1; ++i) n = n * 10 + (resto[i] - '0');
  if (resto.compare(i, 2, ". ") != 0) return false;
  registro = n;
  texto = resto.substr(i + 2);
  return true;
}

}  // namespace

// Each entry is a length field made only of digits, then that many bytes: the fixed fields, then "
// N. text". Empty data succeeds with nothing added; a malformed entry returns false and leaves the
// entries read before it in the vector.
bool LeeEntradas(const std::string& datos, std::vector<EntradaLog>& entradas) {
  std::size_t pos = 0;
  while (pos < datos.size()) {
    if (datos.size() - pos < campo::kAnchoNumero) return false;
    const auto* largo = reinterpret_cast<const unsigned char*>(datos.data() + pos);
    for (std::size_t i = 0; i < campo::kAnchoNumero; ++i) {
      if (!EsDigito(static_cast<char>(largo[i]))) return false;
    }
    auto n = static_cast<std::size_t>(LeeNumero(largo));
    pos += campo::kAnchoNumero;
    // The length must cover at least the fixed fields and may not run past the data's end.
    if (n < kAnchoCamposEntrada || datos.size() - pos < n) return false;
    EntradaLog e;
    e.campos = datos.substr(pos, kAnchoCamposEntrada);
    if (!PartesTexto(datos.substr(pos + kAnchoCamposEntrada, n - kAnchoCamposEntrada), e.registro, e.texto)) {
      return false;
    }
    entradas.push_back(std::move(e));
    pos += n;
  }
  return true;
}

}  // namespace bitasrv
