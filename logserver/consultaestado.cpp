// The state query: is the site's gateway running?  First as a service of the
// service manager, then as a process of one of the gateway's program names.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/alarma/alarma.h"
#include "logserver/tablaconsultas.h"
#include "platform/procesos.h"
#include "platform/scm.h"

namespace bitasrv {

namespace {

// Sizes are compared first; each char goes through unsigned char so tolower never gets a negative
// value.
bool IgualSinMayusculas(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A missing lister or a nonzero return from it counts as not running.
bool ServicioActivo(const FuenteEstado& fuente) {
  if (!fuente.serviciosActivos) return false;
  std::vector<std::string> nombres;
  if (fuente.serviciosActivos(nombres) != 0) return false;
  // Service names are compared as the manager keeps them: case matters.
  return std::find(nombres.begin(), nombres.end(), kServicioPasarela) != nombres.end();
}

// Each gateway program name plus the executable suffix is compared, ignoring case, with every
// listed process name; the first match ends the search.
bool ProcesoActivo(const FuenteEstado& fuente) {
  if (!fuente.procesos) return false;
  std::vector<std::string> nombres;
  if (fuente.procesos(nombres) != 0) return false;
  for (const char* programa : kProgramasPasarela) {
    std::string buscado = std::string(programa) + procesos::kSufijoEjecutable;
    for (const std::string& n : nombres) {
      if (IgualSinMayusculas(n, buscado)) return true;
    }
  }
  return false;
}

// A failure to open the manager or to list its services is logged at level 2 and its code
// returned, which ServicioActivo takes as not running.
int ListaServiciosActivos(std::vector<std::string>& nombres) {
  scm::Gestor gestor;
  int rc = scm::AbreGestor(scm::Acceso::Lectura, gestor);
  if (rc != scm::kOk) {
    Alarma(2, "[OpenSCManager][%s]: Error %d\n", kServicioPasarela, rc);
    return rc;
  }
  std::vector<scm::Entrada> lista;
  rc = scm::ListaServicios(gestor, true, lista);
  if (rc != scm::kOk) {
    Alarma(2, "[EnumServicesStatus][%s]: Error %d\n", kServicioPasarela, rc);
    return rc;
  }
  for (const scm::Entrada& e : lista) nombres.push_back(e.nombre);
  return 0;
}

// Only base names are kept, so ProcesoActivo compares names without paths; this lister always
// returns 0.
int ListaProcesos(std::vector<std::string>& nombres) {
  for (const procesos::InfoProceso& p : procesos::Lista()) nombres.push_back(procesos::NombreBase(p.ejecutable));
  return 0;
}

}  // namespace

// Both checks read the system only through these two callables.
FuenteEstado FuenteEstadoSistema() { return FuenteEstado{ListaServiciosActivos, ListaProcesos}; }

void ConsultaEstado(const Peticion& p, const Entorno& e, Respuesta& r) {
  EscribeVistaPeticion(p);
  // A tipo other than 0 answers stopped without any check; the process list is read only when no
  // matching service is found.
  bool enMarcha = p.tipo == 0 && (ServicioActivo(e.fuente) || ProcesoActivo(e.fuente));
  if (enMarcha) {
    Alarma(2, "ConsultaEstado: Arrancado\n");
    r.resultado(kResultadoHecho);
  } else {
    Alarma(2, "Consulta Estado: Parado\n");
    r.resultado(kResultadoFallo);
  }
}

}  // namespace bitasrv
