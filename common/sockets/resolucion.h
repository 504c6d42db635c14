// Name resolution the way every part of the system asks for it: IPv4 addresses for
// stream sockets, in the resolver's order, through the system resolver (so
// /etc/hosts and nsswitch apply).  It blocks on a name: the gateway's event loops
// call it only from the resolver pool.
#pragma once

#include "common/sockets/red.h"

#include <cstdint>
#include <vector>

namespace sockets {

// The IPv4 addresses of `host` (a name or a dotted text) with `puerto`.  With
// `pasiva` the addresses are for listening, and an empty (or null) host means every
// local address.  0, or the resolver's error code for TextoErrorSistema (kErrNombre
// when it answered with no IPv4 address).
int ResuelveIPv4(const char* host, uint16_t puerto, std::vector<sockaddr_in>* dirs, bool pasiva = false);

}  // namespace sockets
