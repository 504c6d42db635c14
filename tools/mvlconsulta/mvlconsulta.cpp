// mvlconsulta: asks the log server whether the gateway runs, for journal lines or
// for the gateway's configuration.  `mvlconsulta --help` lists the options.
#include <iostream>

#include "tools/mvlconsulta/consulta.h"

int main(int argc, char** argv) { return consulta::Ejecuta(argc, argv, std::cout, std::cerr); }
