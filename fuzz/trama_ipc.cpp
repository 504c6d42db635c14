// Frames of the IPC library as a peer may send them: the input is the byte stream
// of one connection, read frame after frame with ReadSocket until the connection
// ends or a frame is refused; the reader then closes it, as the queue API does.  A
// stream cut inside a frame reads the part that came and ends at the close, never
// waiting for the rest.
#include <unistd.h>

#include <cstdint>

#include "fuzz/comun.h"
#include "libmensa/sock_ipc.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Prepara();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t n) {
  int lector = -1, escritor = -1;
  if (!fuzz::ParConEntrada(datos, n, &lector, &escritor)) return 0;
  unsigned char buf[kIpcMaxFrame];
  for (;;) {
    const int r = ReadSocket(lector, buf, kIpcMaxFrame);
    if (r <= 0) break;
    if (r < MinMsgLn || r > kIpcMaxFrame) __builtin_trap();
    const IpcMsgHeader h = DecodificaCabecera(buf);
    (void)h;
  }
  CloseSocket(lector, false);
  close(escritor);
  return 0;
}
