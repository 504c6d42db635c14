/*
 * Reads the log server's settings: two integers from environment variables, each with a default,
 * and the queue type from the PUERTO parameter of a parameter file. TipoCola subtracts the key
 * base from a valid port, so base plus type gives the port back; a missing file or parameter, or a
 * bad value, falls back to kTipoCola.
 */
#include "logserver/ajustes.h"

#include <cstdlib>
#include <cstring>

#include "common/alarma/alarma.h"
#include "common/texto/entero.h"
#include "journal/notum.h"
#include "logserver/registros.h"

namespace bitasrv {

namespace {

// A whole decimal port number, 1 to 65535.
bool LeePuerto(const char* s, int& puerto) {
  // Refusing more than five characters first keeps v at most 99999, so the loop cannot overflow
  // int.
  if (*s == '\0' || strlen(s) > 5) return false;
  int v = 0;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  if (v < 1 || v > 65535) return false;
  puerto = v;
  return true;
}

}  // namespace

int NivelLog() {
  const char* s = getenv(kEnvNivelLog);
  return s != nullptr ? mvl::texto::EnteroAcotado(s) : kNivelLogDefecto;
}

int BaseClaves() {
  const char* s = getenv(kEnvBaseClaves);
  return s != nullptr ? mvl::texto::EnteroAcotado(s) : kBaseClavesDefecto;
}

int TipoCola(int base, const std::string& fichero) {
  TK_Parametro entrada{};
  std::strncpy(entrada.nombre, kParametroPuerto, sizeof entrada.nombre - 1);
  if (TK_ParseFile(fichero.c_str(), 1, &entrada) != 0 || entrada.valor == nullptr) return kTipoCola;
  int puerto = 0;
  bool valido = LeePuerto(entrada.valor, puerto);
  if (!valido) {
    Alarma(1, "[%s][%s=%s]: puerto invalido, se usa el tipo %d\n", fichero.c_str(), kParametroPuerto, entrada.valor,
           kTipoCola);
  }
  // The parsed value is freed whether or not it was a valid port.
  free(entrada.valor);
  // For example, PUERTO=5000 with base 4000 gives type 1000.
  return valido ? static_cast<int>(static_cast<long>(puerto) - base) : kTipoCola;
}

}  // namespace bitasrv
