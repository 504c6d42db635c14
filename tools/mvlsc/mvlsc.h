// The operator's service tool, as a library so that tests reach its pieces.
#pragma once

#include <string>

#include "platform/scm.h"

namespace mvlsc {

// Runs one command line of mvlsc; the program's exit status.
int Ejecuta(int argc, char** argv);

// A systemd unit (Type=notify) that runs the installed service `config` with the
// database `dirBase`, sandboxed (it writes only its working folder and its folder of
// the database), as the record's user when it names one, restarted when it fails;
// the gateway service's unit reloads it with SIGHUP once `mvlproxyserv --check` has
// accepted the working folder's files.  The package's units are made by this same
// function.  0, or EINVAL / ENOENT for a record that cannot make one.
int TextoUnidad(const scm::ConfigServicio& config, const std::string& dirBase, std::string& unidad);

// One word of a unit file, quoted and escaped as systemd reads it back; `enOrden`
// for a word of a command line (Exec*=), where '$' must be doubled too.
std::string PalabraSystemd(const std::string& palabra, bool enOrden = true);

}  // namespace mvlsc
