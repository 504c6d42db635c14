/* The public header as a C program sees it: it must compile as C and link. */
#include "libmensa/mvlipc.h"

#include <string.h>

int mvlipc_desde_c(char* info, size_t n, const char** keepAlive, const char** servicio) {
  IpcLogCfg apagado = {0, NULL};
  IpcClientId id = {'N', 0};
  if (n < 41) return -1;
  GetLibMensaInfo(info);
  *keepAlive = SignalGetName(IPC_MSG_KEEPALIVE);
  *servicio = NombreServicio(id.type);
  return IPC_SetLog(&apagado) + (GetMsgQueueID(&id) == -2 ? 10 : 0);
}
