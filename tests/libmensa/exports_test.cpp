// What libmensa (libmensa.so, libmensa.dll) offers the product's processes: its 25 exports and nothing
// else, reachable from C.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#ifdef _WIN32
#include <windows.h>
#endif

// Declared with C linkage, so it links against a definition compiled as C, which is how the header
// is checked to serve a C program; the test expects it to fill the banner and the two name
// pointers and return 11.
extern "C" int mvlipc_desde_c(char* info, size_t n, const char** keepAlive, const char** servicio);

namespace {

// Both platform checks compare against this exact set, so any extra, missing or misspelt export
// fails the equality, whatever order the tools list them in.
const std::set<std::string> kEsperados = {
    "IPC_Init",        "IPC_SetLog",       "IPC_MT_Init",       "IPC_MT_End",         "UsarSeccionCritica",
    "EliminarSeccionCritica", "GetInstance", "GetLibMensaInfo", "CreateMsgQueue",   "RemoveMsgQueue",
    "PollMsgQueue",    "ReceiveMsgQueue",  "ReceiveMsgQueueID", "SendMsgQueue",       "SendMsgQueueID",
    "CloseMsgQueue",   "CloseMsgQueueID",  "GetQueueIDFromClient", "MsgQueueIDReady", "GetMsgQueue",
    "GetMsgQueueID",   "IPC_Dump",         "NombreServicio",    "SignalGetName",      "GetDomainServer",
};

#ifdef _WIN32
// libmensa.dll's export directory, read from the loaded image: every name, and the
// ones that are not code of the library itself (forwarded elsewhere).
TEST(Exports, TheLibraryExportsExactlyTheTwentyFiveFunctions) {
  const std::string ruta = std::string(MVL_BIN_DIR) + "/libmensa.dll";
  HMODULE m = LoadLibraryA(ruta.c_str());
  ASSERT_NE(m, nullptr) << ruta << ": error " << GetLastError();
  const auto* base = reinterpret_cast<const unsigned char*>(m);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  // The export entry of the data directory gives the table's address relative to the image and its
  // size; an address of 0 means the image exports nothing.
  const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);
  const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto* nombresRva = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  const auto* ordinales = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
  const auto* funciones = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
  std::set<std::string> nombres, reenviados;
  for (DWORD i = 0; i < exp->NumberOfNames; ++i) {
    const std::string nombre = reinterpret_cast<const char*>(base + nombresRva[i]);
    nombres.insert(nombre);
    // The name-ordinal table maps the i-th name to a slot of the function table; a slot whose
    // address falls inside the export directory's own range holds a forwarder string rather than
    // code.
    const DWORD rva = funciones[ordinales[i]];
    if (rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size) reenviados.insert(nombre);
  }
  // NumberOfFunctions counts every ordinal slot, named or not, so 25 slots with the 25 expected
  // names leaves no room for an ordinal-only export.
  EXPECT_EQ(exp->NumberOfFunctions, 25u) << "no export by ordinal alone";
  EXPECT_EQ(nombres, kEsperados);
  EXPECT_TRUE(reenviados.empty());
  FreeLibrary(m);
}
#else
TEST(Exports, TheLibraryExportsExactlyTheTwentyFiveFunctions) {
  // nm -D reads the dynamic symbol table, and --defined-only drops the imports, so each line is
  // "address type name" for something the library itself provides.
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
    // "T" is a global symbol in the text section; any exported data or other symbol type lands in
    // noFunciones.
    if (tipo != "T") noFunciones.insert(nombre);
  }
  // pclose gives the command's exit status, so a missing tool or library fails here instead of
  // passing as an empty comparison.
  ASSERT_EQ(pclose(p), 0) << cmd;
  ASSERT_EQ(kEsperados.size(), 25u);
  EXPECT_EQ(nombres, kEsperados);
  EXPECT_TRUE(noFunciones.empty());
}

#endif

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
