// The parser of "name = value" parameter files, shared with the log server.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/strutils/strutils.h"
#include "journal/notum.h"

namespace {

// Parameter files are a handful of short lines; what lies past this is not read.
constexpr size_t kMaxFichero = 1023;

bool EsBlancoValor(char c) { return c == ' ' || c == '\t'; }

bool MismoNombre(const TK_Parametro& entrada, const char* nombre) {
  size_t largo = strnlen(entrada.nombre, sizeof entrada.nombre);
  return largo == strlen(nombre) && std::memcmp(entrada.nombre, nombre, largo) == 0;
}

// A later value of the same name replaces the earlier one; the buffer is resized
// so that a longer value fits.
void Asigna(int n, TK_Parametro* entradas, const char* nombre, const char* valor) {
  size_t largo = strlen(valor);
  for (int i = 0; i < n; ++i) {
    if (!MismoNombre(entradas[i], nombre)) continue;
    auto* copia = static_cast<char*>(realloc(entradas[i].valor, largo + 1));
    if (copia == nullptr) continue;  // the earlier value, if any, stays
    std::memcpy(copia, valor, largo + 1);
    entradas[i].valor = copia;
  }
}

// Where the value that starts at `valor` ends: its line feed, looked for only past
// a closing double quote when the value starts with one.
char* FinValor(char* valor, char* fin) {
  char* desde = valor;
  if (desde < fin && *desde == '"') {
    auto* cierre = static_cast<char*>(memchr(desde + 1, '"', static_cast<size_t>(fin - desde - 1)));
    desde = cierre != nullptr ? cierre : fin;
  }
  auto* salto = static_cast<char*>(memchr(desde, '\n', static_cast<size_t>(fin - desde)));
  return salto != nullptr ? salto : fin;
}

}  // namespace

int TK_ParseFile(const char* fichero, int n, TK_Parametro* entradas) {
  FILE* fp = fopen(fichero, "rb");
  if (fp == nullptr) return -1;
  char buf[kMaxFichero + 1];
  size_t leidos = fread(buf, 1, kMaxFichero, fp);
  fclose(fp);
  buf[leidos] = '\0';
  char* fin = buf + leidos;
  if (entradas == nullptr) n = 0;
  for (char* pos = buf; pos < fin;) {
    auto* igual = static_cast<char*>(memchr(pos, '=', static_cast<size_t>(fin - pos)));
    if (igual == nullptr) break;
    *igual = '\0';
    char* valor = igual + 1;
    while (valor < fin && EsBlancoValor(*valor)) ++valor;
    char* finValor = FinValor(valor, fin);
    *finValor = '\0';
    char* nombre = Recorta(pos, static_cast<int>(strlen(pos)));
    valor = Recorta(valor, static_cast<int>(strlen(valor)));
    Asigna(n, entradas, nombre, valor);
    pos = finValor + 1;
  }
  return 0;
}
