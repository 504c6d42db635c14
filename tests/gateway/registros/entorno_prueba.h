// What the record and routing tests share: a private working directory (the journal
// writes "log.txt" in the current one), the journal's lines, and connected socket pairs.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/sockets/sockets.h"
#include "journal/notum.h"
#include "tests/support/dir_trabajo.h"

namespace prueba {

// One journal line split into the call's key and the event's text.
struct LineaDiario {
  std::string origen;
  std::string destino;
  std::string aplicacion;
  std::string texto;
};

// Every test runs in a fresh directory of its own, so the journal starts empty.
class EnDirectorioPropio : public EnDirTemporal {
 protected:
  std::vector<LineaDiario> Diario() const {
    std::vector<LineaDiario> lineas;
    std::ifstream f(diario::kDiario);
    std::string l;
    while (std::getline(f, l)) {
      const std::optional<diario::Campos> c = diario::Parte(l);
      if (!c) continue;
      lineas.push_back({std::string(diario::SinRelleno(c->origen)), std::string(diario::SinRelleno(c->destino)),
                        std::string(diario::SinRelleno(c->aplicacion)), std::string(c->texto)});
    }
    return lineas;
  }

  std::vector<std::string> Textos() const {
    std::vector<std::string> t;
    for (const auto& l : Diario()) t.push_back(l.texto);
    return t;
  }

  bool HayLinea(const std::string& texto) const {
    for (const auto& l : Diario()) {
      if (l.texto == texto) return true;
    }
    return false;
  }
};

// Two connected stream sockets: `a` is the gateway's end, `b` the peer's.
struct ParSockets {
  Socket a;
  Socket b;
  ParSockets() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = Socket(fds[0]);
      b = Socket(fds[1]);
    }
  }
};

// Reads exactly n bytes or until the peer closes or fails.
inline std::vector<uint8_t> LeeExacto(int fd, size_t n) {
  std::vector<uint8_t> v(n);
  size_t c = 0;
  while (c < n) {
    ssize_t r = recv(fd, v.data() + c, n - c, 0);
    if (r <= 0) break;
    c += static_cast<size_t>(r);
  }
  v.resize(c);
  return v;
}

}  // namespace prueba
