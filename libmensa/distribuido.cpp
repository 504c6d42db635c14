#include "libmensa/distribuido.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/strutils/strutils.h"
#include "libmensa/ajustes.h"
#include "libmensa/mvlipc.h"
#include "libmensa/nombresipc.h"

namespace {

constexpr const char* kHostDefecto = "127.0.0.1";
constexpr size_t kRutaMax = 256;   // the path is cut to 255 characters
constexpr int kLineaMax = 255;     // one read takes at most 254 characters

// Drops the line end; the file is text, so a CR before the LF goes too.
void QuitaFinDeLinea(char* linea) {
  size_t n = strlen(linea);
  if (n > 0 && linea[n - 1] == '\n') linea[--n] = '\0';
  if (n > 0 && linea[n - 1] == '\r') linea[--n] = '\0';
}

// The host of the line when it lists `servidor`, else null.  Cuts the line.
const char* HostDeLinea(char* linea, const char* servidor) {
  char* coma = strchr(linea, ',');
  if (coma == nullptr) return nullptr;
  *coma = '\0';
  if (strcmp(linea, servidor) != 0) return nullptr;
  char* host = coma + 1;
  if (char* dosPuntos = strchr(host, ':')) *dosPuntos = '\0';
  return host;
}

}  // namespace

void DomainServerLookup(IpcServerEntry* entry) {
  char numero[16];
  const char* servidor = mensa::NombreServidor(entry->key);
  if (servidor == nullptr) {
    snprintf(numero, sizeof numero, "%d", entry->key);
    servidor = numero;
  }
  CopiaAcotada(entry->host, kHostDefecto, sizeof entry->host);
  char ruta[kRutaMax];
  snprintf(ruta, sizeof ruta, "%s/distribuido.cfg", mensa::LeeCarpetaHome().c_str());
  FILE* fp = fopen(ruta, "r");
  if (fp == nullptr) return;
  char linea[kLineaMax];
  while (fgets(linea, sizeof linea, fp) != nullptr) {
    QuitaFinDeLinea(linea);
    if (const char* host = HostDeLinea(linea, servidor)) CopiaAcotada(entry->host, host, sizeof entry->host);
  }
  fclose(fp);
}

int GetDomainServer(char* buf, int type) {
  if (buf == nullptr) return 0;
  IpcServerEntry entry{};
  entry.key = type;
  DomainServerLookup(&entry);
  return snprintf(buf, kIpcHostLen, "%s", entry.host);
}
