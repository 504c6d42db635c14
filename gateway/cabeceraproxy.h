// The PROXY protocol header a balancer puts in front of what it relays (HAProxy's
// PROXY protocol, the text version 1 and the binary version 2): who the caller really
// is, when the gateway sees only the balancer's address.  A pure function over bytes,
// fed what has arrived so far, and its encoders (for the tests, the benchmark and the
// fuzz seeds).
//
//   v1: "PROXY TCP4 <src> <dst> <sport> <dport>\r\n" (or TCP6, or "PROXY UNKNOWN ...")
//       at most 107 bytes with its CRLF
//   v2: 0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A | ver<<4|cmd | family<<4|transport |
//       length BE (2) | addresses (IPv4: src 4, dst 4, sport 2, dport 2) | TLVs
//
// The header is read only from the balancers the operator trusts (MVL_PROXY_FROM); a
// connection from one of them must begin with a whole, valid header, and nothing of
// it is guessed.  The encapsulated record carries an IPv4 address only, so a source
// of another family ends the connection rather than being replaced by the
// balancer's address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Longest version 1 line the protocol allows, its CRLF included.
inline constexpr std::size_t kMaxCabeceraV1 = 107;
// Longest version 2 header taken.  Its length field could announce 64 KiB, but both
// versions are designed to fit in the smallest segment every TCP host must take (536
// bytes), which a sender relies on to send the header at once; a balancer's header
// with the usual extensions is far shorter.
inline constexpr std::size_t kMaxCabeceraV2 = 536;
// The most bytes a header can take, whichever its version: what to look at.
inline constexpr std::size_t kMaxCabeceraProxy = kMaxCabeceraV2;

enum class EstadoCabecera {
  kFalta,           // every byte so far fits a header, which is not whole yet
  kLista,           // a whole, valid header of `largo` bytes
  kMalformada,      // not a header (wrong signature) or one the protocol forbids
  kDemasiadoLarga,  // a header longer than the protocol (or kMaxCabeceraV2) allows
  kNoIpv4,          // a whole, valid header whose source is not an IPv4 address
};

enum class OrdenCabecera {
  kProxy,        // relayed for the caller at `origen`
  kLocal,        // v2 LOCAL: the balancer's own connection (a health check)
  kDesconocido,  // v1 UNKNOWN, v2 PROXY over AF_UNSPEC: the caller is unknown
};

struct CabeceraProxy {
  EstadoCabecera estado = EstadoCabecera::kFalta;
  int version = 0;        // 1 or 2, once the signature says
  std::size_t largo = 0;  // bytes of the header (kLista, kNoIpv4)
  OrdenCabecera orden = OrdenCabecera::kProxy;
  // kProxy with an IPv4 source (an IPv4-mapped IPv6 address counts as IPv4): the
  // caller's and the balancer's listening address and ports, in network order.
  uint32_t origen = 0;
  uint32_t destino = 0;
  uint16_t puertoOrigen = 0;
  uint16_t puertoDestino = 0;
};

// Judges the `n` bytes that a connection began with.  kFalta means that more bytes
// are needed and all `n` are the header's; any other state is final (more bytes
// change nothing), and with kLista the header is the first `largo` bytes.
CabeceraProxy LeeCabeceraProxy(const uint8_t* datos, std::size_t n);

// True when the `n` bytes (at least 2) are the beginning of a PROXY header's
// signature, of either version: what an untrusted caller that speaks the protocol
// sends first.
bool EmpiezaComoCabeceraProxy(const uint8_t* datos, std::size_t n);

// The header a balancer would send for an IPv4 caller (addresses and ports in host
// order, as written).
std::string CabeceraProxyV1(const std::string& origen, const std::string& destino, uint16_t puertoOrigen,
                            uint16_t puertoDestino);
// Version 2, TCP over IPv4 (`local`: the LOCAL command, no addresses); `extra` bytes
// of extensions follow the addresses.
std::string CabeceraProxyV2(const std::string& origen, const std::string& destino, uint16_t puertoOrigen,
                            uint16_t puertoDestino, const std::string& extra = "");
std::string CabeceraProxyV2Local();
