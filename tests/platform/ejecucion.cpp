/*
 * Runs a program as a child with a deadline and gathers its standard output and error through one
 * pipe. Once the pipe closes, it polls for the child's exit and kills the child if the deadline
 * passes. It also has a polling wait on a condition, reading a whole file, and making and removing
 * a temporary directory.
 */
#include "tests/platform/ejecucion.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace prueba {

using Reloj = std::chrono::steady_clock;

Resultado Ejecuta(const std::vector<std::string>& argv, std::chrono::milliseconds plazo,
                  const std::vector<std::string>& entorno) {
  Resultado r;
  std::vector<std::string> env;
  // The child gets the test's whole environment, with the extra "K=V" entries added after it.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& e : entorno) env.push_back(e);
  std::vector<char*> a, ev;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
  ev.push_back(nullptr);
  int tubo[2];
  // O_CLOEXEC keeps both pipe ends out of the executed program; the copies that dup2 makes onto
  // descriptors 1 and 2 do not carry the flag. If pipe2 fails, the result keeps estado -1 and
  // empty output.
  if (pipe2(tubo, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(tubo[1], 1);
    dup2(tubo[1], 2);
    execve(a[0], a.data(), ev.data());
    // 127 when execve fails, for example when argv[0] does not exist; no PATH search is made.
    _exit(127);
  }
  // With our write end closed, read sees end of file once the child and any process sharing its
  // output close theirs.
  close(tubo[1]);
  auto limite = Reloj::now() + plazo;
  char buf[4096];
  for (;;) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limite - Reloj::now()).count();
    pollfd pfd{tubo[0], POLLIN, 0};
    // A spent deadline or a poll timeout ends the reading; the output read so far is kept.
    if (ms <= 0 || poll(&pfd, 1, static_cast<int>(ms)) == 0) break;
    ssize_t n = read(tubo[0], buf, sizeof buf);
    if (n <= 0) break;
    r.salida.append(buf, static_cast<size_t>(n));
  }
  close(tubo[0]);
  // Output closed: the program is ending (or hands its end to a detached child).
  int st = 0;
  while (Reloj::now() < limite) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      // A death by signal maps to 128 plus its number, so SIGKILL (9) gives 137.
      r.estado = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The deadline passed: the child is killed and reaped so that no zombie stays, and estado is -1.
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  r.estado = -1;
  return r;
}

bool EsperaQue(const std::function<bool()>& condicion, std::chrono::milliseconds plazo) {
  auto limite = Reloj::now() + plazo;
  for (;;) {
    if (condicion()) return true;
    // One last look after the deadline, so a condition that turns true during the final sleep
    // still counts.
    if (Reloj::now() >= limite) return condicion();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string LeeArchivo(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string DirectorioTemporal() {
  char plantilla[] = "/tmp/mvl_platform_XXXXXX";
  const char* d = mkdtemp(plantilla);
  return d != nullptr ? d : "";
}

void BorraArbol(const std::string& ruta) {
  if (ruta.empty()) return;
  // FTW_DEPTH visits a directory's content before the directory, so remove finds it empty;
  // FTW_PHYS removes links without following them.
  nftw(ruta.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

}  // namespace prueba
