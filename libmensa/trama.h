// The IPC frame on the wire, for every side that writes or reads one: the library,
// the log server waking its own queue, the consoles, the tests.  Pure functions over
// bytes; nothing here touches a socket.
//
//   +--------+----------+-------+------+----------+-----------------+
//   | length | reserved | msgId | type | instance | payload 0..4096 |
//   +--------+----------+-------+------+----------+-----------------+
//   0        4          8       12     16         20
//
// All integers are 32-bit big-endian.  Bytes 4..19 are the header (MinMsgLn, 16
// bytes); header and payload are the frame's body.  The length prefix is counted
// differently in each direction, and the product's processes rely on it:
//   - towards a queue (a peer writes, the library reads): 4 + 16 + payload, the
//     prefix counts itself, so valid lengths run from 20 (header only) to 4116;
//   - from a queue (the library writes, a peer reads): 16 + payload, the bytes after
//     the prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes/bytes.h"

inline constexpr int kIpcPrefijo = 4;
inline constexpr int MinMsgLn = 16;  // header bytes after the length prefix
inline constexpr int kIpcMaxPayload = 4096;
inline constexpr int kIpcMaxFrame = MinMsgLn + kIpcMaxPayload;  // the longest body: every read buffer, 4112

struct IpcMsgHeader {
  uint32_t reserved;  // written as 0, ignored on reading
  uint32_t msgId;     // the 16-bit ID zero-extended; readers keep the low 16 bits
  int32_t type;       // the sender's identity
  int32_t instance;
};
static_assert(sizeof(IpcMsgHeader) == MinMsgLn, "four 32-bit fields, no padding");

// Which way a frame goes, and so what its length prefix counts.
enum class SentidoTrama {
  kHaciaCola,  // a peer's frame to a queue: the prefix counts itself
  kDesdeCola,  // a queue's frame to a peer: the prefix counts the body alone
};

// The message ID field a writer puts in a header, and the ID a reader takes from one.
inline uint32_t CampoMsgId(int msgId) { return static_cast<uint32_t>(msgId) & 0xFFFFu; }
inline int MsgIdDe(const IpcMsgHeader& h) { return static_cast<int>(h.msgId & 0xFFFFu); }

// --- the header -------------------------------------------------------------------

inline void CodificaCabecera(const IpcMsgHeader& h, unsigned char out[MinMsgLn]) {
  mvl::bytes::EscribeBE32(out, h.reserved);
  mvl::bytes::EscribeBE32(out + 4, h.msgId);
  mvl::bytes::EscribeBE32(out + 8, static_cast<uint32_t>(h.type));
  mvl::bytes::EscribeBE32(out + 12, static_cast<uint32_t>(h.instance));
}

inline IpcMsgHeader DecodificaCabecera(const unsigned char in[MinMsgLn]) {
  return {mvl::bytes::LeeBE32(in), mvl::bytes::LeeBE32(in + 4), static_cast<int32_t>(mvl::bytes::LeeBE32(in + 8)),
          static_cast<int32_t>(mvl::bytes::LeeBE32(in + 12))};
}

// --- writing ------------------------------------------------------------------------

// The prefix of a frame whose body (header and payload) has `cuerpo` bytes.
inline void EscribePrefijo(SentidoTrama s, unsigned char out[kIpcPrefijo], std::size_t cuerpo) {
  const uint32_t propio = s == SentidoTrama::kHaciaCola ? kIpcPrefijo : 0;
  mvl::bytes::EscribeBE32(out, static_cast<uint32_t>(cuerpo) + propio);
}

// Header and payload into `destino` (room for MinMsgLn + n bytes); the body's size.
// n is at most kIpcMaxPayload.
inline std::size_t CodificaCuerpo(const IpcMsgHeader& h, const void* carga, std::size_t n, unsigned char* destino) {
  CodificaCabecera(h, destino);
  if (n > 0) std::memcpy(destino + MinMsgLn, carga, n);
  return MinMsgLn + n;
}

// A whole frame, prefix included, into `destino` (room for LargoTrama(n) bytes); its size.
inline constexpr std::size_t LargoTrama(std::size_t carga) { return kIpcPrefijo + MinMsgLn + carga; }
inline std::size_t CodificaTrama(SentidoTrama s, const IpcMsgHeader& h, const void* carga, std::size_t n,
                                 unsigned char* destino) {
  const std::size_t cuerpo = CodificaCuerpo(h, carga, n, destino + kIpcPrefijo);
  EscribePrefijo(s, destino, cuerpo);
  return kIpcPrefijo + cuerpo;
}

// --- reading: the prefix first, which tells how many body bytes follow, then the body

// The body's size a prefix announces.  Taken as unsigned: a prefix towards a queue
// below 4 wraps far above any maximum and is refused with the rest.
inline uint32_t LeePrefijo(SentidoTrama s, const unsigned char in[kIpcPrefijo]) {
  const uint32_t propio = s == SentidoTrama::kHaciaCola ? kIpcPrefijo : 0;
  return mvl::bytes::LeeBE32(in) - propio;
}

// A body holds at least a header and fits the reader's buffer.
inline bool CuerpoValido(uint32_t cuerpo, uint32_t max = kIpcMaxFrame) {
  return cuerpo >= static_cast<uint32_t>(MinMsgLn) && cuerpo <= max;
}

// A body of n bytes (at least MinMsgLn) as its header and its payload, which stays
// where it is in the caller's buffer.
struct CuerpoTrama {
  IpcMsgHeader cabecera;
  const unsigned char* carga;
  std::size_t largoCarga;
};

inline CuerpoTrama DecodificaCuerpo(const unsigned char* cuerpo, std::size_t n) {
  return {DecodificaCabecera(cuerpo), cuerpo + MinMsgLn, n - MinMsgLn};
}
