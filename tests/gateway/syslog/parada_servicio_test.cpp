// The gateway service's syslog copy at its stop, with the real programs: after
// "Parada Morvale/PX" the client stays closed, so the events journalled after the
// stop ("Fin servicio Morvale/PX") reach neither the default collector (127.0.0.1
// on the syslog port) nor the local file.
//
// The test binds 127.0.0.1:514 UDP to see what would go there; it runs alone
// (RUN_SERIAL), so no other test of the suite sends there meanwhile, and it only
// counts datagrams of the service's own process.  Where the port cannot be bound
// (not privileged, or a syslog daemon holds it), the local file, which a reopened
// client writes before it sends, still shows a reopening.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/sockets/sockets.h"
#include "tests/support/sitio.h"
#include "tests/support/colector.h"
#include "tests/support/red.h"

namespace {

using namespace sitioservicio;

constexpr const char* kServicio = "mvlproxyserv";
constexpr uint16_t kPuertoSyslog = 514;

// 127.0.0.1 on the syslog port, when it can be had.
class PuertoSyslogLocal {
 public:
  PuertoSyslogLocal() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kPuertoSyslog);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~PuertoSyslogLocal() {
    if (fd_ >= 0) close(fd_);
  }
  PuertoSyslogLocal(const PuertoSyslogLocal&) = delete;
  PuertoSyslogLocal& operator=(const PuertoSyslogLocal&) = delete;
  bool Valido() const { return fd_ >= 0; }

  // Every datagram waiting now that a process `pid` of identity MorvalePX sent.
  std::vector<std::string> De(pid_t pid) {
    std::vector<std::string> v;
    const std::string marca = "MorvalePX[" + std::to_string(pid) + "]";
    char buf[65536];
    for (ssize_t n; fd_ >= 0 && (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
      std::string d(buf, static_cast<size_t>(n));
      if (d.find(marca) != std::string::npos) v.push_back(d);
    }
    return v;
  }

 private:
  int fd_;
};

// The syslog lines of the service's local file (which the level log shares: its
// lines start with the date, the syslog ones with the priority).
std::vector<std::string> LineasSyslog(const std::string& fichero) {
  std::vector<std::string> v;
  size_t inicio = 0;
  for (size_t fin; (fin = fichero.find('\n', inicio)) != std::string::npos; inicio = fin + 1) {
    if (fichero[inicio] == '<') v.push_back(fichero.substr(inicio, fin - inicio));
  }
  return v;
}

}  // namespace

TEST(SyslogParadaServicio, NothingGoesToSyslogAfterAServiceStop) {
  PuertoSyslogLocal porDefecto;
  prueba::ColectorUdp colector;
  ASSERT_TRUE(colector.Valido());
  struct Caso {
    const char* nombre;
    std::string servidor;  // "syslog.cfg"
  };
  const Caso casos[] = {
      {"a collector named", colector.Direccion()},
      {"no datagrams at all", "0.0.0.0"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    Sitio sitio;
    const std::string programa = sitio.Copia(kServicio);
    uint16_t puertoHost = 0;
    Socket host(prueba::Escucha(&puertoHost));
    const uint16_t puerto = prueba::PuertoLibre();
    sitio.EscribeBin("mvlproxy.cfg", "[127.0.0.1:" + std::to_string(puerto) + "]\nip morvale = 127.0.0.1:" +
                                         std::to_string(puertoHost) + "\n[]\n");
    sitio.EscribeBin("syslog.cfg", caso.servidor + "\n");
    ASSERT_EQ(sitio.Ejecuta(programa, {"install"}).estado, 0);
    Resultado r = sitio.Sc({"start", kServicio});
    ASSERT_EQ(r.estado, 0) << r.salida;
    const pid_t pid = sitio.Estado(kServicio).pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(prueba::EsperaTexto(sitio.EnBin("log.txt"), "LISTEN [127.0.0.1:" + std::to_string(puerto) + "]", kPlazo));

    r = sitio.Sc({"stop", kServicio});
    EXPECT_EQ(r.estado, 0) << r.salida;
    ASSERT_TRUE(sitio.EsperaParado(kServicio, pid));
    // The events after the stop were journalled ...
    EXPECT_NE(sitio.LeeBin("log.txt").find("Fin servicio Morvale/PX"), std::string::npos);
    // ... and the syslog copy ended with the stop message.
    const std::string parada = "MorvalePX[" + std::to_string(pid) + "]: Parada Morvale/PX";
    const std::vector<std::string> copia = LineasSyslog(sitio.LeeBin("mvlproxyserv.log"));
    ASSERT_FALSE(copia.empty());
    EXPECT_TRUE(copia.back().starts_with("<146>") && copia.back().ends_with(parada)) << copia.back();
    for (const std::string& l : copia) EXPECT_EQ(l.find("Fin servicio"), std::string::npos) << l;
    if (caso.servidor != "0.0.0.0") {
      std::string ultimo;
      while (auto d = colector.Recibe(500ms)) ultimo = *d;
      EXPECT_EQ(ultimo, "<146>" + parada + "\n");
    }
    if (porDefecto.Valido()) {
      EXPECT_EQ(porDefecto.De(pid), std::vector<std::string>{});
    }
    EXPECT_EQ(sitio.Ejecuta(programa, {"remove"}).estado, 0);
  }
}
