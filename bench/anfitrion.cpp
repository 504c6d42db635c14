#include "bench/anfitrion.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bench/patron.h"
#include "bench/protocolo.h"
#include "bench/red.h"
#include "gateway/datosusuario.h"

namespace banco {

namespace {

constexpr std::size_t kBufferEco = 256 * 1024;
constexpr std::size_t kMaxCola = 64;  // bytes after the echo that a call may end with

enum class Fase { Cabecera, Recibe, Envia, Eco, Duplex, Cola };

struct Conexion {
  int fd = -1;
  Fase fase = Fase::Cabecera;
  uint8_t cab[kLargoEncapsulados + sizeof(Cabecera)];
  std::size_t nCab = 0;
  std::size_t necesita = 1;  // bytes of the head wanted so far (the first byte decides)
  bool encapsulado = false;
  uint64_t semilla = 0;
  uint64_t total = 0;        // announced length
  uint64_t hecho = 0;        // bytes of the current phase done
  uint64_t hechoEnvio = 0;   // duplex: bytes of the host's own stream made so far
  std::unique_ptr<uint8_t[]> buf;
  std::unique_ptr<uint8_t[]> entrada;  // duplex: the partner's bytes (buf holds the host's)
  std::size_t ini = 0, fin = 0;  // bytes read (echo) or made (turn, duplex) not yet written
  bool esperaEscritura = false;  // epoll watches for writability instead of readability
  uint32_t eventos = EPOLLIN | EPOLLRDHUP;  // what epoll watches now (duplex)
  std::string cola;
};

bool EncapsuladoValido(const uint8_t* r) {
  // The gateway builds it: type, user data length, identification and the caller's
  // loopback address (the partner is this program on 127.0.0.1).
  return r[0] == 0x6F && r[1] == kTipoEncapsulados && r[3] == 0x14 && r[4] == 0x13 && r[39] == kIdEncapsulados &&
         r[42] == 127 && r[111] == 0;
}

}  // namespace

struct Anfitrion::Trabajador {
  Anfitrion* dueno;
  int ep = -1;
  int aviso = -1;  // eventfd: new connections are waiting, or the end
  std::thread hilo;
  std::mutex mtx;
  std::vector<int> pendientes;  // accepted, not yet filed (guarded by mtx)
  std::unordered_map<int, std::unique_ptr<Conexion>> conexiones;  // the worker's own

  explicit Trabajador(Anfitrion* d)
      : dueno(d), ep(epoll_create1(EPOLL_CLOEXEC)), aviso(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = aviso;
    epoll_ctl(ep, EPOLL_CTL_ADD, aviso, &ev);
  }
  ~Trabajador() {
    for (auto& [fd, c] : conexiones) close(fd);
    for (int fd : pendientes) close(fd);
    close(aviso);
    close(ep);
  }

  // From the accepting thread.
  void Recibe(int fd) {
    {
      std::lock_guard<std::mutex> l(mtx);
      pendientes.push_back(fd);
    }
    Despierta();
  }

  void Despierta() {
    const uint64_t uno = 1;
    (void)!write(aviso, &uno, sizeof uno);
  }

  void FilaPendientes() {
    uint64_t v;
    (void)!read(aviso, &v, sizeof v);
    std::vector<int> nuevas;
    {
      std::lock_guard<std::mutex> l(mtx);
      nuevas.swap(pendientes);
    }
    for (int fd : nuevas) Anade(fd);
  }

  void Anade(int fd) {
    NoBloqueante(fd);
    auto c = std::make_unique<Conexion>();
    c->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    // The connection is filed before epoll may report it.
    conexiones.emplace(fd, std::move(c));
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  void Eventos(Conexion& c, uint32_t ev) {
    c.eventos = ev;
    epoll_event e{};
    e.events = ev;
    e.data.fd = c.fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
  }

  void Termina(Conexion& c, std::atomic<uint64_t>* cuenta) {
    if (cuenta != nullptr) cuenta->fetch_add(1);
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    dueno->abiertas_.fetch_sub(1);
    conexiones.erase(c.fd);  // c is gone from here on
  }

  // Head of a call: the encapsulated record (gateway) or not, then the header.
  void LeeCabecera(Conexion& c) {
    auto& k = dueno->cuentas_;
    while (c.nCab < c.necesita) {
      const ssize_t r = recv(c.fd, c.cab + c.nCab, c.necesita - c.nCab, 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (r <= 0) return Termina(c, c.nCab == 0 ? &k.vacias : &k.invalidas);
      c.nCab += static_cast<std::size_t>(r);
      if (c.nCab == 1) {
        c.encapsulado = c.cab[0] == 0x6F;
        c.necesita = (c.encapsulado ? kLargoEncapsulados : 0) + sizeof(Cabecera);
      }
    }
    const uint8_t* pc = c.cab;
    if (c.encapsulado) {
      if (!EncapsuladoValido(c.cab)) return Termina(c, &k.invalidas);
      k.conEncapsulado.fetch_add(1);
      pc += kLargoEncapsulados;
    }
    Cabecera cab;
    std::memcpy(&cab, pc, sizeof cab);
    if (!CabeceraValida(cab)) return Termina(c, &k.invalidas);
    c.semilla = cab.semilla;
    c.total = cab.longitud;
    // A short call needs no more than its length: a buffer of the full size, zeroed,
    // for every call of a set-up run cost the host more than the relay it measures
    // (and its pages, fresh from the system, made the first round the slowest).
    const auto largo = static_cast<std::size_t>(std::clamp<uint64_t>(c.total, 1, kBufferEco));
    c.buf = std::make_unique_for_overwrite<uint8_t[]>(largo);
    const uint8_t saludo = kSaludo;
    if (send(c.fd, &saludo, 1, MSG_NOSIGNAL) != 1) return Termina(c, &k.cortadas);
    if (cab.modo == kModoDuplex) {
      c.fase = Fase::Duplex;
      c.entrada = std::make_unique_for_overwrite<uint8_t[]>(largo);
      return AvanzaDuplex(c);
    }
    c.fase = cab.modo == kModoEco ? Fase::Eco : Fase::Recibe;
    Avanza(c);
  }

  // Duplex: the host's own stream goes out while the partner's comes in, each as far
  // as its socket lets it; writability is watched only while the host has bytes to
  // send.  The host starts once the partner's first bytes are in, so that both
  // streams start on the partner's clock (it sets all its streams up first).
  void AvanzaDuplex(Conexion& c) {
    auto& k = dueno->cuentas_;
    const auto porHacer = [&c] { return c.hechoEnvio < c.total && (c.hecho > 0 || c.total == 0); };
    for (;;) {
      if (c.ini == c.fin && porHacer()) {
        const auto m = static_cast<std::size_t>(std::min<uint64_t>(kBufferEco, c.total - c.hechoEnvio));
        LlenaPatron(SemillaVuelta(c.semilla), c.hechoEnvio, c.buf.get(), m);
        c.hechoEnvio += m;
        c.ini = 0;
        c.fin = m;
      }
      if (c.ini == c.fin) break;
      if (!Vacia(c)) return;      // the connection is gone
      if (c.ini < c.fin) break;  // the socket is full
    }
    for (;;) {
      if (c.hecho == c.total) break;  // what follows is the end of the call
      const auto pide = static_cast<std::size_t>(std::min<uint64_t>(kBufferEco, c.total - c.hecho));
      const ssize_t r = recv(c.fd, c.entrada.get(), pide, 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (r <= 0) return Termina(c, &k.cortadas);
      const auto n = static_cast<std::size_t>(r);
      if (!CompruebaPatron(c.semilla, c.hecho, c.entrada.get(), n)) return Termina(c, &k.invalidas);
      c.hecho += n;
    }
    const bool porEnviar = c.ini < c.fin || porHacer();
    if (!porEnviar && c.hecho == c.total) {
      if (c.eventos != (EPOLLIN | EPOLLRDHUP)) Eventos(c, EPOLLIN | EPOLLRDHUP);
      c.fase = Fase::Cola;
      return LeeCola(c);
    }
    uint32_t quiere = EPOLLRDHUP;
    if (c.hecho < c.total) quiere |= EPOLLIN;
    if (porEnviar) quiere |= EPOLLOUT;
    if (quiere != c.eventos) Eventos(c, quiere);
  }

  // Writes what is pending; false when the connection is gone.
  bool Vacia(Conexion& c) {
    while (c.ini < c.fin) {
      const ssize_t w = send(c.fd, c.buf.get() + c.ini, c.fin - c.ini, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) return true;
      if (w <= 0) {
        Termina(c, &dueno->cuentas_.cortadas);
        return false;
      }
      c.ini += static_cast<std::size_t>(w);
    }
    c.ini = c.fin = 0;
    return true;
  }

  // Moves the call on as far as the socket lets it; waits for writability only while
  // bytes are pending (then nothing is read: a host's buffer is bounded).
  void Avanza(Conexion& c) {
    auto& k = dueno->cuentas_;
    for (;;) {
      if (c.ini < c.fin) {
        if (!Vacia(c)) return;
        if (c.ini < c.fin) {
          if (!c.esperaEscritura) Eventos(c, EPOLLOUT);
          c.esperaEscritura = true;
          return;
        }
      }
      if (c.esperaEscritura) {
        Eventos(c, EPOLLIN | EPOLLRDHUP);
        c.esperaEscritura = false;
      }
      if (c.fase == Fase::Cola) return LeeCola(c);
      if (c.fase == Fase::Envia) {
        if (c.hecho == c.total) {
          c.fase = Fase::Cola;
          continue;
        }
        const auto m = static_cast<std::size_t>(std::min<uint64_t>(kBufferEco, c.total - c.hecho));
        LlenaPatron(SemillaVuelta(c.semilla), c.hecho, c.buf.get(), m);
        c.hecho += m;
        c.ini = 0;
        c.fin = m;
        continue;
      }
      // Recibe or Eco: read what the partner sent.
      if (c.hecho == c.total) {
        c.fase = c.fase == Fase::Recibe ? Fase::Envia : Fase::Cola;
        c.hecho = 0;
        continue;
      }
      const auto pide = static_cast<std::size_t>(std::min<uint64_t>(kBufferEco, c.total - c.hecho));
      const ssize_t r = recv(c.fd, c.buf.get(), pide, 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (r <= 0) return Termina(c, &k.cortadas);
      const auto n = static_cast<std::size_t>(r);
      if (c.fase == Fase::Recibe && !CompruebaPatron(c.semilla, c.hecho, c.buf.get(), n))
        return Termina(c, &k.invalidas);
      c.hecho += n;
      if (c.fase == Fase::Eco) {
        c.ini = 0;
        c.fin = n;
      }
    }
  }

  // After the exchange: the gateway's release record (5: the partner closed), or
  // nothing from a peer.
  void LeeCola(Conexion& c) {
    auto& k = dueno->cuentas_;
    char tmp[kMaxCola];
    for (;;) {
      const ssize_t r = recv(c.fd, tmp, sizeof tmp, 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (r > 0) {
        c.cola.append(tmp, static_cast<std::size_t>(r));
        if (c.cola.size() > kMaxCola) return Termina(c, &k.invalidas);
        continue;
      }
      if (r < 0) return Termina(c, &k.cortadas);
      break;  // the call ended
    }
    if (c.cola.empty() && !c.encapsulado) return Termina(c, &k.completas);
    const PaqueteLiberacion lib = ConstruirLiberacion(LIB_CONEXION_CERRADA);
    if (c.encapsulado && c.cola.size() == sizeof lib && std::memcmp(c.cola.data(), &lib, sizeof lib) == 0) {
      k.liberacion5.fetch_add(1);
      return Termina(c, &k.completas);
    }
    Termina(c, &k.invalidas);
  }

  void Bucle() {
    epoll_event eventos[256];
    while (!dueno->fin_.load()) {
      const int n = epoll_wait(ep, eventos, 256, 200);
      for (int i = 0; i < n; ++i) {
        const int fd = eventos[i].data.fd;
        if (fd == aviso) {
          FilaPendientes();
          continue;
        }
        auto it = conexiones.find(fd);
        if (it == conexiones.end()) continue;
        Conexion& c = *it->second;
        if (c.fase == Fase::Cabecera) {
          LeeCabecera(c);
        } else if (c.fase == Fase::Duplex) {
          AvanzaDuplex(c);
        } else {
          Avanza(c);
        }
      }
    }
  }
};

Anfitrion::Anfitrion(int hilos) : escucha_(EscuchaLocal(&puerto_)) {
  for (int i = 0; i < std::max(1, hilos); ++i) trabajadores_.push_back(std::make_unique<Trabajador>(this));
  // Connections are handed out by the accepting thread; each worker files them on
  // its own thread, so a worker's table is never shared.
  for (auto& t : trabajadores_) t->hilo = std::thread([t = t.get()] { t->Bucle(); });
  aceptador_ = std::thread([this] { Acepta(); });
}

Anfitrion::~Anfitrion() {
  fin_.store(true);
  for (auto& t : trabajadores_) t->Despierta();
  if (aceptador_.joinable()) aceptador_.join();
  for (auto& t : trabajadores_)
    if (t->hilo.joinable()) t->hilo.join();
  trabajadores_.clear();
}

void Anfitrion::Acepta() {
  std::size_t siguiente = 0;
  while (!fin_.load()) {
    pollfd p{escucha_.fd(), POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int fd = accept4(escucha_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    cuentas_.conexiones.fetch_add(1);
    abiertas_.fetch_add(1);
    trabajadores_[siguiente++ % trabajadores_.size()]->Recibe(fd);
  }
}

}  // namespace banco
