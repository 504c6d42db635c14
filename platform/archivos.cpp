#include "platform/archivos.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace plataforma {

int LeeArchivo(const std::string& ruta, std::string& contenido) {
  int fd = open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  contenido.clear();
  char buf[4096];
  int err = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    contenido.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return err;
}

}  // namespace plataforma
