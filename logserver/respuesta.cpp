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

// Sesion keeps its 24 bytes, but %s prints it only up to its first NUL.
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

// Cuts a whole answer into messages of at most `limite` bytes, with no time budget. Each message
// is copied before Tomado moves on to the next, and the loop ends when Avanza fails or the
// Mensajero has finished.
std::vector<MensajeRespuesta> MensajesRespuesta(const Respuesta& r, std::size_t limite) {
  std::vector<MensajeRespuesta> mensajes;
  Mensajero m(ContestacionEntera(r), limite);
  Presupuesto sinLimite = Presupuesto::SinLimite();
  while (m.Avanza(sinLimite) && !m.Terminado()) {
    mensajes.push_back(m.Mensaje());
    m.Tomado();
  }
  return mensajes;
}

std::unique_ptr<Contestacion> Contesta(const void* carga, std::size_t n, const Entorno& e) {
  // A payload shorter than 104 bytes is zero-filled, and extra bytes are ignored.
  const PeticionCruda cruda = CopiaPeticion(carga, n);
  Respuesta r = NuevaRespuesta(cruda);
  Alarma(2, "LeerLogPasarelas()\n");
  const Peticion p = InterpretaPeticion(cruda);
  // The first row whose clase equals the request's kind is used. For example, kind 2 logs
  // "Consulta Log" and runs ConsultaLog.
  const auto fila = std::find_if(std::begin(kConsultas), std::end(kConsultas),
                                 [&p](const FilaConsulta& f) { return f.clase == p.clase; });
  // For an unknown kind, no query runs: the answer is the bare header with result 0x10.
  if (fila == std::end(kConsultas)) {
    Alarma(2, "Peticion desconocida\n");
    r.resultado(kResultadoNoServida);
    return ContestacionEntera(std::move(r));
  }
  // The state row has no announcement, so nothing is written for it.
  if (fila->anuncio != nullptr) Alarma(2, "%s", fila->anuncio);
  return fila->consulta(p, e, std::move(r));
}

// Works out the whole answer in one call: it prepares without limit, takes the header, then writes
// all c->largo() data bytes into r.datos.
Respuesta Responde(const void* carga, std::size_t n, const Entorno& e) {
  std::unique_ptr<Contestacion> c = Contesta(carga, n, e);
  Presupuesto sinLimite = Presupuesto::SinLimite();
  c->Prepara(sinLimite);
  Respuesta r;
  r.cabecera = c->cabecera();
  c->Produce(r.datos, c->largo(), sinLimite);
  return r;
}

void AnotaEnvio(const Mensajero& m) {
  // A message with an empty payload is not logged.
  if (m.Mensaje().carga.empty()) return;
  Alarma(2, "[RESP 0x%X][SendMsg][%zu bytes de %zu]\n", kMsgLeerLogPasarelas, m.Mensaje().bytesDatos, m.largo());
}

void AtiendePeticion(const void* carga, std::size_t n, const Entorno& e, const EnviaMensaje& envia) {
  Mensajero m(Contesta(carga, n, e), e.limite);
  Presupuesto sinLimite = Presupuesto::SinLimite();
  while (m.Avanza(sinLimite) && !m.Terminado()) {
    // A peer that is gone takes no further piece either; the rest is dropped.
    const int rc = envia(m.Mensaje().carga);
    // The first failed send ends the answer, and no later message is tried.
    if (rc != 0) {
      Alarma(1, "[RESP 0x%X][SendMsg] error %d\n", kMsgLeerLogPasarelas, rc);
      return;
    }
    // Logged after the send succeeds and before Tomado, while Mensaje still refers to the message
    // just sent.
    AnotaEnvio(m);
    m.Tomado();
  }
}

}  // namespace bitasrv
