// The queries the log server answers, one row each: the request kind, the level-2
// line written before the query runs (none for the state query), and the query.  A new
// query is a file of its own with its function, declared here, and a row below.
#pragma once

#include "logserver/consultas.h"

namespace bitasrv {

// A query: the answer to a request, to be worked out a piece at a time.  It writes
// the request's parsed view (EscribeVistaPeticion) when it takes the request up.
// `base` is the answer before the query: the request in its header, result 0.
using Consulta = std::unique_ptr<Contestacion> (*)(const Peticion& p, const Entorno& e, Respuesta base);

// A query whose answer is small and worked out whole at once: it fills the answer's
// result and number fields and its data block.
using ConsultaEntera = void (*)(const Peticion& p, const Entorno& e, Respuesta& r);

void ConsultaEstado(const Peticion& p, const Entorno& e, Respuesta& r);
void ConsultaCfg(const Peticion& p, const Entorno& e, Respuesta& r);
// The journal query reads as much of the journal as the request asks for.
std::unique_ptr<Contestacion> ConsultaLog(const Peticion& p, const Entorno& e, Respuesta base);

template <ConsultaEntera consulta>
std::unique_ptr<Contestacion> Entera(const Peticion& p, const Entorno& e, Respuesta base) {
  consulta(p, e, base);
  return ContestacionEntera(std::move(base));
}

struct FilaConsulta {
  int clase;
  const char* anuncio;
  Consulta consulta;
};

inline constexpr FilaConsulta kConsultas[] = {
    {kConsultaEstado, nullptr, Entera<ConsultaEstado>},
    {kConsultaLog, "Consulta Log\n", ConsultaLog},
    {kConsultaCfg, "Consulta Configuracion\n", Entera<ConsultaCfg>},
};

}  // namespace bitasrv
