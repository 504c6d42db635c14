// A process that never names an identity: the client's identity is kept for the
// whole process once set, so this case has a test program of its own.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "syslog/syslog_cliente.h"
#include "tests/support/proceso.h"
#include "tests/support/colector.h"

namespace {

TEST(SinIdentidadTest, ProcessNumberFollowsTheDateAndNoColon) {
  prueba::ColectorUdp colector;
  ASSERT_TRUE(colector.Valido());
  prueba::DirTemporal dir;
  const std::string fichero = dir / "syslog.log";
  SyslogRuta(fichero.c_str());
  SyslogServidor(colector.Direccion().c_str());
  ASSERT_EQ(SyslogAbre(nullptr, kSyslogPid, kSyslogLocal2), 0);
  ASSERT_EQ(SyslogEnvia(kSyslogNotice, "%s", "texto"), 0);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(colector.Recibe(), "<149>[" + pid + "]texto\n");
  std::string f = prueba::LeeTexto(fichero);
  // "\n" from the opening, then "<149>" + date + " [pid]texto\n".
  ASSERT_EQ(f.size(), 1 + 5 + 19 + 1 + pid.size() + 2 + 6);
  EXPECT_EQ(f.substr(0, 6), "\n<149>");
  EXPECT_EQ(f.substr(25), " [" + pid + "]texto\n");
  SyslogCierra();
}

}  // namespace
