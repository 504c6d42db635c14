#include <gtest/gtest.h>

#include <chrono>
#include <string>
#ifndef _WIN32
#include <ifaddrs.h>
#endif

#include "common/sockets/red.h"
#include "syslog/syslog_interno.h"

namespace {

using namespace syslog_interno;

in_addr_t Ip(const char* texto) { return inet_addr(texto); }

TEST(SyslogRed, CollectorTextTable) {
  struct Caso {
    const char* texto;
    bool valido;
    const char* host;
    int puerto;  // host order; 0 none
  };
  const Caso casos[] = {
      {"127.0.0.1", true, "127.0.0.1", 0},
      {"collector.example", true, "collector.example", 0},
      {"127.0.0.1:5514", true, "127.0.0.1", 5514},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      // The line end of a one-line file and blanks around it are not part of the name.
      {"  collector.example:514\r\n", true, "collector.example", 514},
      {"0.0.0.0\n", true, "0.0.0.0", 0},
      // A port part must be a port.
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:51x", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1: 514", false, "", 0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto);
    Colector col;
    ASSERT_EQ(SeparaColector(c.texto, col), c.valido);
    if (!c.valido) continue;
    EXPECT_EQ(col.host, c.host);
    EXPECT_EQ(ntohs(col.puerto), c.puerto);
  }
}

TEST(SyslogRed, NoUdpOnlyForTheZeroAddress) {
  struct Caso {
    const char* texto;
    bool sinUdp;
  };
  const Caso casos[] = {
      {"0.0.0.0", true},      {"0.0.0.0\r\n", true}, {"0.0.0.0:514", true},
      {"0.0.0.01", false},    {"10.0.0.0", false},   {"", false},
      {"0.0.0.0:0", false},  // not a collector text at all: it fails to resolve instead
  };
  for (const Caso& c : casos) EXPECT_EQ(SinUdp(c.texto), c.sinUdp) << c.texto;
}

TEST(SyslogRed, ClassMaskTable) {
  struct Caso {
    const char* local;
    const char* mascara;
  };
  const Caso casos[] = {
      {"0.0.0.0", "255.0.0.0"},       {"10.1.2.3", "255.0.0.0"},       {"127.0.0.1", "255.0.0.0"},
      {"128.0.0.1", "255.255.0.0"},   {"191.255.0.1", "255.255.0.0"},  {"192.168.1.1", "255.255.255.0"},
      {"223.1.1.1", "255.255.255.0"}, {"224.0.0.1", "255.255.255.255"}, {"250.1.1.1", "255.255.255.255"},
  };
  for (const Caso& c : casos) EXPECT_EQ(MascaraClase(Ip(c.local)), Ip(c.mascara)) << c.local;
}

TEST(SyslogRed, LocalNetworkAndBroadcastTable) {
  struct Caso {
    const char* ip;
    const char* local;
    const char* mascara;
    bool enRed;
    bool difusion;
  };
  const Caso casos[] = {
      {"192.168.1.7", "192.168.1.20", "255.255.255.0", true, false},
      {"192.168.2.7", "192.168.1.20", "255.255.255.0", false, false},
      {"192.168.1.255", "192.168.1.20", "255.255.255.0", true, true},
      {"10.255.255.255", "192.168.1.20", "255.255.255.0", false, true},
      {"255.255.255.255", "192.168.1.20", "255.255.255.0", false, true},
      {"10.1.255.255", "10.1.2.3", "255.255.0.0", true, true},
      {"10.1.254.255", "10.1.2.3", "255.255.0.0", true, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(EnRedLocal(Ip(c.ip), Ip(c.local), Ip(c.mascara)), c.enRed);
    EXPECT_EQ(EsDifusion(Ip(c.ip), Ip(c.mascara)), c.difusion);
  }
}

TEST(SyslogRed, InterfaceMask) {
  in_addr_t m = 0;
  ASSERT_TRUE(SyslogMascaraRed(Ip("127.0.0.1"), m));  // the loopback interface, 127.0.0.1/8
  EXPECT_EQ(m, Ip("255.0.0.0"));
  // TEST-NET-3: documentation addresses are held by no interface.
  EXPECT_FALSE(SyslogMascaraRed(Ip("203.0.113.77"), m));
}

TEST(SyslogRed, OwnAddressesNeedNoProbe) {
  EXPECT_TRUE(DireccionPropia(Ip("127.0.0.1")));
  EXPECT_TRUE(DireccionPropia(Ip("127.9.8.7")));
  EXPECT_FALSE(DireccionPropia(Ip("203.0.113.77")));
#ifndef _WIN32
  ifaddrs* lista = nullptr;
  ASSERT_EQ(getifaddrs(&lista), 0);
  for (ifaddrs* i = lista; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    in_addr_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    EXPECT_TRUE(DireccionPropia(a)) << i->ifa_name;
    EXPECT_TRUE(SyslogArp(a)) << i->ifa_name;
  }
  freeifaddrs(lista);
#endif
}

// Without iphlpapi.dll (or without its function), the mask comes from the address's
// class and the collector counts as reachable.  On Linux the library is never
// loaded, so only the answers without a library name are looked at.  A real ARP
// probe cannot be shown under Wine, whose SendARP is a stub that answers no hardware
// address for any host: the fall-backs are what is shown there.
TEST(SyslogRed, MissingIpHelperFallsBack) {
  constexpr const char* kFalta = "no-existe-iphlpapi.dll";
  in_addr_t m = 0;
#ifdef _WIN32
  EXPECT_FALSE(SyslogMascaraRed(Ip("127.0.0.1"), m, kFalta));
  EXPECT_TRUE(SyslogArp(Ip("192.0.2.1"), kFalta));
  EXPECT_TRUE(SyslogArp(Ip("192.0.2.1"), "kernel32.dll")) << "a library without SendARP";
#else
  (void)kFalta;
#endif
  EXPECT_EQ(MascaraClase(Ip("10.1.2.3")), Ip("255.0.0.0"));
  EXPECT_EQ(MascaraClase(Ip("172.16.1.1")), Ip("255.255.0.0"));
  EXPECT_EQ(MascaraClase(Ip("192.168.1.1")), Ip("255.255.255.0"));
  EXPECT_EQ(MascaraClase(Ip("224.0.0.1")), Ip("255.255.255.255"));
  (void)m;
}

TEST(SyslogRed, NeighbourTableTable) {
#ifdef _WIN32
  GTEST_SKIP() << "the kernel's neighbour table (/proc/net/arp) is Linux's own; Windows asks SendARP";
#else
  const char* tabla =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.0.2.1        0x1         0x2         02:fc:00:00:00:05     *        eth0\n"
      "192.0.2.9        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.0.2.10       0x1         0x6         02:fc:00:00:00:0a     *        eth0\n"
      "192.0.2.11       0x1         0x2         00:00:00:00:00:00     *        eth0\n"
      "garbage\n";
  struct Caso {
    const char* ip;
    bool resuelta;
  };
  const Caso casos[] = {
      {"192.0.2.1", true},    // complete
      {"192.0.2.9", false},   // being resolved or given up
      {"192.0.2.10", true},   // complete and permanent
      {"192.0.2.11", false},  // no hardware address
      {"192.0.2.99", false},  // not in the table
  };
  for (const Caso& c : casos) EXPECT_EQ(ArpResuelta(tabla, Ip(c.ip)), c.resuelta) << c.ip;
  // The heading alone is never an entry.
  EXPECT_FALSE(ArpResuelta("IP address HW type Flags HW address Mask Device\n", Ip("192.0.2.1")));
#endif
}

TEST(SyslogRed, LocalFilePathTable) {
  struct Caso {
    const char* programa;
    const char* fichero;
  };
  const Caso casos[] = {
      {"/opt/morvale/mvlproxy", "/opt/morvale/mvlproxy.log"},
      {"/opt/morvale/mvlproxyserv.exe", "/opt/morvale/mvlproxyserv.log"},
      {"/opt/morvale/prog.bin2", "/opt/morvale/prog.log"},
      // A dot of a folder is not the program's extension.
      {"/opt/morvale.d/mvlproxy", "/opt/morvale.d/mvlproxy.log"},
      {"mvlproxy", "mvlproxy.log"},
      // An extension too short to be replaced, or no program name at all.
      {"/opt/morvale/prog.v2", "$unknown.log"},
      {"/opt/morvale/prog.", "$unknown.log"},
      {"", "$unknown.log"},
#ifdef _WIN32
      // Windows paths: a backslash separates folders too.
      {"C:\\Morvale\\mvlproxyserv.exe", "C:\\Morvale\\mvlproxyserv.log"},
      {"C:\\Morvale.d\\mvlproxy", "C:\\Morvale.d\\mvlproxy.log"},
#endif
  };
  for (const Caso& c : casos) EXPECT_EQ(RutaFicheroLocal(c.programa), c.fichero) << c.programa;
}

TEST(SyslogRed, ErrorTextTable) {
  char buf[kMaxTextoError + 1];
  EXPECT_STREQ(SyslogTextoError(ENOENT, buf, sizeof buf), "No such file or directory");
  EXPECT_STREQ(SyslogTextoError(-5, buf, sizeof buf), "Unknown error 0xFFFFFFFB");
  EXPECT_STREQ(SyslogTextoError(100000, buf, sizeof buf), "Unknown error 0x000186A0");
}

}  // namespace
