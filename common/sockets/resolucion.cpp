/*
 * Asks getaddrinfo for IPv4 stream addresses and copies each IPv4 entry, in the resolver's order,
 * into the caller's vector, which is emptied first.
 */
#include "common/sockets/resolucion.h"

#include <string>

namespace sockets {

int ResuelveIPv4(const char* host, uint16_t puerto, std::vector<sockaddr_in>* dirs, bool pasiva) {
  dirs->clear();
  addrinfo pista{};
  pista.ai_family = AF_INET;
  pista.ai_socktype = SOCK_STREAM;
  if (pasiva) pista.ai_flags = AI_PASSIVE;
  // getaddrinfo gives the wildcard address only for a null host with AI_PASSIVE, so an empty host
  // is turned into null.
  if (pasiva && host != nullptr && host[0] == '\0') host = nullptr;
  addrinfo* lista = nullptr;
  const std::string textoPuerto = std::to_string(puerto);
  const int rc = getaddrinfo(host, textoPuerto.c_str(), &pista, &lista);
  if (rc != 0) return rc;
  for (const addrinfo* a = lista; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen == sizeof(sockaddr_in))
      dirs->push_back(*reinterpret_cast<const sockaddr_in*>(a->ai_addr));
  }
  freeaddrinfo(lista);
  return dirs->empty() ? kErrNombre : 0;
}

}  // namespace sockets
