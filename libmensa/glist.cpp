/*
 * A doubly linked list of opaque data pointers, walked through separately allocated iterators. An
 * iterator is on a node when its flags are zero, otherwise before the first or after the last
 * element; a new iterator on an empty list is both. Each public call checks list and iterator on
 * entry and on exit, so each costs a walk of the list. Mueve stores the node it leaves in `last`,
 * which GlRemove then unlinks.
 */
#include "libmensa/glist.h"

#include "common/strutils/asercion.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {


// Reports the text and the line of use through FallaAsercion when the expression is false.
#define GL_ASSERT(expr, texto)                              \
  do {                                                      \
    if (!(expr)) FallaAsercion(texto, "glist", __LINE__);   \
  } while (0)

GlList* C2Lst(GlList* l) { return l; }
GlIter* C2Itr(GlIter* i) { return i; }

bool EsNodoDe(const GlList* list, const GlNode* nodo) {
  for (const GlNode* n = list->head; n != nullptr; n = n->next)
    if (n == nodo) return true;
  return false;
}

// An iterator is on an element only when no edge flag is set.
bool EnElemento(const GlIter* it) { return it->flags == 0; }

// Checks shared by every iterator operation, on entry and on the way out.
void CompruebaIter(GlIter** iter) {
  GL_ASSERT(iter != nullptr && *iter != nullptr, "iter!=NULL && *iter != NULL");
  GlIter* iiter = *iter;
  GL_ASSERT(WellFormedList(iiter->list), "WellFormedList(iiter->list)");
  GL_ASSERT(WellFormedIter(C2Itr(*iter)), "WellFormedIter(C2Itr(*iter))");
}

void CompruebaLista(GlList** list) {
  GL_ASSERT(list != nullptr && *list != nullptr, "list!=NULL && *list != NULL");
  GL_ASSERT(WellFormedList(C2Lst(*list)), "WellFormedList(C2Lst(*list))");
}

// Null on a failed allocation, so the inserters return false with the list unchanged.
GlNode* NuevoNodo(void* data) { return new (std::nothrow) GlNode{nullptr, nullptr, data}; }

bool InsertaAlPrincipio(GlList* l, void* data) {
  GlNode* n = NuevoNodo(data);
  if (n == nullptr) return false;
  n->next = l->head;
  if (l->head != nullptr) l->head->prev = n;
  l->head = n;
  if (l->tail == nullptr) l->tail = n;
  return true;
}

bool InsertaAlFinal(GlList* l, void* data) {
  GlNode* n = NuevoNodo(data);
  if (n == nullptr) return false;
  n->prev = l->tail;
  if (l->tail != nullptr) l->tail->next = n;
  l->tail = n;
  if (l->head == nullptr) l->head = n;
  return true;
}

// Links a new node between two neighbours that are both nodes of the list.
bool InsertaEntre(GlNode* antes, GlNode* despues, void* data) {
  GlNode* n = NuevoNodo(data);
  if (n == nullptr) return false;
  n->prev = antes;
  n->next = despues;
  antes->next = n;
  despues->prev = n;
  return true;
}

// Before the first element this inserts at the head, and on the tail it appends; after the last it
// fails.
bool InsertaTras(GlIter* it, void* data) {
  if (it->flags & kGlDespuesDelUltimo) return false;
  if (it->flags & kGlAntesDelPrimero) return InsertaAlPrincipio(it->list, data);
  if (it->current == it->list->tail) return InsertaAlFinal(it->list, data);
  return InsertaEntre(it->current, it->current->next, data);
}

// The mirror of InsertaTras: before the first it fails, and after the last it appends.
bool InsertaAntes(GlIter* it, void* data) {
  if (it->flags & kGlAntesDelPrimero) return false;
  if (it->flags & kGlDespuesDelUltimo) return InsertaAlFinal(it->list, data);
  if (it->current == it->list->head) return InsertaAlPrincipio(it->list, data);
  return InsertaEntre(it->current->prev, it->current, data);
}

// `last` is set before moving, and is null when the iterator is off an element. Previous from
// after the last lands on the tail, and stepping past the head leaves current null with the
// before-the-first flag; next mirrors this. Unknown directions leave the position unchanged.
void* Mueve(GlIter* it, int direction) {
  it->last = EnElemento(it) ? it->current : nullptr;
  GlList* l = it->list;
  if (l->head == nullptr) return nullptr;
  switch (direction) {
    case kGlPrevio:
      if (it->flags & kGlDespuesDelUltimo) {
        it->current = l->tail;
        it->flags &= ~kGlDespuesDelUltimo;
      } else if (!(it->flags & kGlAntesDelPrimero)) {
        it->current = it->current->prev;
        if (it->current == nullptr) it->flags |= kGlAntesDelPrimero;
      }
      break;
    case kGlSiguiente:
      if (it->flags & kGlAntesDelPrimero) {
        it->current = l->head;
        it->flags &= ~kGlAntesDelPrimero;
      } else if (!(it->flags & kGlDespuesDelUltimo)) {
        it->current = it->current->next;
        if (it->current == nullptr) it->flags |= kGlDespuesDelUltimo;
      }
      break;
    case kGlPrimero:
      it->current = l->head;
      // First and Last clear both flags; an empty list has already returned, keeping its edge
      // flags.
      it->flags = 0;
      break;
    case kGlUltimo:
      it->current = l->tail;
      it->flags = 0;
      break;
    default:
      break;
  }
  return EnElemento(it) ? it->current->data : nullptr;
}

}  // namespace

bool WellFormedList(const GlList* list) {
  if (list == nullptr) return false;
  if (list->head == nullptr || list->tail == nullptr) return list->head == nullptr && list->tail == nullptr;
  // With the head's prev null and every next's prev pointing back, a circular list
  // fails a check before the walk could come round again.
  if (list->head->prev != nullptr) return false;
  for (const GlNode* n = list->head; n != nullptr; n = n->next) {
    if (n->next != nullptr && n->next->prev != n) return false;
    if (n->prev != nullptr && n->prev->next != n) return false;
    // Only the tail may end the chain, and only the head may start it.
    if (n->next == nullptr && n != list->tail) return false;
    if (n->prev == nullptr && n != list->head) return false;
  }
  return true;
}

bool WellFormedIter(const GlIter* iter) {
  if (iter == nullptr || iter->list == nullptr) return false;
  // Flags above 3 are rejected, and 3 is accepted only for an empty list.
  if (iter->flags > 3) return false;
  const bool vacia = iter->list->head == nullptr;
  if (iter->flags == 3 && !vacia) return false;
  if (iter->flags == 0 && (iter->current == nullptr || !EsNodoDe(iter->list, iter->current))) return false;
  if (iter->last != nullptr && !EsNodoDe(iter->list, iter->last)) return false;
  return true;
}

GlList* GlCreate(GlList** list) {
  if (list == nullptr) return nullptr;
  GlList* nueva = new (std::nothrow) GlList{nullptr, nullptr};
  if (nueva == nullptr) return nullptr;
  *list = nueva;
  CompruebaLista(list);
  return nueva;
}

int GlIsEmpty(GlList** list) {
  CompruebaLista(list);
  return (*list)->head == nullptr ? 1 : 0;
}

// Starts before the first element, and on an empty list also after the last.
GlIter* GlIterNew(GlIter** iter, GlList** list) {
  CompruebaLista(list);
  GL_ASSERT(iter != nullptr, "iter != NULL && *iter != NULL");
  GlIter* nuevo = new (std::nothrow) GlIter{*list, nullptr, nullptr, kGlAntesDelPrimero};
  if (nuevo == nullptr) return nullptr;
  if ((*list)->head == nullptr) nuevo->flags |= kGlDespuesDelUltimo;
  *iter = nuevo;
  CompruebaIter(iter);
  return nuevo;
}

// Frees the iterator only, not its list, and nulls the caller's pointer.
void GlIterFree(GlIter** iter) {
  GL_ASSERT(iter != nullptr && *iter != nullptr, "iter != NULL && *iter != NULL");
  delete *iter;
  *iter = nullptr;
}

void* GlMove(GlIter** iter, int direction) {
  CompruebaIter(iter);
  void* data = Mueve(*iter, direction);
  CompruebaIter(iter);
  return data;
}

// 0 when a node was linked; 1 when allocation failed, the position has no side to insert on, or
// place is unknown.
int GlInsert(GlIter** iter, void* data, int place) {
  CompruebaIter(iter);
  GlIter* it = *iter;
  const bool vacia = it->list->head == nullptr;
  bool hecho = false;
  switch (place) {
    case kGlTrasActual: hecho = InsertaTras(it, data); break;
    case kGlAlPrincipio: hecho = InsertaAlPrincipio(it->list, data); break;
    case kGlAlFinal: hecho = InsertaAlFinal(it->list, data); break;
    case kGlAntesDeActual: hecho = InsertaAntes(it, data); break;
    default: break;
  }
  // The iterator of an empty list is on both sides at once; now that there is an
  // element it is before it.
  if (vacia && hecho) it->flags &= ~kGlDespuesDelUltimo;
  CompruebaIter(iter);
  return hecho ? 0 : 1;
}

// Moves first, so `last` is the node the iterator stood on, then unlinks and frees it and returns
// its data; where the iterator ends depends on the direction. When it still stands on that node,
// as with an unknown direction or First on the head, it is reset before the first element. Off an
// element nothing is removed and null is returned.
void* GlRemove(GlIter** iter, int direction) {
  CompruebaIter(iter);
  GlIter* it = *iter;
  GlList* l = it->list;
  if (l->head == nullptr || !EnElemento(it)) return nullptr;
  Mueve(it, direction);
  GlNode* victima = it->last;
  if (victima->prev != nullptr) victima->prev->next = victima->next;
  else l->head = victima->next;
  if (victima->next != nullptr) victima->next->prev = victima->prev;
  else l->tail = victima->prev;
  if (EnElemento(it) && it->current == victima) {
    it->current = nullptr;
    it->flags = kGlAntesDelPrimero | (l->head == nullptr ? kGlDespuesDelUltimo : 0u);
  }
  void* data = victima->data;
  delete victima;
  it->last = nullptr;
  CompruebaIter(iter);
  return data;
}

// Restarts at the first element and stops on the first datum that match calls non-zero, leaving
// the iterator there; with no match it ends after the last and returns null.
void* GlSearch(GlIter** iter, GlMatch match, const void* key) {
  CompruebaIter(iter);
  void* encontrado = nullptr;
  for (void* d = Mueve(*iter, kGlPrimero); EnElemento(*iter); d = Mueve(*iter, kGlSiguiente)) {
    if (match(d, key) != 0) {
      encontrado = d;
      break;
    }
  }
  CompruebaIter(iter);
  return encontrado;
}
