// mvlproxyserv: the gateway as a service.  "install" [instance] and "remove" manage
// the service; started by the service manager it runs the gateway.
#include <csignal>
#include <cstring>
#include <pthread.h>

#include "gateway/inicio.h"
#include "gateway/service/proxyservicio.h"

int main(int argc, char** argv) {
  const bool orden = argc >= 2 && (strcmp(argv[1], "install") == 0 || strcmp(argv[1], "remove") == 0);
  if (!orden) {
    // SIGTERM is the manager's STOP even once the gateway's signal thread waits for
    // it.  SIGINT is left to that thread, as in the console program: blocked before
    // any thread starts, so that no other thread takes it with its default action.
    DesviaSenalTerminacion(PideParadaServicio);
    sigset_t interrupcion;
    sigemptyset(&interrupcion);
    sigaddset(&interrupcion, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupcion, nullptr);
  }
  return ArrancaServicio(argc, argv, kDefinicionServicioProxy);
}
