// What a relay process costs, read from /proc: memory, threads, descriptors and CPU
// time of the process and every process under it (socat forks one per call, nginx
// runs workers under a master).
#pragma once

#include <sys/types.h>

#include <vector>

namespace banco {

struct MedidaProceso {
  long rssKiB = 0;       // resident, counting shared pages once per process
  long pssKiB = 0;       // proportional share: shared pages split between the sharers
  int hilos = 0;
  int descriptores = 0;
  int procesos = 0;
  double cpuSeg = 0;     // user + system time so far
  bool valida = false;   // false when the process is gone
};

// The process and its descendants.
MedidaProceso MideArbol(pid_t raiz);

// The descendants of `raiz` (children, their children, ...), not `raiz` itself.
std::vector<pid_t> Descendientes(pid_t raiz);

// Descriptors this process holds open right now.
int DescriptoresPropios();

// The soft limit of open descriptors of a process (from /proc/<pid>/limits); -1 when
// it cannot be read, LONG_MAX when unlimited.
long LimiteDescriptores(pid_t pid);

}  // namespace banco
