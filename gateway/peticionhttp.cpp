/*
 * Reads one HTTP/1.0 or 1.1 request from the bytes received so far, then builds answers. Lee finds
 * the request line and the blank line ending the header block, judging an unfinished block by its
 * length alone. It then checks the request line and the fields that set the body's length and
 * whether the connection stays open. Codigo turns a refusal into a status, and Respuesta writes
 * the whole answer.
 */
#include "gateway/peticionhttp.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace http {

namespace {

// True for a non-empty run of letters, digits and the listed symbols; a space or colon makes it
// false.
bool EsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Case-blind equality byte by byte; different lengths are never equal.
bool Iguales(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view SinBlancos(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next line of `resto` without its line end (CRLF, or a bare LF as many clients
// send); none when no line end has come yet.
std::optional<std::string_view> Linea(std::string_view& resto) {
  const std::size_t fin = resto.find('\n');
  if (fin == std::string_view::npos) return std::nullopt;
  std::string_view l = resto.substr(0, fin);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  resto.remove_prefix(fin + 1);
  return l;
}

// Does any comma-separated token of a Connection field equal `token`?
bool TieneToken(std::string_view lista, std::string_view token) {
  while (!lista.empty()) {
    const std::size_t coma = lista.find(',');
    if (Iguales(SinBlancos(lista.substr(0, coma)), token)) return true;
    if (coma == std::string_view::npos) break;
    lista.remove_prefix(coma + 1);
  }
  return false;
}

const char* Razon(int codigo) {
  switch (codigo) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

}  // namespace

Lectura Lee(std::string_view bytes, Peticion& p, std::size_t& largo) {
  std::string_view resto = bytes;
  // Empty lines before a request are passed over.
  std::optional<std::string_view> inicio;
  for (;;) {
    inicio = Linea(resto);
    if (!inicio || !inicio->empty()) break;
  }
  // No complete line yet, or only empty ones: more bytes are awaited unless what came already
  // exceeds kMaxCabeceras.
  if (!inicio) return bytes.size() > kMaxCabeceras ? Lectura::Larga : Lectura::Falta;

  // The whole header block first: nothing is judged from half of it but its length.
  std::string_view campos = resto;
  std::size_t finCabeceras = 0;
  // The block is walked on a copy, so campos still starts at the first field for the pass below.
  for (std::string_view r = resto;;) {
    const std::optional<std::string_view> l = Linea(r);
    if (!l) return bytes.size() > kMaxCabeceras ? Lectura::Larga : Lectura::Falta;
    if (l->empty()) {
      // The offset just past the blank line, counted from the start of bytes: a request line "GET
      // / HTTP/1.1" with its CRLF and a blank CRLF gives 14 + 2 + 2 = 18.
      finCabeceras = bytes.size() - r.size();
      break;
    }
  }
  if (finCabeceras > kMaxCabeceras) return Lectura::Larga;

  const std::size_t e1 = inicio->find(' ');
  const std::size_t e2 = e1 == std::string_view::npos ? e1 : inicio->find(' ', e1 + 1);
  // Exactly two spaces, splitting method, target and version; a missing or third space refuses the
  // request.
  if (e2 == std::string_view::npos || inicio->find(' ', e2 + 1) != std::string_view::npos) return Lectura::Mala;
  const std::string_view metodo = inicio->substr(0, e1);
  const std::string_view destino = inicio->substr(e1 + 1, e2 - e1 - 1);
  const std::string_view version = inicio->substr(e2 + 1);
  if (!EsToken(metodo) || destino.empty()) return Lectura::Mala;
  if (version.substr(0, 5) != "HTTP/") return Lectura::Mala;
  // A version starting with HTTP/ that is neither 1.0 nor 1.1, such as HTTP/2.0, is a version
  // refusal (505), not a malformed request.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Lectura::Version;
  const bool h11 = version == "HTTP/1.1";

  std::optional<std::size_t> cuerpo;
  bool cerrar = false;
  bool mantener = false;
  for (;;) {
    const std::string_view l = *Linea(campos);
    if (l.empty()) break;
    const std::size_t dos = l.find(':');
    // A field folded onto a second line, or a name with blanks, is not read.
    if (dos == std::string_view::npos || !EsToken(l.substr(0, dos))) return Lectura::Mala;
    const std::string_view nombre = l.substr(0, dos);
    const std::string_view valor = SinBlancos(l.substr(dos + 1));
    if (Iguales(nombre, "Content-Length")) {
      // At most nine digits keeps stoul in range, since the largest, 999999999, fits any size_t.
      if (valor.empty() || valor.size() > 9 ||
          !std::all_of(valor.begin(), valor.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return Lectura::Mala;
      }
      const std::size_t n = std::stoul(std::string(valor));
      // Repeated Content-Length fields must agree; two equal ones count as one.
      if (cuerpo && *cuerpo != n) return Lectura::Mala;
      cuerpo = n;
    } else if (Iguales(nombre, "Transfer-Encoding")) {
      // Bodies are read by length alone, so any Transfer-Encoding is refused.
      return Lectura::Mala;
    } else if (Iguales(nombre, "Connection")) {
      cerrar = cerrar || TieneToken(valor, "close");
      mantener = mantener || TieneToken(valor, "keep-alive");
    }
  }
  if (cuerpo.value_or(0) > kMaxCuerpo) return Lectura::CuerpoLargo;
  // A complete header whose body is still arriving waits for more, e.g. Content-Length 10 with 4
  // body bytes in hand.
  if (bytes.size() < finCabeceras + cuerpo.value_or(0)) return Lectura::Falta;

  p.metodo = std::string(metodo);
  p.ruta = std::string(destino.substr(0, destino.find('?')));
  // close always wins; otherwise HTTP/1.1 keeps the connection, and 1.0 keeps it only when
  // keep-alive is asked.
  p.mantener = !cerrar && (h11 || mantener);
  // Bytes taken by this request, leading blank lines included; what follows belongs to the next
  // request.
  largo = finCabeceras + cuerpo.value_or(0);
  return Lectura::Hecha;
}

int Codigo(Lectura l) {
  switch (l) {
    case Lectura::Larga: return 431;
    case Lectura::CuerpoLargo: return 413;
    case Lectura::Version: return 505;
    // Every other outcome, Mala included, becomes 400.
    default: return 400;
  }
}

std::string Respuesta(int codigo, std::string_view tipo, std::string_view cuerpo, bool mantener, bool sinCuerpo) {
  std::string r = "HTTP/1.1 " + std::to_string(codigo) + " " + Razon(codigo) + "\r\n";
  if (!tipo.empty()) r.append("Content-Type: ").append(tipo).append("\r\n");
  if (codigo == 405) r += "Allow: GET, HEAD\r\n";
  // The body's length is sent even when sinCuerpo leaves the body out, so the fields stay those of
  // the full answer.
  r += "Content-Length: " + std::to_string(cuerpo.size()) + "\r\n";
  r += mantener ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!sinCuerpo) r.append(cuerpo);
  return r;
}

}  // namespace http
