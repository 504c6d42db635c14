// Status messages to systemd, for a service that a unit of Type=notify runs.
#pragma once

#include <string>

namespace sd {

// Sends `mensaje` ("READY=1", "STOPPING=1\nSTATUS=...") as one datagram to the
// socket named by `ruta` (the value of NOTIFY_SOCKET: a path, or '@' and an abstract
// name).  1 sent, 0 nothing to do (empty `ruta`), or a negative errno value.
int Notifica(const std::string& ruta, const std::string& mensaje);

}  // namespace sd
