// The system's socket interface, as every module that calls it directly includes it:
// the headers, the one socket handle type, and the error codes that change a course.
// Linux has its socket calls in several headers and reports errors in errno; Windows
// has Winsock (winsock2.h, ws2tcpip.h) and WSAGetLastError.  Messages show each
// system's own numbers: ETIMEDOUT (110) here is WSAETIMEDOUT (10060) there.
#pragma once

#include <cerrno>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

// A socket handle: a descriptor on Linux, a SOCKET on Windows.  It is held as a
// 32-bit int on both, as the IPC library's queue ids (a 32-bit integer that is the
// socket) require of every socket: a Windows socket is a kernel handle, whose value
// keeps to 32 significant bits so that 32- and 64-bit programs can share it, and
// -1 sign-extends to INVALID_SOCKET.  The Windows wrappers refuse a handle that
// would not fit (see sockets_win.cpp), so a valid socket is >= 0 on both.
using SocketFd = int;
inline constexpr SocketFd kSinSocket = -1;

#ifdef _WIN32
// An IPv4 address and a port in network byte order, and shutdown()'s directions, as
// POSIX names them.
using in_addr_t = uint32_t;
using in_port_t = uint16_t;
inline constexpr int SHUT_RD = SD_RECEIVE;
inline constexpr int SHUT_WR = SD_SEND;
inline constexpr int SHUT_RDWR = SD_BOTH;
#endif

namespace sockets {

#ifdef _WIN32
inline constexpr int kErrBloquearia = WSAEWOULDBLOCK;     // 10035: nothing to read, no room to write
inline constexpr int kErrEnCurso = WSAEWOULDBLOCK;        // a non-blocking connect goes on
inline constexpr int kErrInterrumpida = WSAEINTR;         // 10004
inline constexpr int kErrTiempo = WSAETIMEDOUT;           // 10060
inline constexpr int kErrNoSocket = WSAENOTSOCK;          // 10038
inline constexpr int kErrCerrado = WSAENOTSOCK;           // a handle closed meanwhile
inline constexpr int kErrApagado = WSAESHUTDOWN;          // 10058
inline constexpr int kErrMensajeLargo = WSAEMSGSIZE;      // 10040
inline constexpr int kErrSinBuferes = WSAENOBUFS;         // 10055
inline constexpr int kErrSinDescriptores = WSAEMFILE;     // 10024
inline constexpr int kErrSinDescriptoresSistema = WSAEMFILE;
inline constexpr int kErrSinMemoria = WSA_NOT_ENOUGH_MEMORY;  // 8
inline constexpr int kErrReiniciada = WSAECONNRESET;      // 10054
inline constexpr int kErrAbortada = WSAECONNABORTED;      // 10053
inline constexpr int kErrRota = WSAECONNRESET;            // a write to a connection the peer reset
inline constexpr int kErrRechazada = WSAECONNREFUSED;     // 10061
inline constexpr int kErrInalcanzable = WSAEHOSTUNREACH;  // 10065
inline constexpr int kErrRedInalcanzable = WSAENETUNREACH;  // 10051
inline constexpr int kErrEnUso = WSAEADDRINUSE;           // 10048
inline constexpr int kErrNoDisponible = WSAEADDRNOTAVAIL;  // 10049
inline constexpr int kErrInvalido = WSAEINVAL;            // 10022
inline constexpr int kErrNoConectado = WSAENOTCONN;       // 10057
inline constexpr int kErrAcceso = WSAEACCES;              // 10013
inline constexpr int kErrNombre = WSAHOST_NOT_FOUND;      // 11001: getaddrinfo, no such name
#else
inline constexpr int kErrBloquearia = EWOULDBLOCK;
inline constexpr int kErrEnCurso = EINPROGRESS;
inline constexpr int kErrInterrumpida = EINTR;
inline constexpr int kErrTiempo = ETIMEDOUT;
inline constexpr int kErrNoSocket = ENOTSOCK;
inline constexpr int kErrCerrado = EBADF;
inline constexpr int kErrApagado = ESHUTDOWN;
inline constexpr int kErrMensajeLargo = EMSGSIZE;
inline constexpr int kErrSinBuferes = ENOBUFS;
inline constexpr int kErrSinDescriptores = EMFILE;
inline constexpr int kErrSinDescriptoresSistema = ENFILE;
inline constexpr int kErrSinMemoria = ENOMEM;
inline constexpr int kErrReiniciada = ECONNRESET;
inline constexpr int kErrAbortada = ECONNABORTED;
inline constexpr int kErrRota = EPIPE;
inline constexpr int kErrRechazada = ECONNREFUSED;
inline constexpr int kErrInalcanzable = EHOSTUNREACH;
inline constexpr int kErrRedInalcanzable = ENETUNREACH;
inline constexpr int kErrEnUso = EADDRINUSE;
inline constexpr int kErrNoDisponible = EADDRNOTAVAIL;
inline constexpr int kErrInvalido = EINVAL;
inline constexpr int kErrNoConectado = ENOTCONN;
inline constexpr int kErrAcceso = EACCES;
inline constexpr int kErrNombre = EAI_NONAME;
#endif

// An entry of a poll() set (a SOCKET field on Windows, an int on Linux).
inline pollfd EntradaEspera(SocketFd fd, short eventos) {
  pollfd p{};
  p.fd = fd;
  p.events = eventos;
  return p;
}

// The last socket error of the calling thread: errno, or WSAGetLastError().
int UltimoError();
// Sets it (errno, or WSASetLastError), for a wrapper that fails on its own.
void PonError(int err);

// A handle that is not (or no longer) a socket.  A closed descriptor answers EBADF
// where a closed socket handle answers "not a socket"; both mean the same here.
inline bool NoEsSocket(int e) { return e == kErrNoSocket || e == kErrCerrado; }

// Nothing to read or no room to write right now (EAGAIN and EWOULDBLOCK on Linux).
bool Bloquearia(int e);

}  // namespace sockets
