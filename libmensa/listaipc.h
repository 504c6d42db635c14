// The registry of queues: which connection belongs to which queue owner.
//
// One entry for the process's own queue (kept at the front) and one per identity a
// peer announced with ON on a connection (appended; an ON that repeats a pair of
// connection and identity already there adds nothing, so a peer that floods ON
// frames cannot grow the registry).  A connection may carry several identities and
// an identity may come on several connections: every lookup takes the first match
// in registry order.  The registry is created by the first InsertMyId and lives as
// long as the process.
#pragma once

#include <cstdint>
#include <vector>

#include "libmensa/mvlipc.h"

inline constexpr int32_t QUEUE_CLIENT = 2;  // a peer registered by its ON message
inline constexpr int32_t QUEUE_OWN = 4;     // the process's own listening socket

struct IpcQueueEntry {
  int32_t qid;
  int32_t type;
  int32_t instance;
  int32_t kind;
};

// Registers the own queue at the front.  -1 after an error line when another own
// queue of a different type is first, or when memory is short.
int InsertMyId(int qid, IpcClientId own);
// Appends a peer, unless that identity is already registered on that qid (0 then
// too).  -1 after an error line when the own queue is not registered yet.
int InsertId(int qid, IpcClientId peer, int kind);
// qid of the first entry (normally the own queue), -1 with no entry.
int GetMyQueueId();
// Copy of the first entry; type and instance 0 when there is none.
void GetMyQueue(IpcQueueEntry* out);
// qid of the first entry of that identity, own queue included; -1 when none.
int FindQId(IpcClientId id);
// Identity of the first peer (not own queue) on that qid; 0:0 when none.
IpcClientId GetClientFromQId(int qid);
// Deletes the first peer entry on that qid; the own queue's entry is never deleted.
void DelQueueID(int qid);
// Deletes every peer entry on that qid (a connection that is being closed), each
// with the DelQueueID line; the number deleted.
int DelQueueIDs(int qid);
// Number of entries, -1 when the registry does not exist yet.  Kept as entries come
// and go, so asking costs nothing.
int CountQueues();
// A copy of every entry in registry order (empty when there is no registry), for
// the operations that walk it while they send or print.
std::vector<IpcQueueEntry> ListaQueues();
