#include "tests/support/proceso.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace prueba {

DirTemporal::DirTemporal() {
  char plantilla[] = "/tmp/mvlpruebaXXXXXX";
  if (mkdtemp(plantilla) == nullptr) throw std::runtime_error("mkdtemp");
  ruta_ = plantilla;
}

DirTemporal::~DirTemporal() {
  std::error_code ec;
  std::filesystem::remove_all(ruta_, ec);
}

void DirTemporal::Escribe(const std::string& nombre, const std::string& contenido) const {
  EscribeFichero(*this / nombre, contenido);
}

std::string DirTemporal::Lee(const std::string& nombre) const { return LeeFichero(*this / nombre); }

std::string LeeFichero(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void EscribeFichero(const std::string& ruta, const std::string& contenido) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << contenido;
}

bool EsperaHasta(const std::function<bool()>& cond, Plazo plazo) {
  auto fin = std::chrono::steady_clock::now() + plazo;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= fin) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool EsperaTexto(const std::string& ruta, const std::string& texto, Plazo plazo) {
  return EsperaHasta([&] { return LeeFichero(ruta).find(texto) != std::string::npos; }, plazo);
}

int Cuenta(const std::string& s, const std::string& texto) {
  int n = 0;
  for (size_t p = s.find(texto); p != std::string::npos; p = s.find(texto, p + texto.size())) ++n;
  return n;
}

std::string Programa(const std::string& nombre) { return std::string(MVL_TEST_BIN_DIR) + "/" + nombre; }

Proceso::Proceso(const std::string& programa, const std::vector<std::string>& args, const Opciones& op) {
  std::string dir = op.dir.empty() ? std::filesystem::current_path().string() : op.dir;
  out_ = dir + "/" + op.etiqueta + ".out";
  err_ = dir + "/" + op.etiqueta + ".err";

  // Everything the child needs is built before fork: only async-signal-safe calls after.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& q : op.quitar) env.erase(q);
  for (const auto& [k, v] : op.entorno) env[k] = v;
  std::vector<std::string> envTexto;
  for (const auto& [k, v] : env) envTexto.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envTexto) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argTexto{programa};
  argTexto.insert(argTexto.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argTexto) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fdOut = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int fdErr = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int fdIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (op.stdinNulo) dup2(fdIn, 0);
    dup2(fdOut, 1);
    dup2(fdErr, 2);
    // A fresh signal state: the test runner may block or ignore signals.
    sigset_t vacio;
    sigemptyset(&vacio);
    sigprocmask(SIG_SETMASK, &vacio, nullptr);
    execve(programa.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fdOut);
  close(fdErr);
  close(fdIn);
  if (pid_ < 0) throw std::runtime_error("fork");
}

Proceso::~Proceso() {
  if (pid_ > 0 && !estado_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

bool Proceso::Vivo() {
  if (estado_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    estado_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

void Proceso::Senal(int sig) {
  if (Vivo()) kill(pid_, sig);
}

std::optional<int> Proceso::Espera(Plazo plazo) {
  EsperaHasta([this] { return !Vivo(); }, plazo);
  return estado_;
}

std::string Proceso::Salida() const { return LeeFichero(out_); }
std::string Proceso::Errores() const { return LeeFichero(err_); }

namespace {
int CuentaEntradas(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}
}  // namespace

int Proceso::Descriptores() const { return CuentaEntradas("/proc/" + std::to_string(pid_) + "/fd"); }
int Proceso::Hilos() const { return CuentaEntradas("/proc/" + std::to_string(pid_) + "/task"); }

}  // namespace prueba
