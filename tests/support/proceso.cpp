/*
 * Runs programs as child processes on POSIX systems. It builds the argument and environment arrays
 * before fork, sends the child's standard streams to files in its folder, and then calls execve. A
 * second constructor runs a function in a forked child without exec. Vivo reaps the child without
 * blocking and keeps its status in estado_. Senal and Espera both go through Vivo, and the
 * destructor kills only a child that was never reaped. Descriptor and thread counts come from the
 * child's entries under /proc.
 */
#include "tests/support/proceso.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX does not declare this variable in any header, so it is declared here.
extern char** environ;

namespace prueba {

std::string Programa(const std::string& nombre) { return std::string(MVL_TEST_BIN_DIR) + "/" + nombre; }

std::string Herramienta(std::initializer_list<const char*> rutas) {
  for (const char* r : rutas) {
    // Candidates are tried in order, and the first executable one wins; an empty list gives "".
    if (access(r, X_OK) == 0) return r;
  }
  return "";
}

bool EnCi() {
  const char* ci = getenv("MVL_CI");
  // An empty value or "0" counts as not under CI.
  return ci != nullptr && ci[0] != '\0' && std::string(ci) != "0";
}

namespace {

// The pointers point into `textos`, which must stay unchanged while they are used; the closing
// nullptr is what execve needs.
std::vector<char*> Punteros(std::vector<std::string>& textos) {
  std::vector<char*> p;
  for (auto& t : textos) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void Hijo(const char* programa, char* const* argv, char* const* envp, const char* dir, int fdIn,
                       int fdOut, int fdErr, const Proceso::Opciones& op) {
  // Distinct exit codes tell the failures apart: 126 for chdir, 125 for setrlimit, 127 for execve.
  if (chdir(dir) != 0) _exit(126);
  // dup2 clears close-on-exec on descriptors 0 to 2, so they survive the exec, while the O_CLOEXEC
  // originals close.
  dup2(fdIn, 0);
  dup2(fdOut, 1);
  dup2(fdErr, 2);
  // A fresh signal state: the test runner may block or ignore signals.
  struct sigaction defecto {};
  defecto.sa_handler = SIG_DFL;
  // Calls for signals that cannot be changed, such as SIGKILL, fail and are ignored.
  for (int s = 1; s < NSIG; ++s) sigaction(s, &defecto, nullptr);
  if (op.sinSigxfsz) {
    struct sigaction ignorada {};
    ignorada.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignorada, nullptr);
  }
  sigset_t vacio;
  sigemptyset(&vacio);
  sigprocmask(SIG_SETMASK, &vacio, nullptr);
  if (op.limiteDescriptores > 0) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(op.limiteDescriptores);
    // When only the soft limit changes, the hard limit kept from getrlimit stays, so the child can
    // raise its soft limit again.
    if (!op.soloLimiteBlando) lim.rlim_max = lim.rlim_cur;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(125);
  }
  execve(programa, argv, envp);
  _exit(127);
}

}  // namespace

Proceso::Proceso(const std::string& programa, const std::vector<std::string>& args, const Opciones& op) {
  const std::string dir = op.dir.empty() ? std::filesystem::current_path().string() : op.dir;
  out_ = dir + "/" + op.etiqueta + ".out";
  err_ = op.erroresEnSalida ? out_ : dir + "/" + op.etiqueta + ".err";

  // Everything the child needs is built before fork.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    // A map means a name that appears twice ends up with its last value.
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // Removal comes first, so a name in both `quitar` and `entorno` keeps the value from `entorno`.
  for (const auto& q : op.quitar) env.erase(q);
  for (const auto& [k, v] : op.entorno) env[k] = v;
  std::vector<std::string> envTexto;
  for (const auto& [k, v] : env) envTexto.push_back(k + "=" + v);
  std::vector<std::string> argTexto{op.nombre.empty() ? programa : op.nombre};
  argTexto.insert(argTexto.end(), args.begin(), args.end());
  std::vector<char*> envp = Punteros(envTexto);
  std::vector<char*> argv = Punteros(argTexto);

  const int fdOut = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int fdErr = op.erroresEnSalida ? fdOut : open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int fdIn = open(op.entrada.empty() ? "/dev/null" : op.entrada.c_str(), O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  // Hijo never returns, so only the parent runs the lines below.
  if (pid_ == 0) Hijo(programa.c_str(), argv.data(), envp.data(), dir.c_str(), fdIn, fdOut, fdErr, op);
  // The parent closes its copies even when fork failed, and only then throws.
  close(fdOut);
  if (fdErr != fdOut) close(fdErr);
  close(fdIn);
  if (pid_ < 0) throw std::runtime_error("fork");
}

Proceso::Proceso(const std::function<int()>& cuerpo) {
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int estado = cuerpo();
    fflush(nullptr);
    // exit ends the child here, so it never returns into the test code that built this object.
    exit(estado);
  }
  if (pid_ < 0) throw std::runtime_error("fork");
}

Proceso::~Proceso() {
  // A set estado_ means the child was already reaped; otherwise it is killed and waited for, so no
  // zombie is left.
  if (pid_ > 0 && !estado_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

bool Proceso::Vivo() {
  if (estado_) return false;
  int st;
  // 0 (still running) and -1 (error) both count as alive; once the status is stored, later calls
  // return at once.
  if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
  if (WIFSIGNALED(st)) senal_ = WTERMSIG(st);
  // For example, a child ended by SIGTERM (15) gives senal_ 15 and estado_ 143.
  estado_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

// Checking Vivo first keeps a signal from going to a reaped pid that may have been reused.
bool Proceso::Senal(int sig) { return Vivo() && kill(pid_, sig) == 0; }

std::optional<int> Proceso::Espera(Plazo plazo) {
  EsperaHasta([this] { return !Vivo(); }, plazo);
  // This is nullopt when the deadline passed before the child ended.
  return estado_;
}

std::string Proceso::Salida() const { return LeeFichero(out_); }
std::string Proceso::Errores() const { return LeeFichero(err_); }

namespace {
int CuentaEntradas(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  // This is -1 when the folder cannot be opened, for example when the process is gone; names
  // starting with '.' are skipped.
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

bool Vivo(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = LeeFichero("/proc/" + std::to_string(pid) + "/stat");
  // The command name inside parentheses may itself contain ')', so the last one is searched for.
  // In "1234 (mvl) S ...", p is 9 and stat[11] is 'S', so the process counts as running.
  const std::size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z' && stat[p + 2] != 'X';
}

}  // namespace prueba
