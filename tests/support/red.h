// Test support: loopback sockets with deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/proceso.h"

namespace prueba {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
uint16_t PuertoLibre();

// A listening socket on 127.0.0.1 (port 0: chosen by the system); *puerto gets it.
int Escucha(uint16_t* puerto, uint16_t pedido = 0);

// Connects to 127.0.0.1:puerto; -1 when refused.
int Conecta(uint16_t puerto);

// Connects, retrying until the deadline (a program that has just started).
int ConectaCuando(uint16_t puerto, Plazo plazo = 10s);

// Accepts one connection within the deadline; -1 otherwise.
int Acepta(int escucha, Plazo plazo = 10s);

// Sends all bytes; false when the connection failed.
bool EnviaTodo(int fd, const std::string& datos);

// Reads exactly n bytes within the deadline; returns what arrived (shorter when the
// peer closed or the deadline passed).
std::string RecibeN(int fd, size_t n, Plazo plazo = 10s);

// Reads until the peer closes or the deadline passes.
std::string RecibeHastaCierre(int fd, Plazo plazo = 10s);

// True when the peer closes (or resets) within the deadline without sending more.
bool CerradoPorPar(int fd, Plazo plazo = 10s);

}  // namespace prueba
