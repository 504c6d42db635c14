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
  static std::string Recorta(const std::string& s) {
    size_t fin = s.find_last_not_of(' ');
    return fin == std::string::npos ? std::string() : s.substr(0, fin + 1);
  }

  std::vector<LineaDiario> Diario() const {
    std::vector<LineaDiario> lineas;
    std::ifstream f("log.txt");
    std::string l;
    while (std::getline(f, l)) {
      if (l.size() < kNotumCabecera) continue;
      lineas.push_back({Recorta(l.substr(16, 9)), Recorta(l.substr(26, 9)), Recorta(l.substr(36, 6)),
                        l.substr(kNotumCabecera)});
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
