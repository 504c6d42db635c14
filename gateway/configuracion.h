// The configuration a call is set up with: a copy of the running configuration and of
// the allowed hosts, made when they change and shared by every call that starts
// while it is the newest.  A reload publishes a new one at once; a call in its set-up
// phase keeps the one it started with until it is done with it, so a reload never
// waits for calls and never changes routes under one.  Nothing in it changes once it
// is published, but each route's active host, which the calls on it move.
#pragma once

#include <memory>

#include "gateway/leerconfproxy/leerconfproxy.h"

struct Configuracion {
  EntornoProxy entorno{};
  char ipsPermitidas[kMaxIpsPermitidas][kLargoIp]{};
  int nIpsPermitidas = 0;  // at most kMaxIpsPermitidas

  Configuracion() = default;
  ~Configuracion() { BorrarEntornoProxy(&entorno); }
  Configuracion(const Configuracion&) = delete;
  Configuracion& operator=(const Configuracion&) = delete;
};

using PConfiguracion = std::shared_ptr<Configuracion>;

// A copy of g_EntornoProxy and the allowed hosts as they are now.  Made on the
// thread that changes them (start-up and the reload's apply step).
PConfiguracion CopiaConfiguracion();
