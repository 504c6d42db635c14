// The queue registry: order, first-match lookups, what is never deleted, and the
// lines it writes.  Its state is process-wide, so each test runs in a child.
#include "libmensa/listaipc.h"

#include <gtest/gtest.h>

#include <string>

#include "common/alarma/alarma.h"
#include "tests/support/en_proceso.h"

namespace {

using namespace prueba;

// Renders the registry in order as "qid=type:instance" with o for an own queue and c for a client;
// the type appears as its number, so 'N' reads 78 and 'M' 77.
std::string Orden() {
  std::string s;
  for (const IpcQueueEntry& e : ListaQueues())
    s += std::to_string(e.qid) + "=" + std::to_string(e.type) + ":" + std::to_string(e.instance) +
         (e.kind == QUEUE_OWN ? "o " : "c ");
  return s;
}

TEST(ListaIpc, BeforeTheOwnQueueNothingIsRegistered) {
  EnProcesoPropio([] {
    CapturaStderr err;
    // With no own queue yet, every call reports an empty registry: -1 results, zero identities,
    // and nothing added.
    EXPECT_EQ(InsertId(7, {'M', 1}, QUEUE_CLIENT), -1);
    EXPECT_NE(err.Texto().find("[.\\listaipc] .InsertId: lista vacia\n"), std::string::npos) << err.Texto();
    EXPECT_EQ(CountQueues(), -1);
    EXPECT_EQ(GetMyQueueId(), -1);
    EXPECT_EQ(FindQId({'M', 1}), -1);
    IpcClientId c = GetClientFromQId(7);
    EXPECT_EQ(c.type, 0);
    EXPECT_EQ(c.instance, 0);
    // Filled with ones beforehand so the test can see GetMyQueue overwrite type and instance with
    // 0.
    IpcQueueEntry e{1, 1, 1, 1};
    GetMyQueue(&e);
    EXPECT_EQ(e.type, 0);
    EXPECT_EQ(e.instance, 0);
    DelQueueID(7);
    EXPECT_TRUE(ListaQueues().empty());
  });
}

TEST(ListaIpc, OrderFirstMatchAndDeletion) {
  EnProcesoPropio([] {
    const DirTemporal dir;
    const std::string log = dir / "lista.log";
    AlarmaInit(2, log.c_str());
    CapturaStderr err;

    // The instance -1 is logged as 4294967295, its unsigned value.
    ASSERT_EQ(InsertMyId(5, {'N', -1}), 0);
    EXPECT_NE(LeeTexto(log).find("Agregado mi QID 5 (Type:78, Instance:4294967295) a la lista. N. elementos:1\n"),
              std::string::npos);
    ASSERT_EQ(InsertId(7, {'M', 1}, QUEUE_CLIENT), 0);
    ASSERT_EQ(InsertId(7, {'M', 2}, QUEUE_CLIENT), 0);  // a second ON on one connection
    ASSERT_EQ(InsertId(8, {'M', 1}, QUEUE_CLIENT), 0);  // the same identity again
    EXPECT_NE(LeeTexto(log).find("Agregado QID 8 (Type:77, Instance:1) a la lista. N. elementos:4\n"),
              std::string::npos);
    // The same identity again on the same connection adds nothing.
    ASSERT_EQ(InsertId(7, {'M', 1}, QUEUE_CLIENT), 0);
    // The line for 7 with 77:1 still appears once: the repeated pair on the same qid was not added
    // again.
    EXPECT_EQ(Cuenta(LeeTexto(log), "Agregado QID 7 (Type:77, Instance:1)"), 1);
    EXPECT_EQ(Orden(), "5=78:-1o 7=77:1c 7=77:2c 8=77:1c ");
    EXPECT_EQ(CountQueues(), 4);
    EXPECT_EQ(FindQId({'M', 1}), 7) << "first match in registry order";
    EXPECT_EQ(FindQId({'N', -1}), 5) << "the own queue is found too";
    EXPECT_EQ(GetClientFromQId(5).type, 0) << "the own queue is no peer";

    // Only the first entry with qid 7, the 77:1 one, goes; 77:2 on the same qid stays, as the next
    // order shows.
    DelQueueID(7);
    EXPECT_EQ(Orden(), "5=78:-1o 7=77:2c 8=77:1c ");
    EXPECT_NE(LeeTexto(log).find("DelQueueID(7): Proceso 77:1\n"), std::string::npos);
    DelQueueID(5);
    EXPECT_EQ(CountQueues(), 3) << "the own queue's entry is never deleted";
    // The refused deletion still logs a line, naming 0:0 since the own entry is no peer.
    EXPECT_NE(LeeTexto(log).find("DelQueueID(5): Proceso 0:0\n"), std::string::npos);

    // An own queue of another type is refused with -1; one of the same type is accepted and put at
    // the front, so it becomes the answer of GetMyQueueId and GetMyQueue.
    EXPECT_EQ(InsertMyId(9, {'O', 1}), -1);
    EXPECT_NE(err.Texto().find("[.\\listaipc] .InsertMyId: Ya hay otra QUEUE_OWN\n"), std::string::npos);
    EXPECT_EQ(InsertMyId(10, {'N', 2}), 0) << "another own queue of the same type";
    EXPECT_EQ(GetMyQueueId(), 10);
    IpcQueueEntry e{};
    GetMyQueue(&e);
    EXPECT_EQ(e.qid, 10);
    EXPECT_EQ(e.kind, QUEUE_OWN);
    EXPECT_EQ(Orden(), "10=78:2o 5=78:-1o 7=77:2c 8=77:1c ");
    // No "No es" line was written to stderr at any point in the sequence.
    EXPECT_EQ(err.Texto().find("No es"), std::string::npos);
  });
}

TEST(ListaIpc, AClosedConnectionLosesEveryEntryAndTheCountFollows) {
  EnProcesoPropio([] {
    const DirTemporal dir;
    const std::string log = dir / "lista.log";
    AlarmaInit(2, log.c_str());
    ASSERT_EQ(InsertMyId(5, {'N', 1}), 0);
    for (IpcClientId id : {IpcClientId{'M', 1}, IpcClientId{'M', 2}, IpcClientId{'U', 3}})
      ASSERT_EQ(InsertId(7, id, QUEUE_CLIENT), 0);
    ASSERT_EQ(InsertId(8, {'M', 4}, QUEUE_CLIENT), 0);
    EXPECT_EQ(CountQueues(), 5);
    // DelQueueIDs returns how many entries it removed: three identities share qid 7, while qid 8
    // and the own entry stay.
    EXPECT_EQ(DelQueueIDs(7), 3);
    EXPECT_EQ(Orden(), "5=78:1o 8=77:4c ");
    EXPECT_EQ(CountQueues(), 2);
    for (const char* linea : {"DelQueueID(7): Proceso 77:1\n", "DelQueueID(7): Proceso 77:2\n",
                              "DelQueueID(7): Proceso 85:3\n"})
      EXPECT_NE(LeeTexto(log).find(linea), std::string::npos) << linea;
    EXPECT_EQ(DelQueueIDs(7), 0);
    // Zero for the own queue's qid, and the count stays at 2.
    EXPECT_EQ(DelQueueIDs(5), 0) << "the own queue's entry is never deleted";
    EXPECT_EQ(CountQueues(), 2);
    // The new entry's line gives 3 elements, so the count was kept right through the bulk
    // deletion.
    ASSERT_EQ(InsertId(7, {'M', 1}, QUEUE_CLIENT), 0) << "a newcomer on the number registers afresh";
    EXPECT_NE(LeeTexto(log).find("Agregado QID 7 (Type:77, Instance:1) a la lista. N. elementos:3\n"),
              std::string::npos);
  });
}

// Registering costs the same whatever the registry went through: a flood of ON
// frames from one peer leaves one entry, and counting never walks the list.
TEST(ListaIpc, AFloodOfTheSamePairLeavesOneEntry) {
  EnProcesoPropio([] {
    ASSERT_EQ(InsertMyId(5, {'N', 1}), 0);
    // 2000 inserts of one pair on one qid: still the own entry plus one client entry.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(InsertId(7, {'Z', 99}, QUEUE_CLIENT), 0);
    EXPECT_EQ(CountQueues(), 2);
    EXPECT_EQ(Orden(), "5=78:1o 7=90:99c ");
  });
}

}  // namespace
