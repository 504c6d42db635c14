// Socket sets and the readability wait shared by the gateway and libmensa.
//
// A ConjuntoFd is a pair of sets (read, write) of at most 500 sockets each, kept in
// the order they were added.  PollFdSet waits with poll() (never select(): a
// gateway with 500 calls in relay holds descriptors far above FD_SETSIZE) and
// leaves in the sets only the sockets that are ready.  Sockets are held as ints (see
// common/sockets/red.h).
#pragma once

inline constexpr int kMaxConjuntoFd = 500;

struct ConjuntoFdLista {
  int n;
  int s[kMaxConjuntoFd];
};

struct ConjuntoFd {
  ConjuntoFdLista lectura;
  ConjuntoFdLista escritura;
};

// Modes: 1 read set, 2 write set.
inline constexpr int kFdLectura = 1;
inline constexpr int kFdEscritura = 2;

void ConjuntoFdVacia(ConjuntoFd* set);
// Adds to the read set (1), the write set (2) or both (other): unless present or full.
void ConjuntoFdAnade(int sock, ConjuntoFd* set, int modo);
// True when the socket is in (after a wait: ready in) the chosen set; other modes false.
bool ConjuntoFdActivo(int sock, const ConjuntoFd* set, int modo);
// Removes the socket from the chosen set(s) (other modes: both), keeping the order.
void ConjuntoFdQuita(int sock, ConjuntoFd* set, int modo);
// Number of sockets in the chosen set; other modes 0.
int ConjuntoFdCuenta(const ConjuntoFd* set, int modo);
// Socket at position `indice` of the chosen set; other modes (or outside) 0.
int ConjuntoFdSocket(int indice, const ConjuntoFd* set, int modo);

// Waits until a socket of either set is ready or `timeoutMs` passes (-1: no limit).
// Returns the number of ready sockets, 0 on time-out, -1 on error (the socket error
// set: sockets::UltimoError()).
// A closed or failed connection counts as readable, as it does for select().
int PollFdSet(ConjuntoFd* set, int timeoutMs);
