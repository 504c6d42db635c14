// The generic list under the registry: iterator moves, insertions and removals
// at every edge, and the consistency checks that stop the process.
#include "libmensa/glist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// One scripted call on the iterator; its result is compared as text, with a null data pointer read
// as "" and GlInsert's int turned into "0" or "1".
struct Paso {
  enum Op { kMove, kInsert, kRemove, kSearch } op;
  int arg;             // direction or place
  const char* dato;    // insert: the element; search: the key
  const char* espera;  // move/remove/search: the data returned ("" for none); insert: "0" or "1"
};

// From the cases below, flags bit 1 (value 1) means before the first element, bit 2 (value 2)
// after the last, 3 both (an empty list), 0 on an element. Move takes 0 previous, 1 next, 2 first,
// 3 last; insert takes 1 front, 2 end, 0 after current, -1 before current; remove takes 0 moving
// back, 1 moving on, 2 not moving.
struct Caso {
  const char* nombre;
  std::vector<const char*> inicial;
  std::vector<Paso> pasos;
  std::string lista;  // the elements afterwards, in order
  unsigned flags;     // the iterator's flags afterwards
};

// Equality predicate for GlSearch: nonzero when the stored string and the key match.
int Iguales(const void* d, const void* k) { return strcmp(static_cast<const char*>(d), static_cast<const char*>(k)) == 0; }

// Walks from head through next, joining the one-letter strings, so the list reads back in order,
// e.g. "aybxc".
std::string Contenido(GlList* l) {
  std::string s;
  for (GlNode* n = l->head; n != nullptr; n = n->next) s += static_cast<const char*>(n->data);
  return s;
}

// A null result becomes "", so "no element" compares equal to an expected "".
std::string Texto(void* d) { return d != nullptr ? static_cast<const char*>(d) : ""; }

// The list keeps the pointer it is given; the strings are literals that the tests only read back.
void* D(const char* s) { return const_cast<char*>(s); }

const Caso kCasos[] = {
    {"a new iterator on an empty list is on both sides", {}, {{Paso::kMove, 1, nullptr, ""}}, "", 3},
    {"inserting at the front of an empty list clears bit 1; next returns the element",
     {},
     {{Paso::kInsert, 1, "x", "0"}, {Paso::kMove, 1, nullptr, "x"}},
     "x",
     0},
    {"inserting at the end of an empty list", {}, {{Paso::kInsert, 2, "x", "0"}}, "x", 1},
    {"after current fails on an empty list (after the last)", {}, {{Paso::kInsert, 0, "x", "1"}}, "", 3},
    {"after current fails after the last element",
     {"a"},
     {{Paso::kMove, 3, nullptr, "a"}, {Paso::kMove, 1, nullptr, ""}, {Paso::kInsert, 0, "x", "1"}},
     "a",
     2},
    {"before current fails before the first element", {"a"}, {{Paso::kInsert, -1, "x", "1"}}, "a", 1},
    {"after current before the first element goes to the front", {"a"}, {{Paso::kInsert, 0, "x", "0"}}, "xa", 1},
    {"before current after the last element goes to the end",
     {"a"},
     {{Paso::kMove, 1, nullptr, "a"}, {Paso::kMove, 1, nullptr, ""}, {Paso::kInsert, -1, "x", "0"}},
     "ax",
     2},
    {"after the tail appends, and the iterator stays",
     {"a", "b"},
     {{Paso::kMove, 3, nullptr, "b"}, {Paso::kInsert, 0, "x", "0"}, {Paso::kMove, 1, nullptr, "x"}},
     "abx",
     0},
    {"before the head prepends",
     {"a", "b"},
     {{Paso::kMove, 2, nullptr, "a"}, {Paso::kInsert, -1, "x", "0"}, {Paso::kMove, 0, nullptr, "x"}},
     "xab",
     0},
    {"inside the list, on both sides of current",
     {"a", "b", "c"},
     {{Paso::kMove, 2, nullptr, "a"},
      {Paso::kMove, 1, nullptr, "b"},
      {Paso::kInsert, 0, "x", "0"},
      {Paso::kInsert, -1, "y", "0"}},
     "aybxc",
     0},
    {"an unknown place fails", {"a"}, {{Paso::kInsert, 5, "x", "1"}}, "a", 1},
    {"previous before the first stays there; next comes back to the head",
     {"a", "b"},
     {{Paso::kMove, 0, nullptr, ""},
      {Paso::kMove, 1, nullptr, "a"},
      {Paso::kMove, 0, nullptr, ""},
      {Paso::kMove, 1, nullptr, "a"}},
     "ab",
     0},
    {"next after the last stays there; previous comes back to the tail",
     {"a", "b"},
     {{Paso::kMove, 3, nullptr, "b"},
      {Paso::kMove, 1, nullptr, ""},
      {Paso::kMove, 1, nullptr, ""},
      {Paso::kMove, 0, nullptr, "b"}},
     "ab",
     0},
    {"an unknown direction does not move", {"a", "b"}, {{Paso::kMove, 2, nullptr, "a"}, {Paso::kMove, 9, nullptr, "a"}}, "ab", 0},
    {"removing the first moving back leaves the iterator before the first",
     {"a", "b"},
     {{Paso::kMove, 2, nullptr, "a"}, {Paso::kRemove, 0, nullptr, "a"}},
     "b",
     1},
    {"removing the only element leaves an empty list, iterator before the first",
     {"a"},
     {{Paso::kMove, 2, nullptr, "a"}, {Paso::kRemove, 0, nullptr, "a"}},
     "",
     1},
    {"removing the last moving on leaves the iterator after the last",
     {"a", "b"},
     {{Paso::kMove, 3, nullptr, "b"}, {Paso::kRemove, 1, nullptr, "b"}, {Paso::kMove, 0, nullptr, "a"}},
     "a",
     0},
    {"removing inside moving on stands on the next element",
     {"a", "b", "c"},
     {{Paso::kMove, 2, nullptr, "a"}, {Paso::kMove, 1, nullptr, "b"}, {Paso::kRemove, 1, nullptr, "b"}},
     "ac",
     0},
    {"a removal that does not move leaves the iterator before the first",
     {"a", "b"},
     {{Paso::kMove, 2, nullptr, "a"}, {Paso::kRemove, 2, nullptr, "a"}},
     "b",
     1},
    {"removing off an element removes nothing", {"a"}, {{Paso::kRemove, 1, nullptr, ""}}, "a", 1},
    {"search stands on the first match",
     {"a", "b", "c"},
     {{Paso::kSearch, 0, "b", "b"}, {Paso::kRemove, 0, nullptr, "b"}, {Paso::kMove, 1, nullptr, "c"}},
     "ac",
     0},
    {"search without a match ends after the last", {"a", "b"}, {{Paso::kSearch, 0, "z", ""}}, "ab", 2},
};

// Each case gets a fresh list and iterator, so no case sees another's state.
TEST(GlList, IteratorEdgeCases) {
  for (const Caso& c : kCasos) {
    SCOPED_TRACE(c.nombre);
    GlList* l = nullptr;
    ASSERT_NE(GlCreate(&l), nullptr);
    GlIter* it = nullptr;
    ASSERT_NE(GlIterNew(&it, &l), nullptr);
    // The starting elements go in through a first iterator at the end, then that iterator is freed
    // and a new one made, so every script begins from a new iterator's position, not from wherever
    // the inserts left off.
    for (const char* e : c.inicial) ASSERT_EQ(GlInsert(&it, D(e), kGlAlFinal), 0);
    GlIterFree(&it);
    // GlIterFree takes the handle by address, and the test expects it to clear the caller's
    // pointer.
    EXPECT_EQ(it, nullptr);
    ASSERT_NE(GlIterNew(&it, &l), nullptr);
    for (const Paso& p : c.pasos) {
      switch (p.op) {
        case Paso::kMove: EXPECT_EQ(Texto(GlMove(&it, p.arg)), p.espera) << "move " << p.arg; break;
        case Paso::kInsert: EXPECT_EQ(std::to_string(GlInsert(&it, D(p.dato), p.arg)), p.espera) << "insert " << p.arg; break;
        case Paso::kRemove: EXPECT_EQ(Texto(GlRemove(&it, p.arg)), p.espera) << "remove " << p.arg; break;
        case Paso::kSearch: EXPECT_EQ(Texto(GlSearch(&it, Iguales, p.dato)), p.espera) << "search " << p.dato; break;
      }
    }
    EXPECT_EQ(Contenido(l), c.lista);
    // The final flags are checked directly, since an iterator before the first or after the last
    // is otherwise indistinguishable by the list's content.
    EXPECT_EQ(it->flags, c.flags);
    EXPECT_EQ(GlIsEmpty(&l), c.lista.empty() ? 1 : 0);
    GlIterFree(&it);
    // After the iterator is freed, nodes and then the list are released by hand with delete,
    // without a library destroy call.
    while (l->head != nullptr) {
      GlNode* n = l->head;
      l->head = n->next;
      delete n;
    }
    delete l;
  }
}

TEST(GlList, WellFormedListAcceptsOnlyConsistentLinks) {
  // The three nodes are relinked by enlaza in each row, so the damage one row does to a link never
  // carries into the next.
  GlNode a{}, b{}, c{};
  auto enlaza = [&] {
    // Brace order is prev, next, data for a node and head, tail for a list: a, b, c is a
    // well-linked chain a to c.
    a = {nullptr, &b, nullptr};
    b = {&a, &c, nullptr};
    c = {&b, nullptr, nullptr};
  };
  struct Fila {
    const char* nombre;
    std::function<void(GlList&)> prepara;
    bool bien;
  };
  const Fila filas[] = {
      {"empty", [](GlList& l) { l = {nullptr, nullptr}; }, true},
      {"three nodes", [&](GlList& l) { enlaza(); l = {&a, &c}; }, true},
      {"head without tail", [&](GlList& l) { enlaza(); l = {&a, nullptr}; }, false},
      {"tail is not the last node", [&](GlList& l) { enlaza(); l = {&a, &b}; }, false},
      {"head has a previous node", [&](GlList& l) { enlaza(); a.prev = &c; l = {&a, &c}; }, false},
      {"broken back link", [&](GlList& l) { enlaza(); c.prev = &a; l = {&a, &c}; }, false},
      {"circular", [&](GlList& l) { enlaza(); c.next = &a; a.prev = &c; l = {&a, &c}; }, false},
      {"circular past the head", [&](GlList& l) { enlaza(); c.next = &b; l = {&a, &c}; }, false},
  };
  for (const Fila& f : filas) {
    GlList l{};
    f.prepara(l);
    EXPECT_EQ(WellFormedList(&l), f.bien) << f.nombre;
  }
  // A null list pointer is rejected, not followed.
  EXPECT_FALSE(WellFormedList(nullptr));
}

TEST(GlList, WellFormedIterChecksFlagsAndNodes) {
  GlNode a{nullptr, nullptr, nullptr};
  GlNode ajeno{nullptr, nullptr, nullptr};
  // A one-node list with a as both head and tail; ajeno belongs to no list, and vacia has no
  // nodes.
  GlList l{&a, &a};
  GlList vacia{nullptr, nullptr};
  struct Fila {
    const char* nombre;
    GlIter it;
    bool bien;
  };
  // Iterator brace order is list, current node, last node, flags; a row is accepted only when
  // flags and nodes agree with the list, e.g. flags 3 only when the list is empty.
  const Fila filas[] = {
      {"on an element", {&l, &a, nullptr, 0}, true},
      {"before the first", {&l, nullptr, &a, 1}, true},
      {"both bits on an empty list", {&vacia, nullptr, nullptr, 3}, true},
      {"both bits while the list has elements", {&l, nullptr, nullptr, 3}, false},
      {"flags above 3", {&l, &a, nullptr, 4}, false},
      {"no list", {nullptr, nullptr, nullptr, 1}, false},
      {"on a node of another list", {&l, &ajeno, nullptr, 0}, false},
      {"on no node without a bit", {&l, nullptr, nullptr, 0}, false},
      {"last is a node of another list", {&l, &a, &ajeno, 0}, false},
  };
  for (const Fila& f : filas) EXPECT_EQ(WellFormedIter(&f.it), f.bien) << f.nombre;
}

// GoogleTest's regular expressions: POSIX's on Linux, its own simple ones on Windows.
#ifdef _WIN32
constexpr const char* kNumero = "\\d+";
#else
// Stands for the line number at the end of the expected assertion message, which the test does not
// pin down.
constexpr const char* kNumero = "[0-9]+";
#endif

TEST(GlListDeathTest, FailedChecksStopTheProcessNamingTheExpression) {
  // The threadsafe style runs the death case in a fresh run of the test program rather than a bare
  // fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Fila {
    const char* nombre;
    std::function<void()> hace;
    const char* patron;
  };
  // Each pattern is the text of the failing assertion, with its * and parentheses escaped for the
  // regular expression.
  const Fila filas[] = {
      {"no list handle", [] { GlIsEmpty(nullptr); }, R"(list!=NULL && \*list != NULL)"},
      {"a handle to no list",
       [] {
         GlList* l = nullptr;
         GlIter* it = nullptr;
         GlIterNew(&it, &l);
       },
       R"(list!=NULL && \*list != NULL)"},
      {"a list with a broken tail",
       [] {
         // Head set and tail null: the list check fails before anything else is looked at.
         static GlNode a{nullptr, nullptr, nullptr};
         static GlList l{&a, nullptr};
         GlList* pl = &l;
         GlIsEmpty(&pl);
       },
       R"(WellFormedList\(C2Lst\(\*list\)\))"},
      {"no iterator handle", [] { GlMove(nullptr, 1); }, R"(iter!=NULL && \*iter != NULL)"},
      {"a handle to no iterator",
       [] {
         GlIter* it = nullptr;
         GlRemove(&it, 0);
       },
       R"(iter!=NULL && \*iter != NULL)"},
      {"freeing no iterator", [] { GlIterFree(nullptr); }, R"(iter != NULL && \*iter != NULL)"},
      {"an iterator over a broken list",
       [] {
         static GlNode a{nullptr, nullptr, nullptr};
         // The reverse break: tail set and head null, reached through an iterator that claims to
         // be before the first.
         static GlList l{nullptr, &a};
         static GlIter i{&l, nullptr, nullptr, 1};
         GlIter* it = &i;
         GlMove(&it, 1);
       },
       R"(WellFormedList\(iiter->list\))"},
      {"an iterator with bad flags",
       [] {
         static GlList l{nullptr, nullptr};
         // Flags 7 is above the 3 that WellFormedIter accepts, on an otherwise empty, well-formed
         // list.
         static GlIter i{&l, nullptr, nullptr, 7};
         GlIter* it = &i;
         GlInsert(&it, nullptr, kGlAlFinal);
       },
       R"(WellFormedIter\(C2Itr\(\*iter\)\))"},
  };
  for (const Fila& f : filas) {
    SCOPED_TRACE(f.nombre);
    // The expected message has the form "Assertion failed: EXPR, file glist, line N", matched
    // against the dying process's stderr.
    EXPECT_DEATH(f.hace(), std::string("Assertion failed: ") + f.patron + ", file glist, line " + kNumero);
  }
}

}  // namespace
