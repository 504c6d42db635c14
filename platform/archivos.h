// Whole-file reading for the platform layer's small text files (service records,
// the registry file, /proc entries), and where a program's own files may go.
#pragma once

#include <string>

namespace plataforma {

// Replaces `contenido` with the whole file.  0, or the errno value of the failure.
int LeeArchivo(const std::string& ruta, std::string& contenido);

// True when the files named after a program (its ".log" syslog copy, a service's
// activity file and level log) may be written in `dir`, the program's own folder: it
// is a folder this process may write in, and not one of the system's (under /usr,
// /bin, /sbin, /lib*, /boot, /etc, /proc, /sys, /dev, /run, /snap, after links are
// resolved), where an installed program's folder is and no file of its work belongs.
// A site folder or a build tree takes them; /usr/sbin never does, even for root.
bool AdmiteFicherosDelPrograma(const std::string& dir);

}  // namespace plataforma
