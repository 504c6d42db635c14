// The metrics page's request reader: a table of requests whole and broken, and the
// same requests fed a byte at a time, as a client that dribbles them sends them.
#include "gateway/peticionhttp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::Lectura;

struct Caso {
  const char* nombre;
  std::string bytes;
  Lectura lectura;
  std::string ruta = "";
  bool mantener = false;
  std::size_t largo = 0;  // 0: all of the bytes
};

const std::string kGet = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9470\r\nAccept: text/plain\r\n\r\n";

std::vector<Caso> Casos() {
  return {
      {"a scrape", kGet, Lectura::Hecha, "/metrics", true},
      {"a query after the path", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", Lectura::Hecha, "/metrics", true},
      {"1.0 closes", "GET /metrics HTTP/1.0\r\n\r\n", Lectura::Hecha, "/metrics", false},
      {"1.0 kept alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", Lectura::Hecha, "/", true},
      {"1.1 told to close", "GET / HTTP/1.1\r\nconnection: upgrade, close\r\n\r\n", Lectura::Hecha, "/", false},
      {"bare line feeds", "HEAD /metrics HTTP/1.1\nHost: x\n\n", Lectura::Hecha, "/metrics", true},
      {"empty lines before it", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", Lectura::Hecha, "/", true},
      {"a body read and dropped", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Lectura::Hecha,
       "/metrics", true},
      {"a second request behind it", kGet + "GET /", Lectura::Hecha, "/metrics", true, kGet.size()},
      {"half a header block", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n", Lectura::Falta},
      {"half a body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", Lectura::Falta},
      {"headers without end past the limit", "GET / HTTP/1.1\r\nX: " + std::string(http::kMaxCabeceras, 'a'),
       Lectura::Larga},
      {"headers past the limit", "GET / HTTP/1.1\r\nX: " + std::string(http::kMaxCabeceras, 'a') + "\r\n\r\n",
       Lectura::Larga},
      {"a body past its limit", "POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", Lectura::CuerpoLargo},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", Lectura::Version},
      {"not HTTP", "GET / HTTPS/1.1\r\n\r\n", Lectura::Mala},
      {"no version", "GET /metrics\r\n\r\n", Lectura::Mala},
      {"two blanks", "GET  /metrics HTTP/1.1\r\n\r\n", Lectura::Mala},
      {"a field folded", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Lectura::Mala},
      {"a name with a blank", "GET / HTTP/1.1\r\nX Y: a\r\n\r\n", Lectura::Mala},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", Lectura::Mala},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", Lectura::Mala},
      {"a body in chunks", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Lectura::Mala},
  };
}

TEST(PeticionHttp, EachRequestIsReadOrRefusedWithItsCode) {
  for (const Caso& c : Casos()) {
    http::Peticion p;
    std::size_t largo = 0;
    EXPECT_EQ(http::Lee(c.bytes, p, largo), c.lectura) << c.nombre;
    if (c.lectura != Lectura::Hecha) continue;
    EXPECT_EQ(p.ruta, c.ruta) << c.nombre;
    EXPECT_EQ(p.mantener, c.mantener) << c.nombre;
    EXPECT_EQ(largo, c.largo != 0 ? c.largo : c.bytes.size()) << c.nombre;
  }
}

// Dribbled a byte at a time, every request is read as it is whole, and nothing is
// judged before it can be: each shorter part reads as not whole yet, but for a block
// past the limit, which is refused as soon as it passes it.
TEST(PeticionHttp, ARequestThatComesAByteAtATimeIsReadAsOneThatComesWhole) {
  for (const Caso& c : Casos()) {
    http::Peticion p;
    std::size_t largo = 0;
    Lectura l = Lectura::Falta;
    std::size_t n = 0;
    while (n < c.bytes.size() && l == Lectura::Falta) l = http::Lee(std::string_view(c.bytes).substr(0, ++n), p, largo);
    EXPECT_EQ(l, c.lectura) << c.nombre;
    if (c.lectura == Lectura::Larga) {
      EXPECT_LE(n, http::kMaxCabeceras + 1) << c.nombre;
    } else if (c.lectura == Lectura::Hecha) {
      EXPECT_EQ(n, c.largo != 0 ? c.largo : c.bytes.size()) << c.nombre;
    }
  }
}

TEST(PeticionHttp, AnswersCarryTheirLengthAndTheConnectionsFate) {
  EXPECT_EQ(http::Respuesta(200, "text/plain", "abc", true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc");
  // HEAD: the length GET would give, no body.
  EXPECT_EQ(http::Respuesta(200, "text/plain", "abc", false, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http::Respuesta(405, "", "", true),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(http::Codigo(Lectura::Larga), 431);
  EXPECT_EQ(http::Codigo(Lectura::CuerpoLargo), 413);
  EXPECT_EQ(http::Codigo(Lectura::Version), 505);
  EXPECT_EQ(http::Codigo(Lectura::Mala), 400);
}

}  // namespace
