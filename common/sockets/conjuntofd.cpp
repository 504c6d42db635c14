/*
 * Keeps each list of a ConjuntoFd as a small array in the order sockets were added, and builds
 * PollFdSet on that. PollFdSet lays all read entries, then all write entries, into one poll()
 * array, waits, and shrinks each list in place to its ready sockets. Mode 1 or 2 picks a list; any
 * other mode means both lists for adding and removing, and no list for queries.
 */
#include "common/sockets/conjuntofd.h"

#include "common/sockets/sockets.h"

namespace {

// Null for any mode but 1 or 2: adding and removing then act on both lists, while counting and
// querying answer 0 or false.
ConjuntoFdLista* Lista(ConjuntoFd* set, int modo) {
  if (modo == kFdLectura) return &set->lectura;
  if (modo == kFdEscritura) return &set->escritura;
  return nullptr;
}

const ConjuntoFdLista* Lista(const ConjuntoFd* set, int modo) {
  return Lista(const_cast<ConjuntoFd*>(set), modo);
}

bool Contiene(const ConjuntoFdLista& l, int sock) {
  for (int i = 0; i < l.n; ++i)
    if (l.s[i] == sock) return true;
  return false;
}

void Anade(ConjuntoFdLista& l, int sock) {
  // A full list drops the socket without a word; a duplicate is ignored, so a socket is in each
  // list at most once.
  if (l.n >= kMaxConjuntoFd || Contiene(l, sock)) return;
  l.s[l.n++] = sock;
}

void Quita(ConjuntoFdLista& l, int sock) {
  for (int i = 0; i < l.n; ++i) {
    if (l.s[i] == sock) {
      // Shifts the tail left one place, so the order of addition is kept.
      for (int j = i + 1; j < l.n; ++j) l.s[j - 1] = l.s[j];
      --l.n;
      return;
    }
  }
}

}  // namespace

void ConjuntoFdVacia(ConjuntoFd* set) {
  set->lectura.n = 0;
  set->escritura.n = 0;
}

void ConjuntoFdAnade(int sock, ConjuntoFd* set, int modo) {
  if (ConjuntoFdLista* l = Lista(set, modo)) {
    Anade(*l, sock);
    return;
  }
  Anade(set->lectura, sock);
  Anade(set->escritura, sock);
}

bool ConjuntoFdActivo(int sock, const ConjuntoFd* set, int modo) {
  const ConjuntoFdLista* l = Lista(set, modo);
  return l != nullptr && Contiene(*l, sock);
}

void ConjuntoFdQuita(int sock, ConjuntoFd* set, int modo) {
  if (ConjuntoFdLista* l = Lista(set, modo)) {
    Quita(*l, sock);
    return;
  }
  Quita(set->lectura, sock);
  Quita(set->escritura, sock);
}

int ConjuntoFdCuenta(const ConjuntoFd* set, int modo) {
  const ConjuntoFdLista* l = Lista(set, modo);
  return l == nullptr ? 0 : l->n;
}

int ConjuntoFdSocket(int indice, const ConjuntoFd* set, int modo) {
  const ConjuntoFdLista* l = Lista(set, modo);
  // 0 also answers an index outside 0..n-1, so check the index against ConjuntoFdCuenta first.
  if (l == nullptr || indice < 0 || indice >= l->n) return 0;
  return l->s[indice];
}

int PollFdSet(ConjuntoFd* set, int timeoutMs) {
  const int nl = set->lectura.n;
  const int ne = set->escritura.n;
  // Sized for both lists full: read entries at 0..nl-1, write entries from nl on.
  struct pollfd fds[2 * kMaxConjuntoFd];
  for (int i = 0; i < nl; ++i) fds[i] = sockets::EntradaEspera(set->lectura.s[i], POLLIN);
  for (int i = 0; i < ne; ++i) fds[nl + i] = sockets::EntradaEspera(set->escritura.s[i], POLLOUT);
  if (sockets::Espera(fds, static_cast<std::size_t>(nl + ne), timeoutMs < 0 ? -1 : timeoutMs) < 0) return -1;
  int listos = 0;
  bool invalido = false;
  // Keeps in place, in order, the sockets whose entry reported the wanted event, a hang-up or an
  // error. For example, a read list {4,7,9} with only 7 readable leaves n=1 and s[0]=7.
  auto filtra = [&](ConjuntoFdLista& l, int base, short eventos) {
    int k = 0;
    for (int i = 0; i < l.n; ++i) {
      short rev = fds[base + i].revents;
      if (rev & POLLNVAL) invalido = true;
      if (rev & (eventos | POLLHUP | POLLERR)) l.s[k++] = l.s[i];
    }
    l.n = k;
    listos += k;
  };
  filtra(set->lectura, 0, POLLIN);
  // nl was saved before filtering shrank lectura.n, so the write entries are still found at their
  // original offset.
  filtra(set->escritura, nl, POLLOUT);
  // select() refuses a set holding a closed descriptor; keep that answer.
  if (invalido) {
    sockets::PonError(sockets::kErrCerrado);
    return -1;
  }
  return listos;
}
