// The vocabulary the product's processes agree on: message names, the services a
// type code stands for, the server names of the domain configuration, and how the key
// base (ajustes.h) turns an identity into a TCP port.
#pragma once

#include <cstdint>

namespace mensa {

// Name of a message ID (low 16 bits), or null when the table has no row for it:
// only IDs with a row are accepted from peers.
const char* NombreMensaje(int msgId);

// Service name of a type (low 16 bits), or null when it has none.
const char* NombreServicioTabla(int type);

// Name under which the server of a type is listed in the domain configuration, or
// null when the table has no row (it is then listed under its decimal number).
const char* NombreServidor(int type);

// The TCP port of a queue: key base + type + instance, modulo 65536.
uint16_t PuertoQueue(int keyBase, int type, int instance);

}  // namespace mensa
