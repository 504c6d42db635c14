// The network questions the syslog client asks when it opens that have the same
// answer on every system: where the collector is, whether it sits on the local
// network, where the local file goes.  What the system itself must answer (port,
// mask, neighbour probe, error texts) is in syslog_sistema.cpp and its Windows twin.
#include <cctype>
#include <charconv>
#include <cstring>

#include "common/sockets/red.h"
#include "common/sockets/resolucion.h"
#include "platform/procesos.h"
#include "syslog/syslog_interno.h"

namespace syslog_interno {

std::string_view SinBlancos(std::string_view t) {
  while (!t.empty() && isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return t;
}

bool SeparaColector(std::string_view texto, Colector& c) {
  texto = SinBlancos(texto);
  c.puerto = 0;
  size_t dos = texto.rfind(':');
  if (dos == std::string_view::npos) {
    c.host = std::string(texto);
    return true;
  }
  c.host = std::string(texto.substr(0, dos));
  std::string_view p = texto.substr(dos + 1);
  unsigned v = 0;
  auto [fin, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || fin != p.data() + p.size() || v < 1 || v > 65535) return false;
  c.puerto = htons(static_cast<in_port_t>(v));
  return true;
}

bool SinUdp(std::string_view texto) {
  Colector c;
  return SeparaColector(texto, c) && c.host == "0.0.0.0";
}

bool ResuelveIPv4(const std::string& host, in_addr_t& ip) {
  std::vector<sockaddr_in> dirs;
  if (host.empty() || sockets::ResuelveIPv4(host.c_str(), 0, &dirs) != 0) return false;
  ip = dirs.front().sin_addr.s_addr;
  return true;
}

in_addr_t MascaraClase(in_addr_t local) {
  unsigned char primero;
  memcpy(&primero, &local, 1);
  uint32_t m = primero < 128 ? 0xFF000000u : primero < 192 ? 0xFFFF0000u : primero < 224 ? 0xFFFFFF00u : 0xFFFFFFFFu;
  return htonl(m);
}

bool EnRedLocal(in_addr_t ip, in_addr_t local, in_addr_t mascara) { return (ip & mascara) == (local & mascara); }

bool EsDifusion(in_addr_t ip, in_addr_t mascara) { return (ip | mascara) == 0xFFFFFFFFu; }

std::string RutaFicheroLocal(std::string_view programa) {
  constexpr const char* kDesconocido = "$unknown.log";
  if (programa.empty()) return kDesconocido;
  size_t barra = programa.find_last_of(procesos::kSeparadoresRuta);
  size_t inicioNombre = barra == std::string_view::npos ? 0 : barra + 1;
  size_t punto = programa.rfind('.');
  if (punto == std::string_view::npos || punto < inicioNombre) return std::string(programa) + ".log";
  if (programa.size() - punto - 1 < 3) return kDesconocido;
  return std::string(programa.substr(0, punto)) + ".log";
}

}  // namespace syslog_interno
