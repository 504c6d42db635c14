// What libmensa.so offers the product's processes: its 25 exports and nothing
// else, reachable from C.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

extern "C" int mvlipc_desde_c(char* info, size_t n, const char** keepAlive, const char** servicio);

namespace {

TEST(Exports, TheLibraryExportsExactlyTheTwentyFiveFunctions) {
  const std::string cmd = std::string("nm -D --defined-only ") + MVL_LIB_DIR + "/libmensa.so";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> nombres;
  std::set<std::string> noFunciones;
  char linea[512];
  while (fgets(linea, sizeof linea, p) != nullptr) {
    std::istringstream ss(linea);
    std::string dir, tipo, nombre;
    if (!(ss >> dir >> tipo >> nombre)) continue;
    nombres.insert(nombre);
    if (tipo != "T") noFunciones.insert(nombre);
  }
  ASSERT_EQ(pclose(p), 0) << cmd;
  const std::set<std::string> esperados = {
      "IPC_Init",        "IPC_SetLog",       "IPC_MT_Init",       "IPC_MT_End",         "UsarSeccionCritica",
      "EliminarSeccionCritica", "GetInstance", "GetLibMensaInfo", "CreateMsgQueue",   "RemoveMsgQueue",
      "PollMsgQueue",    "ReceiveMsgQueue",  "ReceiveMsgQueueID", "SendMsgQueue",       "SendMsgQueueID",
      "CloseMsgQueue",   "CloseMsgQueueID",  "GetQueueIDFromClient", "MsgQueueIDReady", "GetMsgQueue",
      "GetMsgQueueID",   "IPC_Dump",         "NombreServicio",    "SignalGetName",      "GetDomainServer",
  };
  ASSERT_EQ(esperados.size(), 25u);
  EXPECT_EQ(nombres, esperados);
  EXPECT_TRUE(noFunciones.empty());
}

TEST(Exports, TheHeaderServesACProgram) {
  char info[64];
  const char* keepAlive = nullptr;
  const char* servicio = nullptr;
  EXPECT_EQ(mvlipc_desde_c(info, sizeof info, &keepAlive, &servicio), 11);
  EXPECT_STREQ(info, "Librera de IPCs (WinSock 2) Build:F0618.");
  EXPECT_STREQ(keepAlive, "KeepAlive");
  EXPECT_STREQ(servicio, "MORVALE/P");
}

}  // namespace
