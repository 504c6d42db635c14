// What the registry's sources share: the form in which key and value names are
// compared (without regard to case, as on Windows).
#pragma once

#include <string>

namespace registro {

// `s` upper-cased ("C" classification): the form of every name in a Clave.
std::string Mayus(std::string s);

}  // namespace registro
