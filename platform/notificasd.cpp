/*
 * Each call opens an unconnected AF_UNIX datagram socket, sends once and closes it; nothing is
 * kept between calls.
 */
#include "platform/notificasd.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sd {

int Notifica(const std::string& ruta, const std::string& mensaje) {
  if (ruta.empty()) return 0;
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  // Only '/' paths and '@' names are taken, and the name must be shorter than sun_path.
  if (ruta.size() >= sizeof dir.sun_path || (ruta[0] != '/' && ruta[0] != '@')) return -EINVAL;
  memcpy(dir.sun_path, ruta.data(), ruta.size());
  // An abstract name starts with a NUL byte in place of the '@'.
  if (dir.sun_path[0] == '@') dir.sun_path[0] = '\0';
  // The length counts the name's bytes and no NUL, since an abstract name is as long as the
  // address says.
  socklen_t largo = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + ruta.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  ssize_t n = sendto(fd, mensaje.data(), mensaje.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&dir), largo);
  int err = n < 0 ? errno : 0;
  close(fd);
  return err != 0 ? -err : 1;
}

}  // namespace sd
