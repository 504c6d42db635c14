// The service frame shared by the site's service programs (the gateway service
// mvlproxyserv and the log-server service mvlproxylogserv): identity, working
// directory, "install" and "remove", the service main, the control handler, the
// activity function and the activity file.  A program describes itself once with a
// DefinicionServicio and hands its command line to ArrancaServicio; the frame knows
// nothing of the gateway.
#pragma once

#include <cstdint>
#include <string>

// What a service program puts into the frame.
struct DefinicionServicio {
  const char* nombre;         // service name without an instance word
  const char* nombreVisible;  // display name without an instance word
  const char* descripcion;
  // True when the third word of "install" names an instance (service name and
  // display name carry it); false when the identity is fixed.
  bool nombrePorInstancia;
  // Step of the service main that turns its arguments (the service name first) into
  // the program's settings, before the worker starts.
  void (*leeArgumentos)(int argc, char** argv);
  // The worker thread: does the service's work until it ends or the process does.
  void (*trabajo)();
};

// The four identity texts and the working directory of this process.
struct IdentidadServicio {
  std::string nombre;
  std::string nombreVisible;
  std::string dependencias;  // empty: none
  std::string descripcion;
  std::string directorio;    // absolute; the activity file and every relative file live there
};

// Limits of the identity texts (fields of 264 characters with their terminator).
inline constexpr std::size_t kMaxTextoIdentidad = 263;

// Program entry: sets the identity (the third word names an instance when the
// definition says so) and the working directory (the program's directory), then
// runs "install" [instance] or "remove", or hands control to the service
// dispatcher.  The status the program ends with: 0, or 1 when "install" or "remove"
// failed (it has printed why).  Started by hand (not by the manager), any other
// second word, or a fourth, is a usage error: a message on stderr and status 2,
// before anything is written.  The manager starts an instance with its word second.
int ArrancaServicio(int argc, char** argv, const DefinicionServicio& def);

// Exit status of a usage error of a service program.
inline constexpr int kSalidaUsoServicio = 2;

// Steps 1 and 2 of ArrancaServicio alone: identity and working directory.  The
// service programs do not call it; it lets tests set up the frame in-process.
void PreparaServicio(int argc, char** argv, const DefinicionServicio& def);

const IdentidadServicio& Identidad();

// The working directory of a service whose program is in `dirPrograma`: that folder,
// as a service takes its program's, unless it is the system's or not writable (an
// installed program in /usr/sbin).  Then the folder named after the service beside
// the service database `dirBase` (for the package: /var/lib/morvale/<service>
// beside /var/lib/morvale/scm), when there is one; else the program's folder still.
std::string CarpetaDeTrabajo(const std::string& dirPrograma, const std::string& servicio, const std::string& dirBase);

// Creates the service (own process, automatic start, LocalSystem) that runs this
// program, with the instance word (may be null) appended to its command line, then
// sets its description.  Prints what it does on stdout.  1 created, 0 otherwise.
int InstalaServicio(const char* nombre, const char* visible, const char* instancia, const char* dependencias,
                    const char* descripcion);

// Stops the service when it runs (printing a dot for each second it takes) and
// deletes it.  Prints what it does on stdout.  1 deleted, 0 otherwise.
int EliminaServicio(const char* nombre);

// The service main and the control handler registered with the dispatcher.
void ServicioMain(int argc, char** argv);
void ServicioHandler(uint32_t control);

// Runs the worker thread and waits for the stop event or the worker's end, calls the
// stop hook, reports STOPPED.  Returns after STOPPED was reported.
void FuncionActividadServicioMorvale();

// The stop hook the activity function calls once its wait ends; null for none.  Set
// by the worker once it has something to stop.
void RegistraGanchoParada(void (*gancho)());
