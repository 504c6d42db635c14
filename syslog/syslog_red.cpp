// The network questions the syslog client asks when it opens: where the collector
// is, which port it listens on, whether it sits on the local network and answers
// there.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/sockets/resolucion.h"
#include "common/sockets/sockets.h"
#include "common/tiempos/tiempos.h"
#include "syslog/syslog_interno.h"

namespace syslog_interno {

namespace {

constexpr in_port_t kPuertoPorDefecto = 514;
// A solicitation is provoked with an empty datagram to the discard port: the only
// port whose traffic is meant to be thrown away unseen.
constexpr in_port_t kPuertoDescarte = 9;
constexpr const char* kTablaVecinos = "/proc/net/arp";

bool LeeTablaVecinos(std::string& tabla) {
  std::ifstream f(kTablaVecinos);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  tabla = ss.str();
  return true;
}

}  // namespace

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

in_port_t PuertoSyslog() {
  servent se{};
  servent* r = nullptr;
  char buf[1024];
  if (getservbyname_r("syslog", "udp", &se, buf, sizeof buf, &r) == 0 && r != nullptr)
    return static_cast<in_port_t>(r->s_port);
  return htons(kPuertoPorDefecto);
}

bool SyslogMascaraRed(in_addr_t local, in_addr_t& mascara) {
  ifaddrs* lista = nullptr;
  if (getifaddrs(&lista) != 0) return false;
  bool hallada = false;
  for (ifaddrs* i = lista; i != nullptr && !hallada; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    if (reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != local) continue;
    mascara = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    hallada = true;
  }
  freeifaddrs(lista);
  return hallada;
}

in_addr_t MascaraClase(in_addr_t local) {
  unsigned char primero;
  memcpy(&primero, &local, 1);
  uint32_t m = primero < 128 ? 0xFF000000u : primero < 192 ? 0xFFFF0000u : primero < 224 ? 0xFFFFFF00u : 0xFFFFFFFFu;
  return htonl(m);
}

bool EnRedLocal(in_addr_t ip, in_addr_t local, in_addr_t mascara) { return (ip & mascara) == (local & mascara); }

bool EsDifusion(in_addr_t ip, in_addr_t mascara) { return (ip | mascara) == 0xFFFFFFFFu; }

bool DireccionPropia(in_addr_t ip) {
  if ((ntohl(ip) >> 24) == 127) return true;
  ifaddrs* lista = nullptr;
  if (getifaddrs(&lista) != 0) return false;
  bool propia = false;
  for (ifaddrs* i = lista; i != nullptr && !propia; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET)
      propia = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == ip;
  }
  freeifaddrs(lista);
  return propia;
}

// Lines of the table: "IP address  HW type  Flags  HW address  Mask  Device", under a
// heading line.  An entry still being resolved, or given up, has no ATF_COM flag and
// an all-zero hardware address.
bool ArpResuelta(std::string_view tabla, in_addr_t ip) {
  std::istringstream lineas{std::string(tabla)};
  std::string linea;
  std::getline(lineas, linea);
  while (std::getline(lineas, linea)) {
    std::istringstream campos(linea);
    std::string dir, tipo, flags, hw;
    if (!(campos >> dir >> tipo >> flags >> hw)) continue;
    in_addr a{};
    if (inet_pton(AF_INET, dir.c_str(), &a) != 1 || a.s_addr != ip) continue;
    unsigned long f = strtoul(flags.c_str(), nullptr, 16);
    bool ceros = hw.find_first_not_of("0:") == std::string::npos;
    if ((f & ATF_COM) != 0 && !ceros) return true;
  }
  return false;
}

bool SyslogArp(in_addr_t ip) {
  if (DireccionPropia(ip)) return true;
  std::string tabla;
  if (!LeeTablaVecinos(tabla)) return true;
  if (ArpResuelta(tabla, ip)) return true;

  // Not in the table: have the kernel solicit it, then watch the table for the answer.
  Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valido()) return true;
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_addr.s_addr = ip;
  destino.sin_port = htons(kPuertoDescarte);
  if (sendto(s.fd(), "", 0, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&destino),
             sizeof destino) < 0) {
    // The kernel already knows the neighbour failed; any other refusal means the
    // question could not be asked.
    if (errno == EHOSTUNREACH) return false;
    if (errno != EAGAIN) return true;
  }
  const auto paso = mvl::tiempos::Escalado(mvl::tiempos::kPasoArp);
  const auto limite = std::chrono::steady_clock::now() + mvl::tiempos::Escalado(mvl::tiempos::kEsperaArp);
  while (std::chrono::steady_clock::now() < limite) {
    std::this_thread::sleep_for(paso);
    if (!LeeTablaVecinos(tabla)) return true;
    if (ArpResuelta(tabla, ip)) return true;
  }
  return false;
}

std::string RutaFicheroLocal(std::string_view programa) {
  constexpr const char* kDesconocido = "$unknown.log";
  if (programa.empty()) return kDesconocido;
  size_t barra = programa.rfind('/');
  size_t inicioNombre = barra == std::string_view::npos ? 0 : barra + 1;
  size_t punto = programa.rfind('.');
  if (punto == std::string_view::npos || punto < inicioNombre) return std::string(programa) + ".log";
  if (programa.size() - punto - 1 < 3) return kDesconocido;
  return std::string(programa.substr(0, punto)) + ".log";
}

}  // namespace syslog_interno
