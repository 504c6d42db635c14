// The vocabulary the product's processes agree on: message names, the services a
// type code stands for, the server names of the domain configuration, and the key
// base that turns an identity into a TCP port.
#pragma once

#include <cstdint>

namespace mensa {

// Default base of all queue ports when MVL_IPC_KEY_BASE is not set.
inline constexpr int kKeyBaseDefecto = 8000;

// Name of a message ID (low 16 bits), or null when the table has no row for it:
// only IDs with a row are accepted from peers.
const char* NombreMensaje(int msgId);

// Service name of a type (low 16 bits), or null when it has none.
const char* NombreServicioTabla(int type);

// Name under which the server of a type is listed in the domain configuration, or
// null when the table has no row (it is then listed under its decimal number).
const char* NombreServidor(int type);

// Reads MVL_IPC_KEY_BASE (leading decimal digits; 0 when it has none; 8000 when
// unset), stores it as the key base and returns it.
int LeeKeyBase();
// The key base last read; 0 before the first queue is created.
int KeyBase();

// The TCP port of a queue: key base + type + instance, modulo 65536.
uint16_t PuertoQueue(int keyBase, int type, int instance);

}  // namespace mensa
