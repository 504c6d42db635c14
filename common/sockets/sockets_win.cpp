// The socket layer on Windows: Winsock 2.2.
#include "common/sockets/sockets.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

std::atomic<bool> g_bTcpIniciado{false};
std::mutex g_mtxTcpInit;

void Escribe(const char* texto) {
  fputs(texto, stdout);
  fflush(stdout);
}

// The name of a WSAStartup failure, as the start-up message shows it.
const char* NombreFalloArranque(int codigo) {
  switch (codigo) {
    case WSASYSNOTREADY:
      return "WSASYSNOTREADY\n";
    case WSAVERNOTSUPPORTED:
      return "WSAVERNOTSUPPORTED\n";
    case WSAEINPROGRESS:
      return "WSAEINPROGRESS\n";
    case WSAEPROCLIM:
      return "WSAEPROCLIM\n";
    case WSAEFAULT:
      return "WSAEFAULT\n";
    default:
      return "DESCONOCIDO\n";
  }
}

// Steps 4 to 7 of the start: a protocol of the IPv4 family that is not
// connectionless must be in the catalogue.  0, or -1 after its message (the caller
// stops the socket library).
int CompruebaCatalogo() {
  DWORD largo = 0;
  // The size query: with no buffer the usual answer is WSAENOBUFS, carrying the size.
  if (WSAEnumProtocolsW(nullptr, nullptr, &largo) == SOCKET_ERROR) {
    const int err = WSAGetLastError();
    if (err != WSAENOBUFS) {
      printf("TCP_Init - WSAEnumProtocolsW (%d)\n", err);
      fflush(stdout);
      return -1;
    }
  }
  auto* protocolos = static_cast<WSAPROTOCOL_INFOW*>(calloc(1, largo > 0 ? largo : 1));
  if (protocolos == nullptr) {
    Escribe("TCP_Init - sin memoria\n");
    return -1;
  }
  const int n = WSAEnumProtocolsW(nullptr, protocolos, &largo);
  if (n == SOCKET_ERROR) {
    printf("TCP_Init - WSAEnumProtocolsW (%d)\n", WSAGetLastError());
    fflush(stdout);
    free(protocolos);
    return -1;
  }
  bool tcp = false;
  for (int i = 0; i < n && !tcp; ++i)
    tcp = protocolos[i].iAddressFamily == AF_INET && (protocolos[i].dwServiceFlags1 & XP1_CONNECTIONLESS) == 0;
  free(protocolos);
  if (!tcp) {
    Escribe("TCP_Init - protocolo TCP/IP no instalado\n");
    return -1;
  }
  return 0;
}

// A handle held as a SocketFd must keep to 31 bits (see red.h).  One that does not
// is closed and reported as "too many sockets".
SocketFd Toma(SOCKET s, int* err) {
  if (s == INVALID_SOCKET) {
    if (err != nullptr) *err = WSAGetLastError();
    return kSinSocket;
  }
  if (s > static_cast<SOCKET>(INT_MAX)) {
    closesocket(s);
    WSASetLastError(WSAEMFILE);
    if (err != nullptr) *err = WSAEMFILE;
    return kSinSocket;
  }
  // Not inherited by child processes (the log server is started without handles,
  // but another program of the product may start one with them).
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketFd>(s);
}

SOCKET Nativo(SocketFd fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

// Winsock moves at most INT_MAX bytes a call.
int Acota(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

int TCP_Init() {
  if (g_bTcpIniciado.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(g_mtxTcpInit);
  if (g_bTcpIniciado.load(std::memory_order_relaxed)) return 0;
  WSADATA datos{};
  // WSAStartup answers its error itself; WSAGetLastError is not usable before it.
  if (const int err = WSAStartup(MAKEWORD(2, 2), &datos); err != 0) {
    fputs("TCP_Init - WSAStartup: ", stdout);
    Escribe(NombreFalloArranque(err));
    return -1;
  }
  if (datos.wVersion != MAKEWORD(2, 2)) {
    Escribe("TCP_Init - Version incorrecta de sockets <> 2.2\n");
    WSACleanup();
    return -1;
  }
  if (CompruebaCatalogo() != 0) {
    WSACleanup();
    return -1;
  }
  g_bTcpIniciado.store(true, std::memory_order_release);
  return 0;
}

namespace sockets {

int UltimoError() { return WSAGetLastError(); }
void PonError(int err) { WSASetLastError(err); }
bool Bloquearia(int e) { return e == WSAEWOULDBLOCK; }

SocketFd Crea(int familia, int tipo, int protocolo, int* err) {
  return Toma(WSASocketW(familia, tipo, protocolo, nullptr, 0, WSA_FLAG_OVERLAPPED), err);
}

Resultado EnviaTodo(SocketFd fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t enviados = 0;
  while (enviados < n) {
    const int r = send(Nativo(fd), p + enviados, Acota(n - enviados), 0);
    if (r == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      if (err == WSAEINTR) continue;
      return {static_cast<ssize_t>(enviados), err};
    }
    enviados += static_cast<size_t>(r);
  }
  return {static_cast<ssize_t>(enviados), 0};
}

Resultado Envia(SocketFd fd, const void* buf, size_t n) {
  for (;;) {
    const int r = send(Nativo(fd), static_cast<const char*>(buf), Acota(n), 0);
    if (r != SOCKET_ERROR) return {r, 0};
    const int err = WSAGetLastError();
    if (err != WSAEINTR) return {-1, err};
  }
}

Resultado Recibe(SocketFd fd, void* buf, size_t n) {
  for (;;) {
    const int r = recv(Nativo(fd), static_cast<char*>(buf), Acota(n), 0);
    if (r != SOCKET_ERROR) return {r, 0};
    const int err = WSAGetLastError();
    if (err != WSAEINTR) return {-1, err};
  }
}

Resultado EnviaA(SocketFd fd, const void* buf, size_t n, const sockaddr* destino, socklen_t largo) {
  const int r = sendto(Nativo(fd), static_cast<const char*>(buf), Acota(n), 0, destino, largo);
  return r == SOCKET_ERROR ? Resultado{-1, WSAGetLastError()} : Resultado{r, 0};
}

int Par(SocketFd par[2]) {
  // A listener of our own on a port the system picks, on loopback only, for the one
  // connection; the accepted end must be the one we connected.
  int err = 0;
  Socket escucha(Crea(AF_INET, SOCK_STREAM, 0, &err));
  if (!escucha.valido()) return err;
  PonOpcion(escucha.fd(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int largo = sizeof dir;
  if (bind(Nativo(escucha.fd()), reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 ||
      listen(Nativo(escucha.fd()), 1) != 0 ||
      getsockname(Nativo(escucha.fd()), reinterpret_cast<sockaddr*>(&dir), &largo) != 0)
    return WSAGetLastError();
  Socket uno(Crea(AF_INET, SOCK_STREAM, 0, &err));
  if (!uno.valido()) return err;
  if (connect(Nativo(uno.fd()), reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) return WSAGetLastError();
  sockaddr_in propio{}, visto{};
  int lp = sizeof propio;
  getsockname(Nativo(uno.fd()), reinterpret_cast<sockaddr*>(&propio), &lp);
  Socket otro(Acepta(escucha.fd(), &visto, &err));
  if (!otro.valido()) return err;
  if (visto.sin_port != propio.sin_port || visto.sin_addr.s_addr != propio.sin_addr.s_addr) return WSAECONNREFUSED;
  // Small writes go at once, as on a Unix socket pair.
  PonOpcion(uno.fd(), IPPROTO_TCP, TCP_NODELAY, 1);
  PonOpcion(otro.fd(), IPPROTO_TCP, TCP_NODELAY, 1);
  par[0] = uno.suelta();
  par[1] = otro.suelta();
  return 0;
}

SocketFd Acepta(SocketFd escucha, sockaddr_in* dir, int* err) {
  int largo = sizeof(sockaddr_in);
  const SocketFd c = Toma(accept(Nativo(escucha), reinterpret_cast<sockaddr*>(dir), dir != nullptr ? &largo : nullptr), err);
  // A socket accepted from a non-blocking listener is non-blocking too on Windows;
  // on Linux it never is.  Both systems give a blocking one here.
  if (c != kSinSocket) {
    u_long no = 0;
    ioctlsocket(Nativo(c), FIONBIO, &no);
  }
  return c;
}

int NoBloqueante(SocketFd fd, bool si) {
  u_long modo = si ? 1 : 0;
  return ioctlsocket(Nativo(fd), FIONBIO, &modo) == 0 ? 0 : WSAGetLastError();
}

int PonOpcion(SocketFd fd, int nivel, int nombre, int valor) {
  return setsockopt(Nativo(fd), nivel, nombre, reinterpret_cast<const char*>(&valor), sizeof valor) == 0
             ? 0
             : WSAGetLastError();
}

int ReservaPuerto(SocketFd fd) { return PonOpcion(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

int PonLinger(SocketFd fd, bool activo, int segundos) {
  linger lg{};
  lg.l_onoff = activo ? 1 : 0;
  lg.l_linger = static_cast<u_short>(segundos < 0 ? 0 : (segundos > 65535 ? 65535 : segundos));
  return setsockopt(Nativo(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg) == 0
             ? 0
             : WSAGetLastError();
}

int Pendientes(SocketFd fd, size_t* n) {
  u_long cuantos = 0;
  if (ioctlsocket(Nativo(fd), FIONREAD, &cuantos) != 0) return WSAGetLastError();
  *n = cuantos;
  return 0;
}

int Espera(pollfd* fds, size_t n, int timeoutMs) {
  if (n == 0) {
    // WSAPoll refuses an empty set at once; poll() sleeps out the time-out.  An
    // empty wait without limit never ends there either.
    if (timeoutMs < 0) {
      for (;;) Sleep(INFINITE);
    }
    Sleep(static_cast<DWORD>(timeoutMs));
    return 0;
  }
  const int r = WSAPoll(fds, static_cast<ULONG>(n), timeoutMs < 0 ? -1 : timeoutMs);
  return r == SOCKET_ERROR ? -1 : r;
}

const char* TextoError(int codigo, char* buf, size_t n) {
  if (n == 0) return buf;
  buf[0] = '\0';
  const DWORD largo = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     static_cast<DWORD>(codigo), 0, buf, static_cast<DWORD>(n), nullptr);
  if (largo == 0) buf[0] = '\0';
  return buf;
}

// Windows has no table of descriptors that accepting could exhaust: a shortage there
// is WSAENOBUFS, which only a pause of the listener helps.
int AbreReserva() { return -1; }
void CierraReserva(int) {}

void Cierra(SocketFd fd) {
  if (fd >= 0) closesocket(Nativo(fd));
}

void Desecha(int fd) {
  if (fd < 0) return;
  PonLinger(fd, true, 0);
  // Winsock's wait never shows a socket readable for its own receive side shut, as
  // Linux's does: both sides shut make the next wait find it hung up.
  shutdown(Nativo(fd), SD_BOTH);
}

}  // namespace sockets
