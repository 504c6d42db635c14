// The parser of "name = value" parameter files, shared with the log server.
//
// The file is read line by line to its end, so a parameter is found wherever it
// stands and a value is never cut; what is kept between two lines is bounded by
// what can still match: a name is held only as long as an entry's name can be, and
// a value only when an entry wants it.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "journal/notum.h"

namespace {

// The longest name an entry can hold (its field may lack the terminator).
constexpr size_t kMaxNombre = sizeof(TK_Parametro::nombre);

// White space as the trimming of names and values sees it.
bool EsEspacio(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// Only these are skipped between the '=' and the value.
bool EsBlancoValor(char c) { return c == ' ' || c == '\t'; }

std::string_view SinEspacios(std::string_view t) {
  while (!t.empty() && EsEspacio(t.front())) t.remove_prefix(1);
  while (!t.empty() && EsEspacio(t.back())) t.remove_suffix(1);
  return t;
}

bool MismoNombre(const TK_Parametro& entrada, std::string_view nombre) {
  size_t largo = strnlen(entrada.nombre, sizeof entrada.nombre);
  return largo == nombre.size() && std::memcmp(entrada.nombre, nombre.data(), largo) == 0;
}

// A later value of the same name replaces the earlier one; the buffer is resized
// so that a longer value fits.
void Asigna(int n, TK_Parametro* entradas, std::string_view nombre, std::string_view valor) {
  for (int i = 0; i < n; ++i) {
    if (!MismoNombre(entradas[i], nombre)) continue;
    auto* copia = static_cast<char*>(realloc(entradas[i].valor, valor.size() + 1));
    if (copia == nullptr) continue;  // the earlier value, if any, stays
    std::memcpy(copia, valor.data(), valor.size());
    copia[valor.size()] = '\0';
    entradas[i].valor = copia;
  }
}

// Text of a name or a value as it builds up, line after line: it ends at a NUL byte,
// as the C text it becomes; leading white space is not kept.  With a limit, once it
// holds more than `limite` characters any further non-blank one makes it longer
// than that once trimmed, which is all that is noted.
class Texto {
 public:
  explicit Texto(size_t limite = std::string::npos) : limite_(limite) {}
  void Anade(std::string_view t) {
    for (char c : t) {
      if (cortado_) return;
      if (c == '\0') {
        cortado_ = true;
      } else if (texto_.empty() && EsEspacio(c)) {
        continue;
      } else if (texto_.size() <= limite_) {
        texto_ += c;
      } else if (!EsEspacio(c)) {
        demasiado_ = true;
      }
    }
  }
  // The trimmed text; false when it grew past the limit.
  bool Final(std::string_view& t) const {
    t = SinEspacios(texto_);
    return !demasiado_ && t.size() <= limite_;
  }

 private:
  size_t limite_;
  std::string texto_;
  bool cortado_ = false;
  bool demasiado_ = false;
};

// One file's parse: each segment is a name, an '=' and a value that ends with its
// line, or past line feeds inside double quotes (the quotes stay in the value).
class Lector {
 public:
  Lector(int n, TK_Parametro* entradas) : n_(entradas != nullptr ? n : 0), entradas_(entradas) {}

  // One line without its line feed; `salto` when a line feed ended it.
  void Linea(std::string_view linea, bool salto) {
    if (!enValor_) {
      const size_t igual = linea.find('=');
      if (igual == std::string_view::npos) {
        // Without '=' the line is part of the next segment's name.
        nombre_.Anade(linea);
        if (salto) nombre_.Anade("\n");
        return;
      }
      nombre_.Anade(linea.substr(0, igual));
      linea.remove_prefix(igual + 1);
      while (!linea.empty() && EsBlancoValor(linea.front())) linea.remove_prefix(1);
      AbreValor(!linea.empty() && linea.front() == '"');
      if (entreComillas_) CierraComillas(linea.substr(1));
    } else {
      CierraComillas(linea);
    }
    if (quiere_) valor_.Anade(linea);
    if (!entreComillas_) {
      CierraSegmento();
    } else if (salto && quiere_) {
      valor_.Anade("\n");
    }
  }

  // The end of the file ends an open value.
  void Fin() {
    if (enValor_) CierraSegmento();
  }

 private:
  void AbreValor(bool comillas) {
    enValor_ = true;
    entreComillas_ = comillas;
    std::string_view nombre;
    quiere_ = false;
    if (!nombre_.Final(nombre)) return;
    for (int i = 0; i < n_ && !quiere_; ++i) quiere_ = MismoNombre(entradas_[i], nombre);
    if (quiere_) nombreBuscado_ = nombre;
  }
  void CierraComillas(std::string_view t) {
    if (t.find('"') != std::string_view::npos) entreComillas_ = false;
  }
  void CierraSegmento() {
    std::string_view valor;
    if (quiere_ && valor_.Final(valor)) Asigna(n_, entradas_, nombreBuscado_, valor);
    *this = Lector(n_, entradas_);
  }

  int n_;
  TK_Parametro* entradas_;
  Texto nombre_{kMaxNombre};
  Texto valor_;
  std::string nombreBuscado_;
  bool enValor_ = false;
  bool entreComillas_ = false;
  bool quiere_ = false;  // a wanted entry bears this segment's name
};

}  // namespace

int TK_ParseFile(const char* fichero, int n, TK_Parametro* entradas) {
  std::ifstream f(fichero, std::ios::binary);
  if (!f.is_open()) return -1;
  Lector lector(n, entradas);
  std::string linea;
  while (std::getline(f, linea)) lector.Linea(linea, !f.eof());
  lector.Fin();
  return 0;
}
