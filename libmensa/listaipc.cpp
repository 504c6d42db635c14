/*
 * Keeps the queue registry as a list of heap-allocated IpcQueueEntry records behind one mutex.
 * Each exported function takes that mutex, walks the list with a fresh Recorrido, and uses the
 * first match in list order. InsertMyId creates the list and puts the own entry at the front, and
 * InsertId appends peers. g_nEntradas goes up with each insert and down with each delete. The list
 * never owns its data, so entries are allocated here and deleted here after GlRemove hands them
 * back.
 */
#include "libmensa/listaipc.h"

#include <mutex>
#include <new>

#include "common/alarma/alarma.h"
#include "libmensa/glist.h"
#include "libmensa/ipclog.h"

namespace {

using mensa::ErrorIpc;
using mensa::kFuenteListaIpc;
using mensa::Operacion;

// Absent until the first InsertMyId; never destroyed.
GlList* g_lRegistro = nullptr;
// Entries in the registry.  Counting them by walking the list would cost a walk of
// the list at every step (every list operation checks the whole list).
int g_nEntradas = 0;

// The registry is reached from the polling thread and from callers that send or
// close without the API lock; this lock keeps each registry step whole.  It is
// held only inside this module and never across a socket call.
std::mutex g_mtxRegistro;

// Widens through uint32_t so that a negative instance logs as its unsigned 32-bit value under %lu;
// for example, -1 prints 4294967295.
unsigned long SinSigno(int32_t v) { return static_cast<unsigned long>(static_cast<uint32_t>(v)); }

// An iterator that frees itself: every registry step walks with a fresh one.
class Recorrido {
 public:
  // GlIterNew leaves it_ null when memory is short, so every user checks valido() first. Each user
  // builds one only after g_lRegistro exists.
  Recorrido() { GlIterNew(&it_, &g_lRegistro); }
  ~Recorrido() {
    if (it_ != nullptr) GlIterFree(&it_);
  }
  Recorrido(const Recorrido&) = delete;
  Recorrido& operator=(const Recorrido&) = delete;
  bool valido() const { return it_ != nullptr; }
  GlIter** h() { return &it_; }
  // After moving past the last element the after-last flag is set, which ends the loop in
  // ListaQueues. On an empty list, moving to the first element sets both flags, so that loop never
  // runs.
  bool enElemento() const { return it_->flags == 0; }

 private:
  GlIter* it_ = nullptr;
};

IpcQueueEntry* Entrada(void* d) { return static_cast<IpcQueueEntry*>(d); }

// Does not exclude QUEUE_OWN, so FindQId can return the own queue's qid.
int CoincideId(const void* d, const void* k) {
  auto* e = static_cast<const IpcQueueEntry*>(d);
  auto* id = static_cast<const IpcClientId*>(k);
  return e->type == id->type && e->instance == id->instance;
}

// Skipping QUEUE_OWN means a peer lookup or delete on the listener's qid never reaches the own
// entry.
int CoincidePeerQid(const void* d, const void* k) {
  auto* e = static_cast<const IpcQueueEntry*>(d);
  return e->qid == *static_cast<const int*>(k) && e->kind != QUEUE_OWN;
}

// A peer entry of that identity on that connection.
struct ParConexion {
  int qid;
  IpcClientId id;
};

int CoincideParConexion(const void* d, const void* k) {
  auto* e = static_cast<const IpcQueueEntry*>(d);
  auto* p = static_cast<const ParConexion*>(k);
  return e->qid == p->qid && e->type == p->id.type && e->instance == p->id.instance && e->kind != QUEUE_OWN;
}

// The returned pointer stays valid only while the caller holds g_mtxRegistro, because entries are
// deleted under that lock.
IpcQueueEntry* Primera() {
  if (g_lRegistro == nullptr) return nullptr;
  Recorrido r;
  if (!r.valido()) return nullptr;
  return Entrada(GlMove(r.h(), kGlPrimero));
}

IpcQueueEntry* BuscaPeer(Recorrido& r, int qid) { return Entrada(GlSearch(r.h(), CoincidePeerQid, &qid)); }

}  // namespace

int InsertMyId(int qid, IpcClientId own) {
  std::lock_guard<std::mutex> lock(g_mtxRegistro);
  if (g_lRegistro == nullptr && GlCreate(&g_lRegistro) == nullptr) {
    ErrorIpc(kFuenteListaIpc, 0, "%s.InsertMyId: Out of memory", Operacion());
    return -1;
  }
  IpcQueueEntry* primera = Primera();
  // Only a different type is refused. A repeated call with the same type passes and puts another
  // own entry at the front.
  if (primera != nullptr && primera->kind == QUEUE_OWN && primera->type != own.type) {
    ErrorIpc(kFuenteListaIpc, 1, "%s.InsertMyId: Ya hay otra QUEUE_OWN", Operacion());
    return -1;
  }
  auto* e = new (std::nothrow) IpcQueueEntry{qid, own.type, own.instance, QUEUE_OWN};
  Recorrido r;
  // Any of the three failures ends here. Deleting a null e does nothing, so a single cleanup
  // covers all cases.
  if (e == nullptr || !r.valido() || GlInsert(r.h(), e, kGlAlPrincipio) != 0) {
    delete e;
    ErrorIpc(kFuenteListaIpc, 0, "%s.InsertMyId: Out of memory", Operacion());
    return -1;
  }
  ++g_nEntradas;
  Alarma(2, "Agregado mi QID %d (Type:%d, Instance:%lu) a la lista. N. elementos:%d\n", qid, own.type,
         SinSigno(own.instance), g_nEntradas);
  return 0;
}

int InsertId(int qid, IpcClientId peer, int kind) {
  std::lock_guard<std::mutex> lock(g_mtxRegistro);
  // Only checks that the list has at least one entry; it does not check that the first entry is
  // the own one.
  if (g_lRegistro == nullptr || GlIsEmpty(&g_lRegistro)) {
    ErrorIpc(kFuenteListaIpc, 0, "%s.InsertId: lista vacia", Operacion());
    return -1;
  }
  Recorrido r;
  const ParConexion par{qid, peer};
  // A repeated pair of qid and identity returns 0 without adding anything. The same iterator is
  // reused because kGlAlFinal appends wherever it stands.
  if (r.valido() && GlSearch(r.h(), CoincideParConexion, &par) != nullptr) return 0;
  auto* e = new (std::nothrow) IpcQueueEntry{qid, peer.type, peer.instance, kind};
  if (e == nullptr || !r.valido() || GlInsert(r.h(), e, kGlAlFinal) != 0) {
    delete e;
    ErrorIpc(kFuenteListaIpc, 0, "%s.InsertId: Out of memory", Operacion());
    return -1;
  }
  ++g_nEntradas;
  Alarma(2, "Agregado QID %d (Type:%d, Instance:%lu) a la lista. N. elementos:%d\n", qid, peer.type,
         SinSigno(peer.instance), g_nEntradas);
  return 0;
}

int GetMyQueueId() {
  std::lock_guard<std::mutex> lock(g_mtxRegistro);
  IpcQueueEntry* primera = Primera();
  if (primera == nullptr) return -1;
  // Even when the first entry is not QUEUE_OWN, its qid is still returned after the error line.
  if (primera->kind != QUEUE_OWN) ErrorIpc(kFuenteListaIpc, 1, "%s.GetMyQueueId: No es  QUEUE_OWN", Operacion());
  return primera->qid;
}

void GetMyQueue(IpcQueueEntry* out) {
  std::lock_guard<std::mutex> lock(g_mtxRegistro);
  IpcQueueEntry* primera = Primera();
  *out = primera != nullptr ? *primera : IpcQueueEntry{-1, 0, 0, 0};
}

int FindQId(IpcClientId id) {
  std::lock_guard<std::mutex> lock(g_mtxRegistro);
  if (g_lRegistro == nullptr) return -1;
  Recorrido r;
  if (!r.valido()) return -1;
  IpcQueueEntry* e = Entrada(GlSearch(r.h(), CoincideId, &id));
  return e != nullptr ? e->qid : -1;
}

IpcClientId GetClientFromQId(int qid) {
  std::lock_guard<std::mutex> lock(g_mtxRegistro);
  if (g_lRegistro == nullptr) return {0, 0};
  Recorrido r;
  if (!r.valido()) return {0, 0};
  IpcQueueEntry* e = BuscaPeer(r, qid);
  return e != nullptr ? IpcClientId{e->type, e->instance} : IpcClientId{0, 0};
}

namespace {

// Deletes the first peer entry on qid, with its line; false when there is none
// (the line then names process 0:0 when `lineaSiNinguna`).
bool BorraPrimera(Recorrido& r, int qid, bool lineaSiNinguna) {
  IpcQueueEntry* e = BuscaPeer(r, qid);
  if (e == nullptr && !lineaSiNinguna) return false;
  // Logged before the null check, so DelQueueID prints process 0:0 when no peer matches.
  Alarma(2, "DelQueueID(%d): Proceso %d:%d\n", qid, e != nullptr ? e->type : 0, e != nullptr ? e->instance : 0);
  if (e == nullptr) return false;
  // GlRemove unlinks the entry the search left the iterator on and returns its data, which must be
  // deleted here.
  delete Entrada(GlRemove(r.h(), kGlPrevio));
  --g_nEntradas;
  return true;
}

}  // namespace

void DelQueueID(int qid) {
  std::lock_guard<std::mutex> lock(g_mtxRegistro);
  if (g_lRegistro == nullptr) return;
  Recorrido r;
  if (!r.valido()) return;
  BorraPrimera(r, qid, true);
}

int DelQueueIDs(int qid) {
  std::lock_guard<std::mutex> lock(g_mtxRegistro);
  if (g_lRegistro == nullptr) return 0;
  Recorrido r;
  if (!r.valido()) return 0;
  int n = 0;
  while (BorraPrimera(r, qid, false)) ++n;
  return n;
}

int CountQueues() {
  std::lock_guard<std::mutex> lock(g_mtxRegistro);
  if (g_lRegistro == nullptr) return -1;
  return g_nEntradas;
}

std::vector<IpcQueueEntry> ListaQueues() {
  std::vector<IpcQueueEntry> copia;
  std::lock_guard<std::mutex> lock(g_mtxRegistro);
  if (g_lRegistro == nullptr) return copia;
  Recorrido r;
  if (!r.valido()) return copia;
  // Copies each entry by value, so callers can send or print after the registry lock is released.
  for (void* d = GlMove(r.h(), kGlPrimero); r.enElemento(); d = GlMove(r.h(), kGlSiguiente)) copia.push_back(*Entrada(d));
  return copia;
}
