// Texts of system error codes on Windows: the system's message table.
#include <windows.h>

#include <cstring>

#include "platform/errores.h"

namespace {
// One buffer per thread: calls ask for texts at the same time.
thread_local char t_textoError[1024];
}  // namespace

const char* TextoErrorSistema(int codigo) {
  char texto[sizeof t_textoError];
  // The user's default language; inserts are not filled in and line breaks are left
  // out (MAX_WIDTH_MASK), so a text fits in a log line.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                 nullptr, static_cast<DWORD>(codigo), 0, texto, sizeof texto, nullptr);
  if (n == 0) return t_textoError;  // no text: the buffer stays as it was
  // MAX_WIDTH_MASK turns the text's line end into a blank.
  DWORD fin = n;
  while (fin > 0 && (texto[fin - 1] == ' ' || texto[fin - 1] == '\r' || texto[fin - 1] == '\n')) --fin;
  texto[fin] = '\0';
  memcpy(t_textoError, texto, fin + 1);
  return t_textoError;
}
