// The queue owner of the API tests: the test program itself, through the real
// libmensa.so.  Its port is chosen free by the system and the key base derived
// from it, since a queue's port is always key base + type + instance.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/entorno.h"
#include "common/tiempos/tiempos.h"
#include "libmensa/mvlipc.h"
#include "tests/libmensa/par_ipc.h"
#include "tests/support/en_proceso.h"

namespace prueba {

using namespace std::chrono_literals;

// Long enough for anything that will happen; a test waits this only when it fails.
inline constexpr std::chrono::milliseconds kPlazo = 10s;
// How long "nothing arrives" is watched for.
inline std::chrono::milliseconds Breve() { return mvl::tiempos::Escalado(300ms); }

inline void PonKeyBase(int base) { plataforma::PonVariable("MVL_IPC_KEY_BASE", std::to_string(base).c_str()); }

struct Mensaje {
  int rc;
  uint16_t msgId;
  IpcClientId de;
  std::string payload;
};

class Dueno {
 public:
  explicit Dueno(IpcClientId yo = {'N', 4242}) : yo_(yo), log_(dir_ / "mensa.log") {
    fp_ = fopen(log_.c_str(), "w");
    IpcLogCfg cfg{2, fp_};
    IPC_SetLog(&cfg);
  }
  ~Dueno() {
    IpcLogCfg apagado{0, nullptr};
    IPC_SetLog(&apagado);
    if (fp_ != nullptr) fclose(fp_);
  }
  Dueno(const Dueno&) = delete;
  Dueno& operator=(const Dueno&) = delete;

  // Creates the queue on a port that is free now.  0 or the library's code.
  int Crea() {
    puerto_ = PuertoLibre(Alcance::kTodas);
    PonKeyBase(static_cast<int>(puerto_) - yo_.type - yo_.instance);
    return CreateMsgQueue(yo_);
  }

  const IpcClientId& yo() const { return yo_; }
  uint16_t puerto() const { return puerto_; }
  std::string Log() const {
    fflush(fp_);
    return LeeTexto(log_);
  }

  Mensaje Poll(int tout, int size = IPC_MAX_PAYLOAD) {
    Mensaje m{0, 0xFFFF, yo_, std::string(static_cast<size_t>(size > 0 ? size : 0), '\0')};
    m.rc = PollMsgQueue(&m.msgId, m.payload.data(), size, &m.de, tout);
    m.payload.resize(m.rc > 0 ? static_cast<size_t>(m.rc) : 0);
    return m;
  }

  // Polls in short waits until pred() holds or the deadline passes.  Only for
  // steps where no data message is pending, since a delivered one is dropped.
  template <typename P>
  bool PollHasta(P pred, std::chrono::milliseconds plazo = kPlazo) {
    const auto fin = Reloj::now() + plazo;
    while (!pred()) {
      if (Reloj::now() >= fin) return pred();
      Poll(20);
    }
    return true;
  }

  // Connects a peer and has it announce itself with ON; true once registered.
  bool Registra(Par& par, IpcClientId id) {
    if (!par.conectado() && !par.Conecta(puerto_)) return false;
    const int antes = Cuenta(Log(), "Agregado QID ");
    if (!par.EnviaFrame(IPC_MSG_ON, id.type, id.instance)) return false;
    return PollHasta([&] { return Cuenta(Log(), "Agregado QID ") > antes; });
  }

 private:
  IpcClientId yo_;
  DirTemporal dir_;
  std::string log_;
  FILE* fp_ = nullptr;
  uint16_t puerto_ = 0;
};

// The registry answer without the error line that GetQueueIDFromClient writes for
// an identity that is not there: -1 or the qid.
inline int QidDe(IpcClientId id) {
  CapturaStderr silencio;
  return GetQueueIDFromClient(&id);
}

}  // namespace prueba
