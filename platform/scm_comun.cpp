// What both service managers share: the names of states, the rule for service names.
#include <algorithm>

#include "platform/scm.h"

namespace scm {

namespace {

// Windows limits service names to 256 characters.
constexpr size_t kMaxNombre = 256;

bool CaracterValido(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

const char* NombreEstado(Estado e) {
  switch (e) {
    case Estado::Parado: return "STOPPED";
    case Estado::ArranquePendiente: return "START_PENDING";
    case Estado::ParadaPendiente: return "STOP_PENDING";
    case Estado::EnMarcha: return "RUNNING";
    case Estado::ContinuacionPendiente: return "CONTINUE_PENDING";
    case Estado::PausaPendiente: return "PAUSE_PENDING";
    case Estado::Pausado: return "PAUSED";
  }
  return "UNKNOWN";
}

int NombreValido(const std::string& nombre) {
  if (nombre.empty() || nombre.size() > kMaxNombre || nombre[0] == '.') return 0;
  if (nombre.find("..") != std::string::npos) return 0;
  return std::all_of(nombre.begin(), nombre.end(), CaracterValido) ? 1 : 0;
}

}  // namespace scm
