#include "bench/medidas.h"

#include "platform/archivos.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace banco {

namespace {

std::string Ruta(pid_t pid, const char* que) { return "/proc/" + std::to_string(pid) + "/" + que; }

int CuentaEntradas(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// "Name:   value kB" lines of status and smaps_rollup.
long Campo(const std::string& fichero, const std::string& nombre) {
  std::string texto;
  if (plataforma::LeeArchivo(fichero, texto) != 0) return -1;
  std::istringstream f(texto);
  std::string linea;
  while (std::getline(f, linea))
    if (linea.compare(0, nombre.size(), nombre) == 0 && linea.size() > nombre.size() && linea[nombre.size()] == ':')
      return std::strtol(linea.c_str() + nombre.size() + 1, nullptr, 10);
  return -1;
}

// Parent and CPU ticks (own and reaped children's) from /proc/<pid>/stat (the command may hold blanks and
// parentheses: the fields start after the last ')').
bool LeeStat(pid_t pid, pid_t* padre, unsigned long long* ticks) {
  // Read with plain system calls: a process that ends between the open and the read
  // makes the read fail (ESRCH), which a C++ stream would turn into an exception.
  std::string todo;
  if (plataforma::LeeArchivo(Ruta(pid, "stat"), todo) != 0) return false;
  const auto cierre = todo.rfind(')');
  if (cierre == std::string::npos) return false;
  std::istringstream campos(todo.substr(cierre + 2));
  std::string estado;
  long long ppid = 0;
  campos >> estado >> ppid;
  std::string ignora;
  for (int i = 0; i < 9; ++i) campos >> ignora;  // pgrp .. cmajflt
  // Its own time and that of the children it has reaped (socat's per-call forks).
  unsigned long long utime = 0, stime = 0, cutime = 0, cstime = 0;
  campos >> utime >> stime >> cutime >> cstime;
  *padre = static_cast<pid_t>(ppid);
  *ticks = utime + stime + cutime + cstime;
  return true;
}

std::map<pid_t, pid_t> Padres() {
  std::map<pid_t, pid_t> padres;
  DIR* d = opendir("/proc");
  if (d == nullptr) return padres;
  while (dirent* e = readdir(d)) {
    char* fin = nullptr;
    const long pid = std::strtol(e->d_name, &fin, 10);
    if (pid <= 0 || *fin != '\0') continue;
    pid_t padre;
    unsigned long long t;
    if (LeeStat(static_cast<pid_t>(pid), &padre, &t)) padres[static_cast<pid_t>(pid)] = padre;
  }
  closedir(d);
  return padres;
}

}  // namespace

std::vector<pid_t> Descendientes(pid_t raiz) {
  const auto padres = Padres();
  std::vector<pid_t> todos;
  std::vector<pid_t> frente{raiz};
  while (!frente.empty()) {
    const pid_t p = frente.back();
    frente.pop_back();
    for (const auto& [hijo, padre] : padres)
      if (padre == p) {
        todos.push_back(hijo);
        frente.push_back(hijo);
      }
  }
  return todos;
}

int DescriptoresPropios() { return CuentaEntradas("/proc/self/fd") - 1; }  // less the one reading it

long LimiteDescriptores(pid_t pid) {
  std::string texto;
  if (plataforma::LeeArchivo(Ruta(pid, "limits"), texto) != 0) return -1;
  // "Max open files            20000                20000                files"
  const std::string nombre = "Max open files";
  const auto p = texto.find(nombre);
  if (p == std::string::npos) return -1;
  std::istringstream campos(texto.substr(p + nombre.size()));
  std::string blando;
  campos >> blando;
  if (blando == "unlimited") return LONG_MAX;
  return std::strtol(blando.c_str(), nullptr, 10);
}

MedidaProceso MideArbol(pid_t raiz) {
  MedidaProceso m;
  if (raiz <= 0) return m;
  std::vector<pid_t> pids{raiz};
  for (pid_t p : Descendientes(raiz)) pids.push_back(p);
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (pid_t p : pids) {
    pid_t padre;
    unsigned long long ticks;
    if (!LeeStat(p, &padre, &ticks)) continue;
    const long rss = Campo(Ruta(p, "status"), "VmRSS");
    const long pss = Campo(Ruta(p, "smaps_rollup"), "Pss");
    m.rssKiB += rss > 0 ? rss : 0;
    m.pssKiB += pss > 0 ? pss : (rss > 0 ? rss : 0);
    m.hilos += CuentaEntradas(Ruta(p, "task"));
    m.descriptores += CuentaEntradas(Ruta(p, "fd"));
    m.cpuSeg += static_cast<double>(ticks) / hz;
    ++m.procesos;
    if (p == raiz) m.valida = true;
  }
  return m;
}

}  // namespace banco
