// The rules a caller meets before its call begins: the limit of calls in relay, and a
// place in the set-up phase (the flood rule and the share of one address; their
// counts live in gateway/estado.h).  The accept side judges a caller as it takes it;
// a call through a trusted balancer is judged once its PROXY header has said who the
// caller is, on the loop that reads it.
#pragma once

#include <cstdint>

#include "gateway/contadores.h"
#include "gateway/estado.h"

// What the rules decided of a caller: its call starts, or why not.
enum class Veredicto { kAdmitida, kExcesoRelay, kSinPlaza, kSinPlazaIp };

// Judges the caller from `ipRed` (network order).  Admitted: `ficha` holds its place
// in the set-up phase, which its call gives back when that phase ends.
Veredicto JuzgaLlamante(uint32_t ipRed, FichaApertura& ficha);

// A refused caller from `ip` (its numeric text) on `sock`: the journal line that says
// why, the release record when the relay limit was the rule, and the refusal counted
// for its listener (`escucha`) and the loop (`bucle`).  The caller closes `sock`.
void RechazaLlamante(int sock, const char* ip, Veredicto v, CifrasEscucha& escucha, CifrasBucle& bucle);
