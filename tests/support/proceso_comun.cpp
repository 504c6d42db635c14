// What both systems' child processes share.
#include "tests/support/proceso.h"

namespace prueba {

Resultado Ejecuta(const std::string& programa, const std::vector<std::string>& args, const Proceso::Opciones& op,
                  Plazo plazo) {
  Proceso p(programa, args, op);
  Resultado r;
  r.estado = p.Espera(plazo).value_or(-1);
  r.salida = p.Salida();
  if (!op.erroresEnSalida) r.errores = p.Errores();
  return r;
}

}  // namespace prueba
