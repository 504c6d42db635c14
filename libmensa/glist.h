// A doubly linked list of untyped pointers with iterators, the store of the queue
// registry.  The list never owns what its elements point to.
//
// Every operation takes the address of the caller's handle (a list or an iterator)
// and checks the list's and the iterator's consistency on entry and before it
// returns; a failed check, or a missing handle, stops the process with the text of
// the expression that failed.
#pragma once

struct GlNode {
  GlNode* prev;
  GlNode* next;
  void* data;
};

struct GlList {
  GlNode* head;  // both null when the list is empty
  GlNode* tail;
};

// Iterator flags.  Neither bit: the iterator stands on `current`.
inline constexpr unsigned kGlAntesDelPrimero = 1u;   // before the first element
inline constexpr unsigned kGlDespuesDelUltimo = 2u;  // after the last element (both: empty list)

struct GlIter {
  GlList* list;
  GlNode* current;
  GlNode* last;  // where the iterator stood before its latest move: what GlRemove deletes
  unsigned flags;
};

// Directions of GlMove and GlRemove.
inline constexpr int kGlPrevio = 0;
inline constexpr int kGlSiguiente = 1;
inline constexpr int kGlPrimero = 2;
inline constexpr int kGlUltimo = 3;

// Places of GlInsert.
inline constexpr int kGlTrasActual = 0;
inline constexpr int kGlAlPrincipio = 1;
inline constexpr int kGlAlFinal = 2;
inline constexpr int kGlAntesDeActual = -1;

using GlMatch = int (*)(const void* data, const void* key);

// New empty list stored in *list; null (handle untouched) when memory is short.
GlList* GlCreate(GlList** list);
// 1 when the list has no element.
int GlIsEmpty(GlList** list);
// New iterator before the first element (and after the last when the list is
// empty), stored in *iter; null (handle untouched) when memory is short.
GlIter* GlIterNew(GlIter** iter, GlList** list);
// Frees the iterator and nulls the handle.
void GlIterFree(GlIter** iter);
// Moves the iterator; data of the element it then stands on, or null.
void* GlMove(GlIter** iter, int direction);
// Inserts data relative to the iterator, whose position does not change.
// 0 when inserted, 1 when not.
int GlInsert(GlIter** iter, void* data, int place);
// Moves the iterator in `direction` and unlinks the element it stood on; that
// element's data, or null when the iterator stood on none.  The data is the caller's.
void* GlRemove(GlIter** iter, int direction);
// First data in list order that `match` accepts with `key`, iterator on it; null.
void* GlSearch(GlIter** iter, GlMatch match, const void* key);

// The consistency checks, public so that tests can show what they accept.
bool WellFormedList(const GlList* list);
bool WellFormedIter(const GlIter* iter);
