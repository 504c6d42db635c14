// The entry point of libmensa.dll.  Loading the library starts nothing: the socket
// layer starts itself at the first CreateMsgQueue.  The per-thread notifications
// are declined, since the library keeps no state per thread that needs them.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE modulo, DWORD motivo, LPVOID) {
  if (motivo == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(modulo);
  return TRUE;
}
