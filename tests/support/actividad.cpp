// The activity file's lines as the service tests read them, and their order, on both
// systems.
#include <regex>
#include <string>
#include <vector>

#include "tests/support/sitio.h"

namespace sitioservicio {

namespace {

// Where an activity line's message starts: "2026-09-14-10:31:07:042  ".
constexpr std::size_t kCabeceraActividad = 25;

}  // namespace

// Splits only on "\r\n". A line without the date-time head is kept with a "<bad head>" mark, so a
// comparison against it fails instead of the line vanishing. Example: "1970-01-01-00:00:00:007
// x.\r\n" gives "x.", cut at offset 25.
std::vector<std::string> Mensajes(const std::string& actividad) {
  static const std::regex kCabecera(R"(^\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2}:\d{3}  )");
  std::vector<std::string> r;
  std::size_t p = 0;
  for (std::size_t fin; (fin = actividad.find("\r\n", p)) != std::string::npos; p = fin + 2) {
    const std::string linea = actividad.substr(p, fin - p);
    if (!std::regex_search(linea, kCabecera)) r.push_back("<bad head> " + linea);
    else r.push_back(linea.substr(kCabeceraActividad));
  }
  // Text after the last "\r\n" is kept with its own mark, so a line written without its end still
  // shows.
  if (p < actividad.size()) r.push_back("<no line end> " + actividad.substr(p));
  return r;
}

::testing::AssertionResult EnOrden(const std::vector<std::string>& lineas, const std::vector<std::string>& textos) {
  // Each text is searched for only after the previous text's match, and lines in between are
  // skipped. With lines {a,b,c}, texts {a,c} pass, but {c,a} fail because the search for a starts
  // after c.
  std::size_t desde = 0;
  for (const std::string& t : textos) {
    std::size_t i = desde;
    while (i < lineas.size() && lineas[i] != t) ++i;
    if (i == lineas.size()) {
      auto fallo = ::testing::AssertionFailure() << "\"" << t << "\" missing or out of order in:\n";
      for (const auto& l : lineas) fallo << "  " << l << "\n";
      return fallo;
    }
    desde = i + 1;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace sitioservicio
