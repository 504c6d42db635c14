#include "platform/archivos.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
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

namespace {

// The first component of an absolute path.
std::string_view PrimerNombre(std::string_view ruta) {
  const size_t inicio = ruta.find_first_not_of('/');
  if (inicio == std::string_view::npos) return {};
  ruta.remove_prefix(inicio);
  return ruta.substr(0, ruta.find('/'));
}

// The system's own folders: programs, libraries, configuration and the kernel's
// views.  /opt and /srv are not among them: a site may keep a service there.
bool DelSistema(const std::string& real) {
  const std::string_view primero = PrimerNombre(real);
  for (std::string_view s : {"usr", "bin", "sbin", "boot", "etc", "proc", "sys", "dev", "run", "snap"})
    if (primero == s) return true;
  return primero.substr(0, 3) == "lib";
}

}  // namespace

bool AdmiteFicherosDelPrograma(const std::string& dir) {
  char real[PATH_MAX];
  if (dir.empty() || realpath(dir.c_str(), real) == nullptr) return false;
  struct stat st {};
  if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return !DelSistema(real) && access(real, W_OK) == 0;
}

}  // namespace plataforma
