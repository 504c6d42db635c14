// Pieces of the syslog client that its tests reach directly: error texts, the
// collector text, and the network questions asked when the client opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/sockets/red.h"

namespace syslog_interno {

// Longest error text of "%m" and "%M", without its terminator.
inline constexpr size_t kMaxTextoError = 511;

// Text of an errno value into `buf` (at least kMaxTextoError + 1 bytes), for "%m":
// the C library's description (Windows: the system's message for a code beyond the
// C library's table), or "Unknown error 0x%08lX" for a code there is none for; the
// last line feed and carriage return are removed.  Returns buf.
const char* SyslogTextoError(int codigo, char* buf, size_t tam);

// Text of a system error code the same way, for "%M" and for socket errors: on
// Windows the system's message table (a Windows or Winsock code), on Linux the C
// library's text of an errno value.
const char* SyslogTextoSistema(int codigo, char* buf, size_t tam);

// The code "%M" shows: the last error of the calling thread (GetLastError on
// Windows, errno on Linux).
int UltimoErrorSistema();

// The error code of a failed look-up, for TextoErrorSistema: on Linux errno when the
// resolver says the failure was the system's (EAI_SYSTEM).
int CodigoResolucion(int rc);

// Starts the socket library (Winsock 2.2 on Windows; nothing on Linux).  0, or the
// error code.
int ArrancaSockets();

// The local file, opened for appending in text mode: "\r\n" ends a line on Windows.
FILE* AbreFicheroLocal(const char* ruta);

// The iphlpapi.dll functions the Windows client loads at run time; a test names a
// library that does not exist to see the fall-back when it is missing.  Linux does
// not load it.
inline constexpr const char* kBibliotecaIpHelper = "iphlpapi.dll";

// The local date and time as "YYYY-MM-DD HH:MM:SS" into `buf` (at least 20 bytes).
void FechaHora(char* buf, size_t tam);

// `t` without the white space around it.
std::string_view SinBlancos(std::string_view t);

// A collector text split into its host and port.
struct Colector {
  std::string host;
  in_port_t puerto = 0;  // network byte order; 0 when the text names none
};

// Splits "host" or "host:port", ignoring surrounding white space.  False when a port
// part is there but is not a decimal 1..65535.
bool SeparaColector(std::string_view texto, Colector& c);

// True when the collector text's host is "0.0.0.0": no datagrams at all.
bool SinUdp(std::string_view texto);

// First IPv4 address of `host` (network byte order), or false.
bool ResuelveIPv4(const std::string& host, in_addr_t& ip);

// The syslog/udp port of the services database, else 514; network byte order.
in_port_t PuertoSyslog();

// The mask of the interface that is up and holds `local`, in network byte order
// (Windows: of the adapter, from GetAdaptersAddresses of `biblioteca`).  False
// when none holds it, or the library or its function is missing.
bool SyslogMascaraRed(in_addr_t local, in_addr_t& mascara, const char* biblioteca = kBibliotecaIpHelper);

// The class mask of an address (by its first byte), in network byte order.
in_addr_t MascaraClase(in_addr_t local);

// `ip` and `local` agree in every bit of the mask.
bool EnRedLocal(in_addr_t ip, in_addr_t local, in_addr_t mascara);

// Every host bit of `ip` is set.
bool EsDifusion(in_addr_t ip, in_addr_t mascara);

// A loopback address or an address of one of the machine's interfaces: no probe.
bool DireccionPropia(in_addr_t ip);

// True when the kernel's neighbour table (the text of /proc/net/arp) holds a
// resolved hardware address for `ip` (Linux).
bool ArpResuelta(std::string_view tabla, in_addr_t ip);

// Asks whether `ip` answers on the local network.  True as well when the question
// cannot be asked: on Linux no neighbour table to read or no socket to provoke a
// solicitation; on Windows no `biblioteca` or no SendARP in it.
bool SyslogArp(in_addr_t ip, const char* biblioteca = kBibliotecaIpHelper);

// Makes the message at linea[desde, n) one line of the client's, whatever peers put
// in the texts it carries: every control byte is written as the journal writes it
// ('?'), and the line ends with one line feed (the message's own last line feed is
// that line feed).  `linea` has room for n + 1 bytes.  Returns the line's length.
size_t CierraLinea(char* linea, size_t desde, size_t n);

// The local file beside a program: its path with the extension replaced by ".log"
// (".log" appended to a name without one); "$unknown.log" for an empty path or an
// extension shorter than 3 characters.
std::string RutaFicheroLocal(std::string_view programa);

}  // namespace syslog_interno
