// The configuration query: the gateway's "mvlproxy.cfg" in one block, its line ends
// turned into characters a console can show on one line ('&' for a line feed, a
// blank for a carriage return), after a 9-digit count of the bytes read.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "common/alarma/alarma.h"
#include "logserver/tablaconsultas.h"
#include "platform/errores.h"

namespace bitasrv {

namespace {

// Reads at most `n` bytes of the file into `destino`; the count read, or -1 when the
// file cannot be opened.
long LeeCfg(const std::string& ruta, char* destino, std::size_t n) {
  FILE* fp = fopen(ruta.c_str(), "rb");
  if (fp == nullptr) {
    int e = errno;
    Alarma(1, "[CFG][%s][open]:%s.\n", kFicheroCfgPasarela, TextoErrorSistema(e));
    return -1;
  }
  std::size_t leidos = fread(destino, 1, n, fp);
  fclose(fp);
  return static_cast<long>(leidos);
}

void Convierte(char* p, std::size_t n) {
  std::replace(p, p + n, '\r', ' ');
  std::replace(p, p + n, '\n', '&');
}

// The block's size: what fits beside the header, or less when the console asks so.
std::size_t TamanoBloque(unsigned maxBytes, std::size_t limite) {
  std::size_t tam = limite - kLargoCabecera;
  if (maxBytes >= 1 && maxBytes < tam) tam = maxBytes;
  return tam;
}

uint8_t LeeConfiguracion(Respuesta& r, const Peticion& p, const Entorno& e) {
  if (p.tipo != 0) {
    Alarma(1, "[REQ CFG][Pasarela %u]:tipo invalido\n", static_cast<unsigned>(p.tipo));
    return kResultadoFallo;
  }
  std::size_t tam = TamanoBloque(p.maxBytes, e.limite);
  if (tam <= campo::kAnchoNumero) {
    Alarma(1, "[RESP CFG][Max Respuesta %zu]:invalido\n", tam);
    return kResultadoFallo;
  }
  std::string bloque(tam, '\0');
  long leidos = LeeCfg(e.Ruta(kFicheroCfgPasarela), bloque.data() + campo::kAnchoNumero, tam - campo::kAnchoNumero);
  if (leidos <= 0) {
    Alarma(1, "[RESP CFG][FicheroCfg]:rc=%ld\n", leidos);
    return kResultadoFallo;
  }
  Convierte(bloque.data() + campo::kAnchoNumero, static_cast<std::size_t>(leidos));
  PonNumero(reinterpret_cast<unsigned char*>(bloque.data()), static_cast<unsigned long>(leidos));
  r.datos = std::move(bloque);
  return kResultadoHecho;
}

}  // namespace

void ConsultaCfg(const Peticion& p, const Entorno& e, Respuesta& r) {
  EscribeVistaPeticion(p);
  r.resultado(LeeConfiguracion(r, p, e));
  Alarma(2, "[RESP CFG][chResultado=%2X][nTam=%zu]\n", r.resultado(), r.datos.size());
}

}  // namespace bitasrv
