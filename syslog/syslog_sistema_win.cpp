// What the syslog client asks of Windows: Winsock's start, the syslog port of the
// services database, and from the IP helper library, loaded at run time by name
// when it is there, the adapter's mask and the ARP probe; the texts of errors from
// the system's message table.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "syslog/syslog_interno.h"

namespace syslog_interno {

namespace {

constexpr u_short kPuertoPorDefecto = 514;
// GetAdaptersAddresses without anycast, multicast and DNS server addresses.
constexpr ULONG kSinExtras = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;

using FuncionAdaptadores = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
using FuncionArp = DWORD(WINAPI*)(IPAddr, IPAddr, PVOID, PULONG);

// The IP helper library for as long as one question takes, unloaded after it.
class IpHelper {
 public:
  explicit IpHelper(const char* biblioteca) : modulo_(LoadLibraryA(biblioteca)) {}
  ~IpHelper() {
    if (modulo_ != nullptr) FreeLibrary(modulo_);
  }
  IpHelper(const IpHelper&) = delete;
  IpHelper& operator=(const IpHelper&) = delete;

  template <typename F>
  F Funcion(const char* nombre) const {
    return modulo_ == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(modulo_, nombre)));
  }

 private:
  HMODULE modulo_;
};

// The system's text of `codigo`, or "Unknown error 0x%08lX"; the last line feed and
// carriage return removed.
const char* TextoDelSistema(int codigo, char* buf, size_t tam) {
  if (tam == 0) return buf;
  const size_t sitio = tam - 1 < kMaxTextoError ? tam - 1 : kMaxTextoError;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(codigo), 0, buf, static_cast<DWORD>(sitio + 1), nullptr);
  if (n == 0) {
    snprintf(buf, tam, "Unknown error 0x%08lX", static_cast<unsigned long>(static_cast<unsigned>(codigo)));
  }
  for (char quita : {'\n', '\r'}) {
    if (char* p = strrchr(buf, quita)) memmove(p, p + 1, strlen(p + 1) + 1);
  }
  return buf;
}

// The unicast IPv4 addresses of the adapters that are up, each with its prefix
// length.  False when the library or the function is missing or the list cannot be
// had.
struct Unicast {
  in_addr_t ip;
  unsigned prefijo;
};
bool Adaptadores(const char* biblioteca, std::vector<Unicast>& lista) {
  IpHelper iphlp(biblioteca);
  auto obtiene = iphlp.Funcion<FuncionAdaptadores>("GetAdaptersAddresses");
  if (obtiene == nullptr) return false;
  ULONG tam = 0;
  // First the size: the answer must be "buffer overflow" (111).
  if (obtiene(AF_INET, kSinExtras, nullptr, nullptr, &tam) != ERROR_BUFFER_OVERFLOW) return false;
  std::vector<unsigned char> buf(tam);
  auto* adaptadores = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  if (obtiene(AF_INET, kSinExtras, nullptr, adaptadores, &tam) != NO_ERROR) return false;
  for (const IP_ADAPTER_ADDRESSES* a = adaptadores; a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* dir = u->Address.lpSockaddr;
      if (dir == nullptr || dir->sa_family != AF_INET) continue;
      lista.push_back({reinterpret_cast<const sockaddr_in*>(dir)->sin_addr.s_addr, u->OnLinkPrefixLength});
    }
  }
  return true;
}

}  // namespace

const char* SyslogTextoError(int codigo, char* buf, size_t tam) {
  // The C library's texts for the codes of its table; the system's beyond it.
  if (codigo >= 0 && codigo < _sys_nerr) {
    snprintf(buf, tam, "%.*s", static_cast<int>(kMaxTextoError), _sys_errlist[codigo]);
    for (char quita : {'\n', '\r'}) {
      if (char* p = strrchr(buf, quita)) memmove(p, p + 1, strlen(p + 1) + 1);
    }
    return buf;
  }
  return TextoDelSistema(codigo, buf, tam);
}

const char* SyslogTextoSistema(int codigo, char* buf, size_t tam) { return TextoDelSistema(codigo, buf, tam); }

int UltimoErrorSistema() { return static_cast<int>(GetLastError()); }

int CodigoResolucion(int rc) { return rc; }

int ArrancaSockets() {
  WSADATA datos{};
  return WSAStartup(MAKEWORD(2, 2), &datos);
}

FILE* AbreFicheroLocal(const char* ruta) { return fopen(ruta, "at"); }

in_port_t PuertoSyslog() {
  const servent* se = getservbyname("syslog", "udp");
  return se != nullptr ? static_cast<in_port_t>(se->s_port) : htons(kPuertoPorDefecto);
}

bool SyslogMascaraRed(in_addr_t local, in_addr_t& mascara, const char* biblioteca) {
  std::vector<Unicast> lista;
  if (!Adaptadores(biblioteca, lista)) return false;
  for (const Unicast& u : lista) {
    if (u.ip != local || u.prefijo > 32) continue;
    const uint32_t bits = u.prefijo == 0 ? 0u : 0xFFFFFFFFu << (32 - u.prefijo);
    mascara = htonl(bits);
    return true;
  }
  return false;
}

bool DireccionPropia(in_addr_t ip) {
  if ((ntohl(ip) >> 24) == 127) return true;
  std::vector<Unicast> lista;
  if (!Adaptadores(kBibliotecaIpHelper, lista)) return false;
  for (const Unicast& u : lista)
    if (u.ip == ip) return true;
  return false;
}

bool SyslogArp(in_addr_t ip, const char* biblioteca) {
  if (DireccionPropia(ip)) return true;
  IpHelper iphlp(biblioteca);
  auto arp = iphlp.Funcion<FuncionArp>("SendARP");
  // Without the library or the function, the collector counts as reachable.
  if (arp == nullptr) return true;
  unsigned char mac[8] = {};
  ULONG largo = 6;
  // The call's own result is not used: an answer is a hardware address not all zero.
  arp(ip, 0, mac, &largo);
  for (int i = 0; i < 6; ++i)
    if (mac[i] != 0) return true;
  return false;
}

}  // namespace syslog_interno
