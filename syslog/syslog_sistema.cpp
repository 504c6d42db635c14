// What the syslog client asks of Linux: the syslog port of the services database,
// the interface's mask, whether an address is the machine's own, the neighbour
// probe through the kernel's table, and the texts of errors.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <sstream>
#include <thread>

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

const char* SyslogTextoError(int codigo, char* buf, size_t tam) {
  const char* desc = strerrordesc_np(codigo);
  if (desc != nullptr) {
    snprintf(buf, tam, "%.*s", static_cast<int>(kMaxTextoError), desc);
  } else {
    snprintf(buf, tam, "Unknown error 0x%08lX", static_cast<unsigned long>(static_cast<unsigned>(codigo)));
  }
  for (char quita : {'\n', '\r'}) {
    if (char* p = strrchr(buf, quita)) memmove(p, p + 1, strlen(p + 1) + 1);
  }
  return buf;
}

const char* SyslogTextoSistema(int codigo, char* buf, size_t tam) { return SyslogTextoError(codigo, buf, tam); }

int UltimoErrorSistema() { return errno; }

int CodigoResolucion(int rc) { return rc == EAI_SYSTEM ? errno : rc; }

// There is no socket library to start on Linux.
int ArrancaSockets() { return 0; }

FILE* AbreFicheroLocal(const char* ruta) { return fopen(ruta, "ae"); }

in_port_t PuertoSyslog() {
  servent se{};
  servent* r = nullptr;
  char buf[1024];
  if (getservbyname_r("syslog", "udp", &se, buf, sizeof buf, &r) == 0 && r != nullptr)
    return static_cast<in_port_t>(r->s_port);
  return htons(kPuertoPorDefecto);
}

bool SyslogMascaraRed(in_addr_t local, in_addr_t& mascara, const char*) {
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

bool SyslogArp(in_addr_t ip, const char*) {
  if (DireccionPropia(ip)) return true;
  std::string tabla;
  if (!LeeTablaVecinos(tabla)) return true;
  if (ArpResuelta(tabla, ip)) return true;

  // Not in the table: have the kernel solicit it, then watch the table for the answer.
  Socket s(sockets::Crea(AF_INET, SOCK_DGRAM, 0, nullptr));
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

}  // namespace syslog_interno
