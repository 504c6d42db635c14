// banco_diario: the journal's cost per line, as the gateway pays it.  Writes
// `--lineas` lines from each of `--hilos` threads (all starting together) into
// "log.txt" of the working directory, with keys and texts of a call's size, and
// reports the wall time per line and how many lines each write carried.  Run it under `strace -c -f` to count the system
// calls per line.  It reports figures and fails only when a line was refused.
//
//   banco_diario [--lineas N] [--hilos T] [--rotacion BYTES]
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/strutils/strutils.h"
#include "journal/notum.h"

namespace {

struct Opciones {
  long lineas = 10000;  // per thread
  int hilos = 1;
  long rotacion = 0;
};

bool LeeOpciones(int argc, char** argv, Opciones& op) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* valor = argv[i + 1];
    if (std::strcmp(argv[i], "--lineas") == 0) {
      op.lineas = std::strtol(valor, nullptr, 10);
    } else if (std::strcmp(argv[i], "--hilos") == 0) {
      op.hilos = static_cast<int>(std::strtol(valor, nullptr, 10));
    } else if (std::strcmp(argv[i], "--rotacion") == 0) {
      op.rotacion = std::strtol(valor, nullptr, 10);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && op.lineas > 0 && op.hilos > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Opciones op;
  if (!LeeOpciones(argc, argv, op)) {
    std::fprintf(stderr, "uso: %s [--lineas N] [--hilos T] [--rotacion BYTES]\n", argv[0]);
    return 2;
  }
  LogTamanoRotacion(op.rotacion);
  ClaveLog clave{};
  CopiaAcotada(clave.origen, "A12345678", sizeof clave.origen);
  CopiaAcotada(clave.destino, "B87654321", sizeof clave.destino);
  CopiaAcotada(clave.aplicacion, "APLI01", sizeof clave.aplicacion);

  std::barrier salida(op.hilos + 1);
  std::vector<long> rechazadas(static_cast<size_t>(op.hilos), 0);
  std::vector<std::thread> hilos;
  for (int h = 0; h < op.hilos; ++h) {
    hilos.emplace_back([&, h] {
      // A call's event of usual length ("Conexion entrante ..." is about 70 bytes).
      const std::string texto = "Conexion entrante " + std::to_string(h) + " [127.0.0.1:7777] --> [127.0.0.1:7001] OK";
      salida.arrive_and_wait();
      for (long i = 0; i < op.lineas; ++i) rechazadas[static_cast<size_t>(h)] += LogInsertaEntrada(&clave, texto.c_str()) != 0;
    });
  }
  salida.arrive_and_wait();
  const auto inicio = std::chrono::steady_clock::now();
  for (auto& h : hilos) h.join();
  const double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();

  long total = op.lineas * op.hilos;
  long fallos = 0;
  for (long r : rechazadas) fallos += r;
  const NotumCifras cifras = LogCifras();
  std::printf("%ld lines, %d threads: %.3f s, %.2f us a line, %.0f lines/s, %ld refused; "
              "%ld writes to log.txt, %.2f lines a write\n",
              total, op.hilos, segundos, segundos * 1e6 / static_cast<double>(total), static_cast<double>(total) / segundos,
              fallos, cifras.escrituras,
              cifras.escrituras > 0 ? static_cast<double>(cifras.lineas) / static_cast<double>(cifras.escrituras) : 0.0);
  return fallos == 0 ? 0 : 1;
}
