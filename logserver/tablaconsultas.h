// The queries the log server answers, one row each: the request kind, the level-2
// line written before the query runs (none for the state query), and the query.  A new
// query is a file of its own with its function, declared here, and a row below.
#pragma once

#include "logserver/consultas.h"

namespace bitasrv {

// A query: fills the answer's result and number fields and its data block.  It writes
// the request's parsed view (EscribeVistaPeticion) when it takes the request up.
using Consulta = void (*)(const Peticion& p, const Entorno& e, Respuesta& r);

void ConsultaEstado(const Peticion& p, const Entorno& e, Respuesta& r);
void ConsultaLog(const Peticion& p, const Entorno& e, Respuesta& r);
void ConsultaCfg(const Peticion& p, const Entorno& e, Respuesta& r);

struct FilaConsulta {
  int clase;
  const char* anuncio;
  Consulta consulta;
};

inline constexpr FilaConsulta kConsultas[] = {
    {kConsultaEstado, nullptr, ConsultaEstado},
    {kConsultaLog, "Consulta Log\n", ConsultaLog},
    {kConsultaCfg, "Consulta Configuracion\n", ConsultaCfg},
};

}  // namespace bitasrv
