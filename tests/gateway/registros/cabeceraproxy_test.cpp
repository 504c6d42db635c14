// The PROXY header of a balancer's connection: the judgement of its bytes (both
// versions; valid, cut short, too long, wrong, LOCAL, sources that are not IPv4), the
// encoders against it, the reader the call feeds as bytes arrive, the first record's
// reader meeting a header from an address nobody trusted, and the list of balancers
// an operator trusts.
#include "gateway/cabeceraproxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/sockets/red.h"
#include "gateway/ajustes.h"
#include "gateway/estado.h"
#include "gateway/lector.h"
#include "tests/support/dir_trabajo.h"

namespace {

using E = EstadoCabecera;

CabeceraProxy Lee(const std::string& b) {
  return LeeCabeceraProxy(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

uint32_t Red(const char* ip) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, ip, &a), 1) << ip;
  return a.s_addr;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

const std::string kFirma = Bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

// A version 2 header: signature, version and command, family, length, and `resto`.
std::string V2(int verCmd, int familia, const std::string& resto, int largo = -1) {
  const int n = largo < 0 ? static_cast<int>(resto.size()) : largo;
  return kFirma + Bytes({verCmd, familia, n >> 8, n & 0xFF}) + resto;
}

std::string Ipv6(const char* texto) {
  uint8_t b[16];
  EXPECT_EQ(inet_pton(AF_INET6, texto, b), 1) << texto;
  return std::string(reinterpret_cast<const char*>(b), 16);
}

// Each encoder's output is read back with a partner record appended, so the header's length,
// version, command and both addresses and ports must survive encoding. This includes the extreme
// values and a v2 header carrying a 6-byte extension block.
TEST(CabeceraProxy, EncodedHeadersReadBackWithTheirAddressesAndLength) {
  struct Caso {
    const char* nombre;
    std::string cabecera;
    int version;
  } casos[] = {
      {"v1", CabeceraProxyV1("10.1.2.3", "192.168.0.11", 56324, 7777), 1},
      {"v1, extreme values", CabeceraProxyV1("255.255.255.255", "0.0.0.0", 65535, 0), 1},
      {"v2", CabeceraProxyV2("10.1.2.3", "192.168.0.11", 56324, 7777), 2},
      {"v2 with extensions", CabeceraProxyV2("10.1.2.3", "192.168.0.11", 56324, 7777, Bytes({0x04, 0, 3, 0, 0, 0})), 2},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    // What follows the header (the first record) is never part of it.
    const CabeceraProxy h = Lee(c.cabecera + "\x13\xA4rest");
    // Only a complete, valid header reaches kLista. `largo` must then equal the encoded header
    // alone: the appended "\x13\xA4rest" bytes are left for the record reader.
    EXPECT_EQ(h.estado, E::kLista);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.largo, c.cabecera.size());
    EXPECT_EQ(h.orden, OrdenCabecera::kProxy);
    // Addresses come back as network-order `in_addr` values, so inet_ntop turns them into text for
    // comparison with the strings the encoders were given.
    char o[INET_ADDRSTRLEN], d[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &h.origen, o, sizeof o);
    inet_ntop(AF_INET, &h.destino, d, sizeof d);
    const bool extremos = std::string(c.nombre).find("extreme") != std::string::npos;
    EXPECT_EQ(std::string(o), extremos ? "255.255.255.255" : "10.1.2.3");
    EXPECT_EQ(std::string(d), extremos ? "0.0.0.0" : "192.168.0.11");
    EXPECT_EQ(h.puertoOrigen, extremos ? 65535 : 56324);
    EXPECT_EQ(h.puertoDestino, extremos ? 0 : 7777);
  }
  // `origen` is compared against Red's `s_addr`, which pins it to network byte order rather than
  // host order.
  EXPECT_EQ(Lee(CabeceraProxyV1("10.1.2.3", "10.0.0.1", 1, 2)).origen, Red("10.1.2.3"));
}

// Each header, cut to every length from 0 up to one byte short, must be judged kFalta rather than
// malformed. This covers v1, v2 with 20 extension bytes, v2 LOCAL and a bare UNKNOWN line.
TEST(CabeceraProxy, EveryStrictPrefixOfAValidHeaderAsksForMore) {
  for (const std::string& h : {CabeceraProxyV1("10.1.2.3", "10.0.0.1", 40000, 7777),
                               CabeceraProxyV2("10.1.2.3", "10.0.0.1", 40000, 7777, std::string(20, '\0')),
                               CabeceraProxyV2Local(), std::string("PROXY UNKNOWN\r\n")}) {
    // n starts at 0, so an empty buffer is also a request for more bytes.
    for (std::size_t n = 0; n < h.size(); ++n) {
      const CabeceraProxy c = Lee(h.substr(0, n));
      EXPECT_EQ(c.estado, E::kFalta) << "prefix of " << n << " bytes of a " << h.size() << "-byte header";
    }
    EXPECT_EQ(Lee(h).estado, E::kLista);
  }
}

// Each case is judged alone, and on kLista the whole input must be consumed. The v1 limit is 107
// bytes including CRLF: "PROXY UNKNOWN " is 14 bytes, and 14+91+2=107 is read, while 14+92+2=108
// is refused, as is 14+93=107 with no CRLF yet. For v2, 16 fixed bytes plus 520 is the 536
// maximum, and an announced 521 makes 537.
TEST(CabeceraProxy, TableOfHeaders) {
  const std::string v4 = Bytes({10, 1, 2, 3, 10, 0, 0, 1, 0x9C, 0x40, 0x1E, 0x61});
  // The IPv6 block holds two 16-byte addresses plus the same 4 port bytes, 36 bytes; the cases
  // below cut it to 20 to make it too short.
  const std::string v6 = Ipv6("2001:db8::1") + Ipv6("2001:db8::2") + Bytes({0x9C, 0x40, 0x1E, 0x61});
  // The same 36-byte layout, but with IPv4-mapped addresses, which the reader must accept and turn
  // into the plain IPv4 source 10.1.2.3.
  const std::string mapeada = Ipv6("::ffff:10.1.2.3") + Ipv6("::ffff:10.0.0.1") + Bytes({0x9C, 0x40, 0x1E, 0x61});
  struct Caso {
    const char* nombre;
    std::string bytes;
    E estado;
    // `orden` is only checked when the expected verdict is kLista, so refused cases need not set
    // it.
    OrdenCabecera orden = OrdenCabecera::kProxy;
    const char* origen = nullptr;  // the source, when one is expected
  } casos[] = {
      // version 1
      {"v1 TCP4", "PROXY TCP4 10.1.2.3 10.0.0.1 40000 7777\r\n", E::kLista, OrdenCabecera::kProxy, "10.1.2.3"},
      {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", E::kLista, OrdenCabecera::kDesconocido},
      // whatever follows UNKNOWN is ignored
      {"v1 UNKNOWN with fields", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", E::kLista, OrdenCabecera::kDesconocido},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 40000 7777\r\n", E::kNoIpv4},
      // a dual-stack balancer's IPv4 caller
      {"v1 TCP6 IPv4-mapped", "PROXY TCP6 ::ffff:10.1.2.3 ::ffff:10.0.0.1 40000 7777\r\n", E::kLista,
       OrdenCabecera::kProxy, "10.1.2.3"},
      {"v1 TCP6 with an IPv4 address", "PROXY TCP6 10.1.2.3 10.0.0.1 40000 7777\r\n", E::kMalformada},
      {"v1 heading zero in an address", "PROXY TCP4 10.01.2.3 10.0.0.1 40000 7777\r\n", E::kMalformada},
      {"v1 heading zero in a port", "PROXY TCP4 10.1.2.3 10.0.0.1 040000 7777\r\n", E::kMalformada},
      {"v1 octet over 255", "PROXY TCP4 10.1.2.256 10.0.0.1 40000 7777\r\n", E::kMalformada},
      {"v1 port over 65535", "PROXY TCP4 10.1.2.3 10.0.0.1 65536 7777\r\n", E::kMalformada},
      {"v1 two blanks", "PROXY TCP4 10.1.2.3  10.0.0.1 40000 7777\r\n", E::kMalformada},
      {"v1 a field missing", "PROXY TCP4 10.1.2.3 10.0.0.1 40000\r\n", E::kMalformada},
      {"v1 a field more", "PROXY TCP4 10.1.2.3 10.0.0.1 40000 7777 1\r\n", E::kMalformada},
      {"v1 unknown protocol", "PROXY TCP5 10.1.2.3 10.0.0.1 40000 7777\r\n", E::kMalformada},
      {"v1 LF alone", "PROXY TCP4 10.1.2.3 10.0.0.1 40000 7777\n", E::kMalformada},
      {"v1 CR alone", "PROXY TCP4 10.1.2.3 10.0.0.1 40000 7777\rX", E::kMalformada},
      {"v1 lower case", "proxy TCP4 10.1.2.3 10.0.0.1 40000 7777\r\n", E::kMalformada},
      {"v1 107 bytes without CRLF", "PROXY UNKNOWN " + std::string(93, 'x'), E::kDemasiadoLarga},
      {"v1 line of 107 bytes", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", E::kLista, OrdenCabecera::kDesconocido},
      {"v1 line of 108 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", E::kDemasiadoLarga},
      // wrong signatures: no header at all
      {"a partner's record", Bytes({0x13, 0xA4, 'B', 0x07}), E::kMalformada},
      {"HTTP", "GET / HTTP/1.0\r\n\r\n", E::kMalformada},
      {"PROXY without its blank", "PROXYTCP4 10.1.2.3\r\n", E::kMalformada},
      {"v2 signature broken", kFirma.substr(0, 11) + "X" + Bytes({0x21, 0x11, 0, 12}) + v4, E::kMalformada},
      // version 2
      {"v2 TCP4", V2(0x21, 0x11, v4), E::kLista, OrdenCabecera::kProxy, "10.1.2.3"},
      {"v2 UDP4", V2(0x21, 0x12, v4), E::kLista, OrdenCabecera::kProxy, "10.1.2.3"},
      {"v2 LOCAL", V2(0x20, 0x00, ""), E::kLista, OrdenCabecera::kLocal},
      // LOCAL's address block, if any, is skipped and its family ignored
      {"v2 LOCAL with addresses", V2(0x20, 0x11, v4), E::kLista, OrdenCabecera::kLocal},
      {"v2 LOCAL of an unknown family", V2(0x20, 0x77, ""), E::kLista, OrdenCabecera::kLocal},
      {"v2 AF_UNSPEC", V2(0x21, 0x00, ""), E::kLista, OrdenCabecera::kDesconocido},
      {"v2 TCP6", V2(0x21, 0x21, v6), E::kNoIpv4},
      {"v2 TCP6 IPv4-mapped", V2(0x21, 0x21, mapeada), E::kLista, OrdenCabecera::kProxy, "10.1.2.3"},
      {"v2 UNIX", V2(0x21, 0x31, std::string(216, 'u')), E::kNoIpv4},
      {"v2 version 1 in the binary form", V2(0x11, 0x11, v4), E::kMalformada},
      {"v2 unassigned command", V2(0x22, 0x11, v4), E::kMalformada},
      {"v2 unknown family", V2(0x21, 0x41, v4), E::kMalformada},
      {"v2 unknown transport", V2(0x21, 0x13, v4), E::kMalformada},
      {"v2 addresses shorter than their family", V2(0x21, 0x11, v4.substr(0, 8)), E::kMalformada},
      {"v2 IPv6 addresses too short", V2(0x21, 0x21, v6.substr(0, 20)), E::kMalformada},
      {"v2 with 520 bytes of extensions", V2(0x21, 0x11, v4 + std::string(508, '\0')), E::kLista,
       OrdenCabecera::kProxy, "10.1.2.3"},
      // the length says more than the protocol's 536 bytes: refused without waiting
      {"v2 announcing 537 bytes", V2(0x21, 0x11, v4, 521), E::kDemasiadoLarga},
      {"v2 announcing 64 KiB", V2(0x21, 0x11, v4, 0xFFFF), E::kDemasiadoLarga},
  };
  // Every row runs through one loop, and SCOPED_TRACE tags each failure with the case name.
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const CabeceraProxy h = Lee(c.bytes);
    // The enums are compared as ints so that gtest prints a number on failure instead of raw
    // bytes.
    EXPECT_EQ(static_cast<int>(h.estado), static_cast<int>(c.estado));
    // `largo` and `orden` mean something only for a complete header; for kFalta or a refusal they
    // are not checked.
    if (h.estado == E::kLista) {
      EXPECT_EQ(h.largo, c.bytes.size());
      EXPECT_EQ(static_cast<int>(h.orden), static_cast<int>(c.orden));
    }
    // The source is checked only where the row names one, so the IPv6 and UNIX rows judged kNoIpv4
    // skip it.
    if (c.origen != nullptr) {
      EXPECT_EQ(h.origen, Red(c.origen));
    }
  }
}

// What the first record's reader sees from an untrusted caller that speaks the
// protocol: the first two bytes of either signature.
TEST(CabeceraProxy, BeginningsOfEitherSignature) {
  // Two bytes are enough to say "PROXY" or the binary signature has begun, and the full 12-byte
  // signature also counts. "PX", a lone "P" and the partner record's opening bytes do not.
  EXPECT_TRUE(EmpiezaComoCabeceraProxy(reinterpret_cast<const uint8_t*>("PR"), 2));
  EXPECT_TRUE(EmpiezaComoCabeceraProxy(reinterpret_cast<const uint8_t*>(kFirma.data()), 2));
  EXPECT_TRUE(EmpiezaComoCabeceraProxy(reinterpret_cast<const uint8_t*>(kFirma.data()), 12));
  EXPECT_FALSE(EmpiezaComoCabeceraProxy(reinterpret_cast<const uint8_t*>("PX"), 2));
  EXPECT_FALSE(EmpiezaComoCabeceraProxy(reinterpret_cast<const uint8_t*>("P"), 1));
  EXPECT_FALSE(EmpiezaComoCabeceraProxy(reinterpret_cast<const uint8_t*>("\x13\xA4"), 2));
}

class LectorDeCabecera : public prueba::ConDiarioPropio {
 protected:
  static constexpr int kSock = 21;
  static constexpr const char* kBalanceador = "10.9.9.9";

  // Shows the reader `bytes` as the socket would, in looks of at most `trozo` bytes,
  // taking what each verdict says; `tomados` is what left the socket in all.
  LectorCabecera::Veredicto Alimenta(LectorCabecera& l, const std::string& bytes, std::size_t trozo,
                                     std::size_t* tomados) {
    // `i` counts bytes taken out of `bytes`; bytes looked at but not taken are never offered
    // again.
    std::size_t i = 0;
    LectorCabecera::Veredicto v;
    while (true) {
      // Each look is bounded by the piece size, by what the reader still asks for (Falta) and by
      // what is left. When that bound is 0, the last verdict is returned unfinished and `*tomados`
      // is left untouched.
      const std::size_t n = std::min({trozo, l.Falta(), bytes.size() - i});
      if (n == 0) return v;
      // Bytes go straight into the reader's own buffer (Hueco), as a recv with MSG_PEEK would, and
      // Mirado is told how many arrived.
      std::memcpy(l.Hueco(), bytes.data() + i, n);
      // A positive count means bytes were seen; the other test passes 0 for a close and -1 for a
      // reset through the same call.
      v = l.Mirado(static_cast<long>(n));
      EXPECT_LE(v.tomar, n) << "only bytes looked at can be taken";
      i += v.tomar;
      // Once a verdict says done, the loop stops, even if the last look held record bytes beyond
      // the header that were not taken.
      if (v.hecho) break;
      EXPECT_EQ(v.tomar, n) << "while the header is not whole every byte seen is its own";
    }
    *tomados = i;
    return v;
  }
};

// With pieces of 1, 5 and 600 bytes, the 600-byte look shows the whole header followed by the
// record. The reader must still take exactly the header.
TEST_F(LectorDeCabecera, TakesExactlyTheHeaderWhateverThePieces) {
  const std::string cabecera = CabeceraProxyV2("10.1.2.3", "10.0.0.1", 40000, 7777);
  const std::string registro = "\x13\xA4 the record follows";
  for (const std::string& h : {cabecera, CabeceraProxyV1("10.1.2.3", "10.0.0.1", 40000, 7777)}) {
    for (std::size_t trozo : {std::size_t{1}, std::size_t{5}, std::size_t{600}}) {
      // The trace value packs both loop values, for example a 5-byte piece on a header of h.size()
      // bytes shows 5000 plus that size.
      SCOPED_TRACE(h.size() + trozo * 1000);
      // A new reader for each combination, since a reader's state is not reset between calls.
      LectorCabecera l(kSock, kBalanceador);
      std::size_t tomados = 0;
      const LectorCabecera::Veredicto v = Alimenta(l, h + registro, trozo, &tomados);
      EXPECT_TRUE(v.hecho);
      EXPECT_EQ(v.resultado, kProxyOrigen);
      EXPECT_EQ(v.cabecera.origen, Red("10.1.2.3"));
      // Only the header's bytes leave the socket; the record starting with "\x13\xA4" is left for
      // the record reader.
      EXPECT_EQ(tomados, h.size());
    }
  }
  // A successful header writes nothing to the journal.
  EXPECT_TRUE(Textos().empty());
}

TEST_F(LectorDeCabecera, HealthChecksAreQuietAndEveryRefusalSaysWhy) {
  // The socket and balancer suffix that every expected journal line below ends with or contains.
  const std::string ip = std::string("(s:21, ip:") + kBalanceador + ")";
  struct Caso {
    const char* nombre;
    std::string bytes;
    long fin;         // after the bytes: 0 the balancer closes, -1 a reset, 1 the wait ends
    ResultadoProxy resultado;
    std::string linea;  // empty: none
  } casos[] = {
      {"LOCAL", V2(0x20, 0x00, ""), 0, kProxyLocal, ""},
      {"a close before any byte", "", 0, kProxyVacia, ""},
      {"a reset before any byte", "", -1, kProxyVacia, ""},
      {"UNKNOWN", "PROXY UNKNOWN\r\n", 0, kProxyDesconocido, ""},
      {"malformed", "PROXY TCP4 10.1.2.3 10.0.0.1 x 7777\r\n", 0, kProxyMalformada,
       "Cabecera PROXY invalida " + ip + ". No se acepta"},
      {"a partner's record", "\x13\xA4", 0, kProxyMalformada, "Cabecera PROXY invalida " + ip + ". No se acepta"},
      {"too long", "PROXY UNKNOWN " + std::string(120, 'x'), 0, kProxyLarga,
       "Cabecera PROXY demasiado larga " + ip + ". No se acepta"},
      {"IPv6", "PROXY TCP6 2001:db8::1 2001:db8::2 1 2\r\n", 0, kProxyNoIpv4,
       "Cabecera PROXY con origen no IPv4 " + ip + ". No se acepta"},
      {"closed part-way", "PROXY TCP4 10.1", 0, kProxyIncompleta,
       "Recibido close antes de completar la cabecera PROXY " + ip},
      {"reset part-way", kFirma, -1, kProxyIncompleta, "RST recibiendo cabecera PROXY " + ip},
      {"the wait ends part-way", "PROXY TCP4 10.1", 1, kProxyIncompleta,
       "TimeOut recibiendo cabecera PROXY " + ip + ". No se acepta"},
      {"the wait ends with nothing", "", 1, kProxyIncompleta,
       "TimeOut recibiendo cabecera PROXY " + ip + ". No se acepta"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    // The journal grows across cases, so each case compares against its own starting count.
    const std::size_t antes = Textos().size();
    LectorCabecera l(kSock, kBalanceador);
    std::size_t tomados = 0;
    // With 600-byte looks, every case's bytes are shown in a single look.
    LectorCabecera::Veredicto v = Alimenta(l, c.bytes, 600, &tomados);
    // If the bytes alone did not finish the header, the end event decides. fin 1 calls
    // TiempoAgotado, 0 is a close seen as Mirado(0), and -1 is a reset seen as Mirado(-1).
    if (!v.hecho) v = c.fin == 1 ? l.TiempoAgotado() : l.Mirado(c.fin);
    EXPECT_TRUE(v.hecho);
    EXPECT_EQ(v.resultado, c.resultado);
    const std::vector<std::string> textos = Textos();
    // LOCAL, UNKNOWN, and a close or reset before any byte are quiet, for health checks. A timeout
    // with nothing received still writes its line.
    if (c.linea.empty()) {
      EXPECT_EQ(textos.size(), antes);
    } else {
      // ASSERT stops the case before back() could be read from a journal that gained no line.
      ASSERT_EQ(textos.size(), antes + 1);
      EXPECT_EQ(textos.back(), c.linea);
    }
  }
}

// Each test that fills g_IpsSinTraza gets it zeroed afterwards, so a silenced address cannot carry
// into later tests.
class FirmaNoConfiable : public prueba::ConDiarioPropio {
 protected:
  void TearDown() override {
    // Zeroing the whole array empties every entry, not just the one this test set.
    std::memset(g_IpsSinTraza, 0, sizeof g_IpsSinTraza);
    prueba::ConDiarioPropio::TearDown();
  }
};

// A caller that is no trusted balancer is read as always; when what it sent is a
// PROXY header, the journal says so instead of calling it an unreadable record.
TEST_F(FirmaNoConfiable, AHeaderFromAnUntrustedAddressIsNamedAsSuch) {
  // The v2 encoding is shared by the table and by the silenced case after the loop.
  const std::string v2 = CabeceraProxyV2("10.1.2.3", "10.0.0.1", 40000, 7777);
  struct Caso {
    const char* nombre;
    std::string bytes;
    bool proxy;
  } casos[] = {
      {"v1", CabeceraProxyV1("10.1.2.3", "10.0.0.1", 40000, 7777), true},
      {"v2", v2, true},
      // too little of a signature to tell: the line of today
      {"v2, its first 8 bytes only", v2.substr(0, 8), false},
      {"PR and something else", "PRINT", false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    LectorRegistro l(7, "10.5.5.5");
    // Only the first two bytes are placed first, so that Recibido reports a possible signature
    // (kLeidoFirmaProxy) before the rest is seen.
    std::memcpy(l.Hueco(), c.bytes.data(), 2);
    ASSERT_EQ(l.Recibido(2).tipo, kLeidoFirmaProxy);
    const std::size_t antes = Textos().size();
    const std::string resto = c.bytes.substr(2);
    // FirmaProxy gets the bytes after the first two. It returns true only when they complete a
    // PROXY signature; 8 bytes of the v2 signature and "PRINT" are not enough.
    EXPECT_EQ(l.FirmaProxy(reinterpret_cast<const uint8_t*>(resto.data()), resto.size()), c.proxy);
    // Exactly one line either way: the untrusted-header line when true, otherwise the usual
    // unreadable-record line.
    ASSERT_EQ(Textos().size(), antes + 1);
    EXPECT_EQ(Textos().back(), c.proxy ? "Cabecera PROXY de una IP fuera de MVL_PROXY_FROM (s:7, ip:10.5.5.5). No se acepta"
                                       : "Datos de usuario no interpretables (segundo caracter)");
  }
  // The no-trace list silences it as it silences the line it replaces.
  std::strcpy(g_IpsSinTraza[0], "10.5.5.5");
  // A new reader for the silenced address, fed the same two opening bytes as before.
  LectorRegistro l(7, "10.5.5.5");
  std::memcpy(l.Hueco(), v2.data(), 2);
  ASSERT_EQ(l.Recibido(2).tipo, kLeidoFirmaProxy);
  const std::size_t antes = Textos().size();
  // Ten more bytes complete the 12-byte v2 signature, so it is still recognised, yet no line is
  // written.
  EXPECT_TRUE(l.FirmaProxy(reinterpret_cast<const uint8_t*>(v2.data()) + 2, 10));
  EXPECT_EQ(Textos().size(), antes);
}

TEST(Balanceadores, AddressesAndPrefixesAsTheAllowedHostListsWriteThem) {
  std::vector<std::string> malas;
  const std::vector<Balanceador> lista =
      LeeBalanceadores(" 10.0.0.5 ,192.168.7., 172.16.,,10.0.0.256,10.1,0.0.0.0,1.2.3.4.,a.b.c.d, 8.", &malas);
  EXPECT_EQ(malas, (std::vector<std::string>{"10.0.0.256", "10.1", "0.0.0.0", "1.2.3.4.", "a.b.c.d"}));
  struct Caso {
    const char* ip;
    bool confiable;
  } casos[] = {
      {"10.0.0.5", true},     {"10.0.0.50", false},   {"192.168.7.1", true}, {"192.168.70.1", false},
      {"172.16.200.9", true}, {"172.17.0.1", false},  {"8.8.8.8", true},     {"0.0.0.0", false},
      {"10.1.0.1", false},    {"127.0.0.1", false},
  };
  for (const Caso& c : casos) EXPECT_EQ(EsBalanceador(lista, Red(c.ip)), c.confiable) << c.ip;
  // An empty text gives an empty list, and `malas` may be null when rejected entries are not
  // wanted.
  EXPECT_TRUE(LeeBalanceadores("", nullptr).empty());
  // An empty list trusts nobody.
  EXPECT_FALSE(EsBalanceador({}, Red("10.0.0.5")));
}

}  // namespace
