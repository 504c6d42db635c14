// The IPC frame as bytes: its layout, the length prefix of each direction, and a
// decode of what was encoded giving the frame back.
#include "libmensa/trama.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Copies n raw bytes into a string, so gtest compares and prints byte runs with their embedded
// zeros intact.
std::string Bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Each header field takes four big-endian bytes, sixteen in all. msgId 0x0102 becomes 0,0,1,2,
// type 'N' becomes 0,0,0,'N', and instance 0x01020304 becomes 1,2,3,4. The rows then carry each
// field's extremes (65535, -1, INT_MIN, INT_MAX) through an encode and a decode.
TEST(Cabecera, EncodesBigEndianAndRoundTrips) {
  unsigned char b[MinMsgLn];
  CodificaCabecera({0, 0x0102, 'N', 0x01020304}, b);
  const unsigned char esperado[MinMsgLn] = {0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 'N', 1, 2, 3, 4};
  EXPECT_EQ(Bytes(b, MinMsgLn), Bytes(esperado, MinMsgLn));
  const IpcMsgHeader filas[] = {{0, 0, 0, 0}, {0, 65535, 'z', -1}, {7, 1, INT_MIN, INT_MAX}};
  for (const IpcMsgHeader& h : filas) {
    CodificaCabecera(h, b);
    IpcMsgHeader d = DecodificaCabecera(b);
    EXPECT_EQ(d.reserved, h.reserved);
    EXPECT_EQ(d.msgId, h.msgId);
    EXPECT_EQ(d.type, h.type);
    EXPECT_EQ(d.instance, h.instance);
  }
}

// The same header and five-byte payload are encoded in both directions. Only the four-byte length
// prefix differs: 25 towards a queue and 21 from one.
TEST(Trama, EachDirectionHasItsPrefixAndTheSameBody) {
  const char carga[] = "hola!";
  unsigned char hacia[LargoTrama(5)];
  unsigned char desde[LargoTrama(5)];
  // The encoder returns the whole frame's length, prefix included: 4 + 16 + 5 = 25.
  ASSERT_EQ(CodificaTrama(SentidoTrama::kHaciaCola, {0, 130, 'N', 9}, carga, 5, hacia), LargoTrama(5));
  ASSERT_EQ(CodificaTrama(SentidoTrama::kDesdeCola, {0, 130, 'N', 9}, carga, 5, desde), LargoTrama(5));
  // msgId 130 fills the whole second word as 0,0,0,130, and the payload follows the sixteen-byte
  // header directly.
  const unsigned char cuerpo[] = {0, 0, 0, 0, 0, 0, 0, 130, 0, 0, 0, 'N', 0, 0, 0, 9, 'h', 'o', 'l', 'a', '!'};
  EXPECT_EQ(Bytes(hacia, 4), Bytes(reinterpret_cast<const unsigned char*>("\0\0\0\x19"), 4))
      << "towards a queue the prefix counts itself: 4 + 16 + 5";
  EXPECT_EQ(Bytes(desde, 4), Bytes(reinterpret_cast<const unsigned char*>("\0\0\0\x15"), 4))
      << "from a queue it counts the body: 16 + 5";
  EXPECT_EQ(Bytes(hacia + 4, sizeof cuerpo), Bytes(cuerpo, sizeof cuerpo));
  EXPECT_EQ(Bytes(desde + 4, sizeof cuerpo), Bytes(cuerpo, sizeof cuerpo));
}

TEST(Trama, WhatIsEncodedDecodesBackInBothDirections) {
  const struct {
    IpcMsgHeader cabecera;
    std::size_t carga;
  } filas[] = {
      {{0, 1, 'M', 1}, 0},               // a control frame: header only
      {{0, 130, 'x', 0}, 1},
      {{0, 65535, 'z', -1}, 104},
      {{0, 4, INT_MIN, INT_MAX}, static_cast<std::size_t>(kIpcMaxPayload)},  // the longest
  };
  // LeePrefijo turns either direction's prefix into the body length, so both directions are
  // checked through the same decode path.
  for (SentidoTrama s : {SentidoTrama::kHaciaCola, SentidoTrama::kDesdeCola}) {
    for (const auto& f : filas) {
      SCOPED_TRACE(testing::Message() << "direction " << static_cast<int>(s) << ", payload " << f.carga);
      std::string carga(f.carga, '\0');
      // Byte i holds i*7 mod 256, so a payload that is shifted, truncated or zero-filled no longer
      // matches.
      for (std::size_t i = 0; i < carga.size(); ++i) carga[i] = static_cast<char>(i * 7);
      std::vector<unsigned char> t(LargoTrama(f.carga));
      ASSERT_EQ(CodificaTrama(s, f.cabecera, carga.data(), carga.size(), t.data()), t.size());

      const uint32_t cuerpo = LeePrefijo(s, t.data());
      ASSERT_EQ(cuerpo, MinMsgLn + f.carga);
      ASSERT_TRUE(CuerpoValido(cuerpo));
      // The body starts right after the kIpcPrefijo prefix bytes and is exactly the announced
      // length.
      const CuerpoTrama d = DecodificaCuerpo(t.data() + kIpcPrefijo, cuerpo);
      EXPECT_EQ(d.cabecera.reserved, 0u);
      EXPECT_EQ(d.cabecera.msgId, f.cabecera.msgId);
      EXPECT_EQ(d.cabecera.type, f.cabecera.type);
      EXPECT_EQ(d.cabecera.instance, f.cabecera.instance);
      EXPECT_EQ(Bytes(d.carga, d.largoCarga), carga);
    }
  }
}

// A valid body lies between a bare header (16) and the longest frame (4112). A prefix towards a
// queue announces its value minus 4; a prefix from a queue announces its value unchanged.
TEST(Trama, PrefixesOutsideTheirDirectionsRangeAreRefused) {
  const struct {
    const char* nombre;
    SentidoTrama sentido;
    uint32_t prefijo;
    uint32_t cuerpo;  // what the prefix announces
    bool valido;
  } filas[] = {
      {"towards: header only", SentidoTrama::kHaciaCola, 20, 16, true},
      {"towards: longest", SentidoTrama::kHaciaCola, 4116, 4112, true},
      {"towards: counted without the prefix", SentidoTrama::kHaciaCola, 16, 12, false},
      {"towards: one byte too long", SentidoTrama::kHaciaCola, 4117, 4113, false},
      // Below 4 the count wraps far above any buffer, and is refused with the rest.
      {"towards: below 4 wraps", SentidoTrama::kHaciaCola, 3, 0xFFFFFFFFu, false},
      {"from: header only", SentidoTrama::kDesdeCola, 16, 16, true},
      {"from: longest", SentidoTrama::kDesdeCola, 4112, 4112, true},
      {"from: shorter than a header", SentidoTrama::kDesdeCola, 15, 15, false},
      {"from: one byte too long", SentidoTrama::kDesdeCola, 4113, 4113, false},
  };
  for (const auto& f : filas) {
    unsigned char p[kIpcPrefijo];
    // The prefix is laid down big-endian, as it arrives on the wire.
    mvl::bytes::EscribeBE32(p, f.prefijo);
    EXPECT_EQ(LeePrefijo(f.sentido, p), f.cuerpo) << f.nombre;
    EXPECT_EQ(CuerpoValido(LeePrefijo(f.sentido, p)), f.valido) << f.nombre;
  }
  // A reader with a smaller buffer refuses what does not fit in it.
  EXPECT_TRUE(CuerpoValido(100, 100));
  // The second argument caps the body at the reader's buffer: a 101-byte body does not fit in 100.
  EXPECT_FALSE(CuerpoValido(101, 100));
}

TEST(Trama, WritersSendTheLow16BitsOfAnIdAndReadersKeepThem) {
  // Only the low 16 bits of an id are written, so 65540 becomes 4 and -1 becomes 0xFFFF.
  EXPECT_EQ(CampoMsgId(4), 4u);
  EXPECT_EQ(CampoMsgId(65536 + 4), 4u);
  EXPECT_EQ(CampoMsgId(-1), 0xFFFFu);
  // The received field 0x00010082 is reduced to its low 16 bits, 0x0082, which is 130.
  EXPECT_EQ(MsgIdDe({0, 0x00010082u, 'N', 0}), 130) << "a peer's upper bits are ignored";
}

}  // namespace
