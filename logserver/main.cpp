// bitasrv: the log server.  Takes no arguments; it runs in the working directory of
// the service that starts it, where it finds the journal and the configurations.
#include "logserver/servidor.h"

int main(int, char** argv) { return bitasrv::Ejecuta(argv[0] != nullptr ? argv[0] : "bitasrv"); }
