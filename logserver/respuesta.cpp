// What every query shares: the answer before a query runs, the request's parsed view
// in the log, the choice of the query by the request's kind, and the cut of an
// answer into messages.
#include <algorithm>
#include <iterator>

#include "common/alarma/alarma.h"
#include "logserver/tablaconsultas.h"

namespace bitasrv {

Respuesta NuevaRespuesta(const PeticionCruda& cruda) {
  Respuesta r;
  r.cabecera = NuevaCabecera(cruda);
  return r;
}

void EscribeVistaPeticion(const Peticion& p) {
  Alarma(2, "Peticion:\n");
  Alarma(2, "\tTipo:%d\n", p.tipo);
  Alarma(2, "\tPeticion:%d\n", p.peticion);
  Alarma(2, "\tSesion:%s\n", p.sesion.c_str());
  Alarma(2, "\tFecha:%s\n", p.fecha.c_str());
  Alarma(2, "\tHora:%s\n", p.hora.c_str());
  Alarma(2, "\tPrimerRegistro:%ld\n", p.primerRegistro);
  Alarma(2, "\tUltimoRegistro:%ld\n", p.ultimoRegistro);
  Alarma(2, "\tSentido:%d\n", p.sentido);
  Alarma(2, "\tMaxBytes:%u\n", p.maxBytes);
  Alarma(2, "\tMaxLineas:%u\n", p.maxLineas);
}

std::vector<MensajeRespuesta> MensajesRespuesta(const Respuesta& r, std::size_t limite) {
  std::vector<MensajeRespuesta> mensajes;
  const std::string& d = r.datos;
  std::size_t primero = std::min(d.size(), limite - kLargoCabecera);
  std::string carga(reinterpret_cast<const char*>(r.cabecera.data()), r.cabecera.size());
  carga.append(d, 0, primero);
  mensajes.push_back({std::move(carga), primero});
  for (std::size_t pos = primero; pos < d.size();) {
    std::size_t n = std::min(d.size() - pos, limite);
    mensajes.push_back({d.substr(pos, n), n});
    pos += n;
  }
  if (r.resultado() == kResultadoVarios) mensajes.push_back({std::string(), 0});
  return mensajes;
}

Respuesta Responde(const void* carga, std::size_t n, const Entorno& e) {
  const PeticionCruda cruda = CopiaPeticion(carga, n);
  Respuesta r = NuevaRespuesta(cruda);
  Alarma(2, "LeerLogPasarelas()\n");
  const Peticion p = InterpretaPeticion(cruda);
  const auto fila = std::find_if(std::begin(kConsultas), std::end(kConsultas),
                                 [&p](const FilaConsulta& f) { return f.clase == p.clase; });
  if (fila == std::end(kConsultas)) {
    Alarma(2, "Peticion desconocida\n");
    r.resultado(kResultadoNoServida);
    return r;
  }
  if (fila->anuncio != nullptr) Alarma(2, "%s", fila->anuncio);
  fila->consulta(p, e, r);
  return r;
}

void AtiendePeticion(const void* carga, std::size_t n, const Entorno& e, const EnviaMensaje& envia) {
  const Respuesta r = Responde(carga, n, e);
  for (const MensajeRespuesta& m : MensajesRespuesta(r, e.limite)) {
    // A peer that is gone takes no further piece either; the rest is dropped.
    int rc = envia(m.carga);
    if (rc != 0) {
      Alarma(1, "[RESP 0x%X][SendMsg] error %d\n", kMsgLeerLogPasarelas, rc);
      return;
    }
    if (!m.carga.empty()) {
      Alarma(2, "[RESP 0x%X][SendMsg][%zu bytes de %zu]\n", kMsgLeerLogPasarelas, m.bytesDatos, r.datos.size());
    }
  }
}

}  // namespace bitasrv
