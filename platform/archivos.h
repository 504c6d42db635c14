// Whole-file reading for the platform layer's small text files (service records,
// the registry file, /proc entries).
#pragma once

#include <string>

namespace plataforma {

// Replaces `contenido` with the whole file.  0, or the errno value of the failure.
int LeeArchivo(const std::string& ruta, std::string& contenido);

}  // namespace plataforma
