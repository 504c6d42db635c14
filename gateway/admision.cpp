/*
 * Applies the admission rules to a new caller and carries out a refusal. JuzgaLlamante checks the
 * relay count first and only then asks `ficha` for a set-up place, so a caller refused for relay
 * never holds one. RechazaLlamante takes that verdict to count the refusal, write its journal line
 * and, for the relay limit alone, send the release record.
 */
#include "gateway/admision.h"

#include "common/sockets/sinespera.h"
#include "common/sockets/sockets.h"
#include "events/registraevento.h"
#include "gateway/ajustes.h"
#include "gateway/datosusuario.h"

Veredicto JuzgaLlamante(uint32_t ipRed, FichaApertura& ficha) {
  const AjustesMotor& aj = Ajustes();
  // Strictly greater: with maxRelay 500, a count of 500 still passes and 501 is refused.
  if (LeeCuenta(g_nConexiones) > aj.maxRelay) return Veredicto::kExcesoRelay;
  switch (ficha.Toma(ipRed, aj.maxApertura, aj.maxAperturaIp, aj.graciaApertura.count() > 0)) {
    case FichaApertura::Resultado::kSinPlaza:
      return Veredicto::kSinPlaza;
    case FichaApertura::Resultado::kSinPlazaIp:
      return Veredicto::kSinPlazaIp;
    case FichaApertura::Resultado::kTomada:
      break;
  }
  return Veredicto::kAdmitida;
}

void RechazaLlamante(int sock, const char* ip, Veredicto v, CifrasEscucha& escucha, CifrasBucle& bucle) {
  switch (v) {
    case Veredicto::kExcesoRelay: {
      escucha.rechazadas[kRechazoRelay].Suma();
      RegistraEvento(nullptr, "Demasiadas conexiones:MAX_SOCKETS_CONNECT");
      RegistraLiberacion(LIB_EXCESO_CONEXIONES, nullptr);
      bucle.liberaciones[LIB_EXCESO_CONEXIONES].Suma();
      // A fresh connection's send buffer is empty: the record goes whole or not at all.
      const PaqueteLiberacion p = ConstruirLiberacion(LIB_EXCESO_CONEXIONES);
      // A short write fails this comparison just as an error does, since only the full record size
      // matches.
      if (sockets::EnviaSinEspera(sock, &p, sizeof p).valor != static_cast<ssize_t>(sizeof p)) {
        RegistraEvento(nullptr, "send error");
        RegistraEvento(nullptr, "Error al enviar paquete de liberacion al host");
      }
      return;
    }
    case Veredicto::kSinPlaza:
      escucha.rechazadas[kRechazoInundacion].Suma();
      RegistraEventoF(nullptr, kLineaInundacion, ip);
      return;
    case Veredicto::kSinPlazaIp:
      // No single address takes the whole set-up phase.
      escucha.rechazadas[kRechazoIp].Suma();
      RegistraEventoF(nullptr, "Bombing en Accept(%s). Demasiadas conexiones de la IP. No se acepta", ip);
      return;
    case Veredicto::kAdmitida:
      return;
  }
}
