// mvlsplice: how a relay step should move bytes on this machine, measured.  One
// loopback TCP stream is relayed from one connection to another by a thread that
// either copies (recv into a 64 KiB buffer, send it on: what the gateway does) or
// splices (socket -> pipe -> socket, the bytes never leaving the kernel).  Each way
// moves the same bytes; the figures are MiB/s and the relaying thread's CPU per GiB.
//
//   mvlsplice [MIB [ROUNDS]]      (256 MiB, 3 rounds, taken in turns)
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "common/opciones/opciones.h"

namespace {

using Reloj = std::chrono::steady_clock;
// Block size for every read, send and splice here: the copying relay's buffer, the most one splice
// puts in the pipe, and the sender's and receiver's chunk.
constexpr std::size_t kBloque = 64 * 1024;

// A connected pair of loopback TCP sockets: [0] the sender's end, [1] the relay's.
bool ParTcp(int par[2]) {
  // The listener binds to port 0 on loopback (sa is zeroed), so the kernel picks a free port;
  // getsockname writes it back into sa for connect to target.
  const int escucha = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof sa;
  if (escucha < 0 || bind(escucha, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(escucha, 1) != 0 ||
      getsockname(escucha, reinterpret_cast<sockaddr*>(&sa), &n) != 0)
    return false;
  par[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // connect completes against the backlog of 1 before accept runs, so one thread can build the
  // pair.
  if (connect(par[0], reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  par[1] = accept4(escucha, nullptr, nullptr, SOCK_CLOEXEC);
  close(escucha);
  return par[1] >= 0;
}

// User plus system CPU seconds of the calling thread alone (RUSAGE_THREAD), so a difference taken
// inside the relaying thread leaves out the sender and receiver.
double CpuHilo() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Relays until the sender's end closes; false when a call failed.
bool Copia(int desde, int hacia) {
  std::vector<char> buf(kBloque);
  for (;;) {
    // recv returns 0 once the sender has shut its end for writing, which ends the relay with
    // success.
    const ssize_t n = recv(desde, buf.data(), buf.size(), 0);
    if (n == 0) return true;
    if (n < 0) return false;
    for (ssize_t hecho = 0; hecho < n;) {
      // send may take part of the block, so the loop sends the rest; MSG_NOSIGNAL makes a closed
      // peer an error return rather than SIGPIPE.
      const ssize_t e = send(hacia, buf.data() + hecho, static_cast<std::size_t>(n - hecho), MSG_NOSIGNAL);
      if (e <= 0) return false;
      hecho += e;
    }
  }
}

bool Empalma(int desde, int hacia) {
  int tubo[2];
  if (pipe2(tubo, O_CLOEXEC) != 0) return false;
  bool ok = true;
  for (;;) {
    // At most one block goes into the pipe; the inner loop drains exactly those n bytes before the
    // next read, so the pipe never holds more than one block.
    const ssize_t n = splice(desde, nullptr, tubo[1], nullptr, kBloque, SPLICE_F_MOVE);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    for (ssize_t hecho = 0; hecho < n;) {
      const ssize_t e = splice(tubo[0], nullptr, hacia, nullptr, static_cast<std::size_t>(n - hecho), SPLICE_F_MOVE);
      if (e <= 0) {
        ok = false;
        break;
      }
      hecho += e;
    }
    // The inner break leaves only the draining loop; this one leaves the outer loop, and the pipe
    // is still closed below.
    if (!ok) break;
  }
  close(tubo[0]);
  close(tubo[1]);
  return ok;
}

struct Medida {
  double mibs = 0;
  double cpuPorGib = 0;
  bool ok = false;
};

Medida Mide(bool empalme, std::size_t mib) {
  int entrada[2], salida[2];
  Medida m;
  if (!ParTcp(entrada) || !ParTcp(salida)) return m;
  // MiB to bytes: 256 gives 268435456.
  const std::size_t total = mib << 20;
  std::thread emisor([&] {
    std::vector<char> buf(kBloque, 'x');
    for (std::size_t enviado = 0; enviado < total;) {
      const ssize_t e = send(entrada[0], buf.data(), std::min(buf.size(), total - enviado), MSG_NOSIGNAL);
      if (e <= 0) break;
      enviado += static_cast<std::size_t>(e);
    }
    // Ends the relay's stream: its recv or splice then returns 0.
    shutdown(entrada[0], SHUT_WR);
  });
  std::size_t recibido = 0;
  std::thread receptor([&] {
    std::vector<char> buf(kBloque);
    for (;;) {
      const ssize_t n = recv(salida[1], buf.data(), buf.size(), 0);
      if (n <= 0) break;
      recibido += static_cast<std::size_t>(n);
    }
  });
  double cpu = 0;
  // The clock starts with sender and receiver already running and stops after all three joins, so
  // it covers the stream up to the receiver's last byte.
  const auto t0 = Reloj::now();
  std::thread relevo([&] {
    const double c0 = CpuHilo();
    m.ok = empalme ? Empalma(entrada[1], salida[0]) : Copia(entrada[1], salida[0]);
    cpu = CpuHilo() - c0;
    // Lets the receiver's recv return 0, so its loop and join end.
    shutdown(salida[0], SHUT_WR);
  });
  emisor.join();
  relevo.join();
  receptor.join();
  const double s = std::chrono::duration<double>(Reloj::now() - t0).count();
  m.ok = m.ok && recibido == total;
  m.mibs = static_cast<double>(mib) / s;
  // Scales the relay's CPU to 1024 MiB: 0.5 s for 256 MiB gives 0.5 * 1024 / 256 = 2.0 s/GiB.
  m.cpuPorGib = cpu * 1024.0 / static_cast<double>(mib);
  for (int fd : {entrada[0], entrada[1], salida[0], salida[1]}) close(fd);
  return m;
}

double Mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this takes the upper of the two middle values (index 2 of 4); empty gives
  // 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr const char* kAyuda =
    "Usage: mvlsplice [MIB [ROUNDS]]\n"
    "\n"
    "Measures how a relay step should move bytes on this machine: one loopback TCP\n"
    "stream of MIB MiB (256) is relayed by a thread that copies (recv and send through\n"
    "a 64 KiB buffer, as the gateway does) or splices (socket, pipe, socket: the bytes\n"
    "never leave the kernel), ROUNDS times each (3), taken in turns.  Prints the\n"
    "median MiB/s and the relaying thread's CPU seconds per GiB of each way.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text\n"
    "      --version  show the version\n";

}  // namespace

int main(int argc, char** argv) {
  const option largas[] = {{nullptr, 0, nullptr, 0}};
  std::vector<std::string> palabras;
  const auto leida = mvl::opciones::LeeLinea(
      argc, argv, "mvlsplice", kAyuda, "", largas, [](int, const char*) { return std::string(); }, palabras);
  // Anything but kSigue ends here: 0 for kRespondida, 2 otherwise.
  if (leida != mvl::opciones::Lectura::kSigue) return leida == mvl::opciones::Lectura::kRespondida ? 0 : 2;
  long mib = 256, rondas = 3;
  // At most two words, MIB from 1 to 1<<20 and ROUNDS from 1 to 1000; anything else is a usage
  // error, status 2.
  if (palabras.size() > 2 || (palabras.size() > 0 && !mvl::opciones::LeeEntero(palabras[0].c_str(), 1, 1 << 20, mib)) ||
      (palabras.size() > 1 && !mvl::opciones::LeeEntero(palabras[1].c_str(), 1, 1000, rondas)))
    return mvl::opciones::ErrorUso("mvlsplice", "MIB and ROUNDS are whole numbers from 1 on", 2);
  std::vector<double> mibs[2], cpu[2];
  // Each round measures copy (modo 0) and then splice (modo 1), so the two ways alternate; mibs
  // and cpu are indexed by modo.
  for (int r = 0; r < rondas; ++r) {
    for (int modo = 0; modo < 2; ++modo) {
      const Medida m = Mide(modo == 1, static_cast<std::size_t>(mib));
      if (!m.ok) {
        fprintf(stderr, "mvlsplice: the %s relay failed\n", modo == 1 ? "splice" : "copy");
        return 1;
      }
      mibs[modo].push_back(m.mibs);
      cpu[modo].push_back(m.cpuPorGib);
    }
  }
  printf("%-8s %10s %14s   (%zu MiB, median of %d rounds)\n", "relay", "MiB/s", "CPU s/GiB", static_cast<std::size_t>(mib), static_cast<int>(rondas));
  printf("%-8s %10.0f %14.3f\n", "copy", Mediana(mibs[0]), Mediana(cpu[0]));
  printf("%-8s %10.0f %14.3f\n", "splice", Mediana(mibs[1]), Mediana(cpu[1]));
  return 0;
}
