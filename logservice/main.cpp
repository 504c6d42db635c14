// mvlproxylogserv: the service that runs the log server bitasrv.  "install" and
// "remove" manage the service; started by the service manager it runs bitasrv.
#include "logservice/servidorlog.h"

int main(int argc, char** argv) { return ArrancaServicio(argc, argv, kDefinicionServidorLog); }
