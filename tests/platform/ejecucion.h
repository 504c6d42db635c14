// Helpers of the platform tests: running a program as a process with a deadline, and
// waiting on a condition with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace prueba {

struct Resultado {
  int estado = -1;      // exit status, or -1 when it did not end in time (it is killed)
  std::string salida;   // standard output and error, together
};

// Runs `argv` (argv[0] a path) with the test's environment plus `entorno` ("K=V"),
// and waits for it at most `plazo`.
Resultado Ejecuta(const std::vector<std::string>& argv, std::chrono::milliseconds plazo,
                  const std::vector<std::string>& entorno = {});

// Looks at `condicion` until it holds or `plazo` runs out; its last answer.
bool EsperaQue(const std::function<bool()>& condicion, std::chrono::milliseconds plazo);

std::string LeeArchivo(const std::string& ruta);

// A new empty directory under /tmp, removed with its content by BorraArbol.
std::string DirectorioTemporal();
void BorraArbol(const std::string& ruta);

}  // namespace prueba
