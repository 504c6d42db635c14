// Files of the service database: record formats and whole-file writes.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/tiempos/tiempos.h"
#include "platform/scm_interno.h"

namespace scm::interno {

namespace {

std::string Escapa(const std::string& v) {
  std::string r;
  r.reserve(v.size());
  for (char c : v) {
    if (c == '\\') r += "\\\\";
    else if (c == '\n') r += "\\n";
    else if (c == '\r') r += "\\r";
    else r += c;
  }
  return r;
}

std::string Desescapa(const std::string& v) {
  std::string r;
  r.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      r += v[i];
      continue;
    }
    char c = v[++i];
    r += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return r;
}

int EscribeTodo(int fd, const std::string& texto) {
  size_t hecho = 0;
  while (hecho < texto.size()) {
    ssize_t n = write(fd, texto.data() + hecho, texto.size() - hecho);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    hecho += static_cast<size_t>(n);
  }
  return 0;
}

// A temporary name no other writer uses: pid and a counter of this process.
std::string RutaTemporal(const std::string& ruta) {
  static std::atomic<unsigned> contador{0};
  return ruta + ".tmp." + std::to_string(getpid()) + "." + std::to_string(contador++);
}

// Writes the text into a new temporary file beside `ruta`; 0 or an errno value.
int EscribeTemporal(const std::string& tmp, const std::string& contenido) {
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int err = EscribeTodo(fd, contenido);
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) unlink(tmp.c_str());
  return err;
}

}  // namespace

std::chrono::milliseconds Plazo(std::chrono::milliseconds base) {
  return std::max(mvl::tiempos::Escalado(base), mvl::tiempos::kSueloEsperaServicio);
}

std::string Ruta(const std::string& dirServicio, const char* archivo) {
  return dirServicio + "/" + archivo;
}

std::string FormateaCampos(const Campos& campos) {
  std::string r;
  for (const auto& [clave, valor] : campos) r += clave + "=" + Escapa(valor) + "\n";
  return r;
}

Campos LeeCampos(const std::string& texto) {
  Campos campos;
  size_t pos = 0;
  while (pos < texto.size()) {
    size_t fin = texto.find('\n', pos);
    if (fin == std::string::npos) fin = texto.size();
    std::string linea = texto.substr(pos, fin - pos);
    size_t igual = linea.find('=');
    if (igual != std::string::npos) campos[linea.substr(0, igual)] = Desescapa(linea.substr(igual + 1));
    pos = fin + 1;
  }
  return campos;
}

int EscribeAtomico(const std::string& ruta, const std::string& contenido) {
  std::string tmp = RutaTemporal(ruta);
  if (int err = EscribeTemporal(tmp, contenido); err != 0) return err;
  if (rename(tmp.c_str(), ruta.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return err;
  }
  return 0;
}

int CreaExclusivo(const std::string& ruta, const std::string& contenido) {
  std::string tmp = RutaTemporal(ruta);
  if (int err = EscribeTemporal(tmp, contenido); err != 0) return err;
  // link() fails when the name exists: the complete file appears at once or not at all.
  int err = link(tmp.c_str(), ruta.c_str()) == 0 ? 0 : errno;
  unlink(tmp.c_str());
  return err;
}

bool CuentaDeUsuario(const std::string& cuenta, Usuario& usuario, bool& existe) {
  existe = cuenta.empty() || cuenta == kCuentaSistema;
  if (existe) return false;
  passwd pw {};
  passwd* encontrado = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(cuenta.c_str(), &pw, buf.data(), buf.size(), &encontrado) != 0 || encontrado == nullptr) return false;
  existe = true;
  usuario.uid = pw.pw_uid;
  usuario.gid = pw.pw_gid;
  int n = 64;
  usuario.grupos.assign(static_cast<size_t>(n), 0);
  if (getgrouplist(pw.pw_name, pw.pw_gid, usuario.grupos.data(), &n) < 0) {
    usuario.grupos.assign(static_cast<size_t>(n), 0);
    if (getgrouplist(pw.pw_name, pw.pw_gid, usuario.grupos.data(), &n) < 0) n = 0;
  }
  usuario.grupos.resize(static_cast<size_t>(n));
  if (usuario.grupos.empty()) usuario.grupos.push_back(pw.pw_gid);
  return true;
}

uint64_t InicioProceso(pid_t pid) {
  if (pid <= 0) return 0;
  std::string stat;
  if (LeeArchivo("/proc/" + std::to_string(pid) + "/stat", stat) != 0) return 0;
  // The command name (field 2) may hold blanks and parentheses: count from the last ')'.
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return 0;
  const char* s = stat.c_str() + p + 1;
  // Field 3, the state: an ended process waiting to be reaped (Z) is gone for us.
  if (s[0] == ' ' && (s[1] == 'Z' || s[1] == 'X')) return 0;
  // The start time is field 22.
  for (int campo = 3; campo < 22; ++campo) {
    s = strchr(s + 1, ' ');
    if (s == nullptr) return 0;
  }
  return strtoull(s + 1, nullptr, 10);
}

std::string FormateaEstado(const EstadoServicio& e, pid_t pid, uint64_t inicio) {
  Campos c;
  c["tipo"] = std::to_string(e.tipoServicio);
  c["estado"] = std::to_string(static_cast<uint32_t>(e.estado));
  c["controles"] = std::to_string(e.controlesAceptados);
  c["salidaWin32"] = std::to_string(e.codigoSalidaWin32);
  c["salidaServicio"] = std::to_string(e.codigoSalidaServicio);
  c["puntoControl"] = std::to_string(e.puntoControl);
  c["esperaIndicada"] = std::to_string(e.esperaIndicada);
  c["pid"] = std::to_string(pid);
  c["inicio"] = std::to_string(inicio);
  return FormateaCampos(c);
}

namespace {
uint32_t Numero(const Campos& c, const char* clave) {
  auto it = c.find(clave);
  return it == c.end() ? 0 : static_cast<uint32_t>(strtoul(it->second.c_str(), nullptr, 10));
}
}  // namespace

int LeeEstado(const std::string& dirServicio, EstadoProceso& estado, pid_t* autor) {
  // A writer found gone may have written its last report (STOPPED) between the read
  // of the status and the look at the process: the status is read once more, after
  // the process is known to be gone, and only a second one from a gone writer that
  // still says it runs is a process that died unreported.
  for (int lectura = 0;; ++lectura) {
    estado = EstadoProceso{};
    if (autor != nullptr) *autor = 0;
    std::string texto;
    int err = LeeArchivo(Ruta(dirServicio, kArchivoEstado), texto);
    if (err == ENOENT) return 0;  // never started
    if (err != 0) return err;
    Campos c = LeeCampos(texto);
    EstadoServicio& e = estado.estado;
    e.tipoServicio = Numero(c, "tipo");
    uint32_t st = Numero(c, "estado");
    e.estado = st >= 1 && st <= 7 ? static_cast<Estado>(st) : Estado::Parado;
    e.controlesAceptados = Numero(c, "controles");
    e.codigoSalidaWin32 = Numero(c, "salidaWin32");
    e.codigoSalidaServicio = Numero(c, "salidaServicio");
    e.puntoControl = Numero(c, "puntoControl");
    e.esperaIndicada = Numero(c, "esperaIndicada");
    pid_t pid = static_cast<pid_t>(Numero(c, "pid"));
    uint64_t inicio = strtoull(c.count("inicio") ? c["inicio"].c_str() : "0", nullptr, 10);
    if (autor != nullptr) *autor = pid;
    if (e.estado == Estado::Parado) return 0;
    if (pid > 0 && inicio != 0 && InicioProceso(pid) == inicio) {
      estado.pid = pid;
      return 0;
    }
    if (lectura == 0) continue;
    // The process that wrote this is gone and never said STOPPED.
    e = EstadoServicio{e.tipoServicio};
    e.estado = Estado::Parado;
    e.codigoSalidaWin32 = kProcesoAbortado;
    return 0;
  }
}

}  // namespace scm::interno
