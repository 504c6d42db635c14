// What every module of libmensa shares for its messages: the name of the
// operation in progress (the leading "%s" of many error lines) and the error line
// itself, tagged with the module that reports it.
#pragma once

#include "common/alarma/alarma.h"
#include "common/texto/formato.h"

namespace mensa {

// Tags of the error lines, one per source module.
inline constexpr const char* kFuenteMvlipc = ".\\mvlipc";
inline constexpr const char* kFuenteSockIpc = ".\\sock_ipc";
inline constexpr const char* kFuenteListaIpc = ".\\listaipc";

// The current operation name; "" outside the operations that set one.
const char* Operacion();
void FijaOperacion(const char* nombre);

// Sets the operation name for the life of the object and empties it on every way out.
class OperacionEnCurso {
 public:
  explicit OperacionEnCurso(const char* nombre) { FijaOperacion(nombre); }
  ~OperacionEnCurso() { FijaOperacion(""); }
  OperacionEnCurso(const OperacionEnCurso&) = delete;
  OperacionEnCurso& operator=(const OperacionEnCurso&) = delete;
};

// An error line: standard error, tagged head, the text and a line end; with
// sinErrno 0 a second line shows errno when it is set.  errno is kept.
void ErrorIpc(const char* fuente, int sinErrno, const char* formato, ...) MVL_FORMATO_PRINTF(3, 4);

}  // namespace mensa
