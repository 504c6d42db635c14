/*
 * libmensa: message queues between the product's processes, over TCP.
 *
 * A process owns one queue: a listening TCP port derived from its identity
 * (MVL_IPC_KEY_BASE, default 8000, plus type plus instance, modulo 65536).  Peers
 * connect to that port, announce themselves with an ON message and then send
 * numbered messages that carry their identity.  The owner waits for the next
 * message on all of its connections at once (PollMsgQueue) and answers a peer by
 * naming its identity (SendMsgQueue).
 *
 * Calling order for a process that serves a queue:
 *   IPC_SetLog (optional, any time), IPC_Init (optional banner);
 *   IPC_MT_Init when several threads call the library;
 *   CreateMsgQueue with the own identity;
 *   PollMsgQueue / ReceiveMsgQueue (with the own identity), SendMsgQueue,
 *   GetQueueIDFromClient with SendMsgQueueID / ReceiveMsgQueueID / MsgQueueIDReady,
 *   CloseMsgQueue / CloseMsgQueueID;
 *   at the end RemoveMsgQueue and IPC_MT_End.
 *
 * Result codes shared by the exports:
 *   > 0  payload length of the message delivered
 *     0  success of a send, close or create; nothing delivered (time-out, message
 *        dropped, connection closed); or a delivered message with no payload
 *    -1  ReceiveMsgQueueID: the wait failed; GetQueueIDFromClient: not registered
 *    -2  CreateMsgQueue failed; GetMsgQueue / GetMsgQueueID (not implemented)
 *    -3  ReceiveMsgQueueID: message longer than the buffer (it is consumed)
 *    -4  sending failed on at least one connection
 *    -5  invalid queue (none given, or not created), destination not registered,
 *        or a server peer went down
 *    -6  length or buffer size greater than IPC_MAX_PAYLOAD, or no place given for
 *        what the call reads or writes (a null buffer with a length, a null
 *        message ID or sender)
 *
 * No peer holds a queue up for the others: a frame that a peer leaves half-sent for
 * longer than the rest-of-frame time (10 s), or a frame it does not take within the
 * send time (5 s), ends that peer's connection.  Every connection the library
 * closes, for whatever reason, is first taken out of the registry with all of its
 * identities, so nothing sent by identity can reach the next owner of its number.
 *
 * Log lines go to the stream given by IPC_SetLog (level 1: facts and failures,
 * level 2: traffic); error lines always go to standard error, tagged with the
 * module that reports them.
 *
 * This header compiles as C and as C++.  No export lets a C++ exception out.
 */
#ifndef MVL_LIBMENSA_MVLIPC_H
#define MVL_LIBMENSA_MVLIPC_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MVL_MENSA_BUILD)
#define MVL_IPC_API __attribute__((visibility("default")))
#else
#define MVL_IPC_API
#endif

/* The identity of a queue owner or peer.  `type` is by convention an ASCII letter;
 * `instance` 0 means a server (the single process of its type), any other value
 * is normally the process id of the owner (GetInstance). */
typedef struct IpcClientId {
  int32_t type;
  int32_t instance;
} IpcClientId;

/* The log setting IPC_SetLog adopts: level (0 off), then stream.  It has the
 * layout of the levelled log's own setting, so a process passes its own record. */
typedef struct IpcLogCfg {
  int32_t nivel;
  FILE* fp;
} IpcLogCfg;

/* Largest payload of one message; header bytes that precede it on the wire. */
#define IPC_MAX_PAYLOAD 4096
#define IPC_HEADER_LEN 16

/* The environment variable that sets the base of every queue port, and the base
 * when it is not set: a peer finds a queue's port the way the owner opens it. */
#define IPC_ENV_KEY_BASE "MVL_IPC_KEY_BASE"
#define IPC_KEY_BASE_DEFAULT 8000

/* Control messages: handled by PollMsgQueue, handed over by ReceiveMsgQueueID. */
#define IPC_MSG_ON 1
#define IPC_MSG_OFF 2
#define IPC_MSG_KEEPALIVE 4

/* Writes "IPC version: 52.1-F0618" and a newline to standard error; returns the
 * number of characters written.  Initialises nothing. */
MVL_IPC_API int IPC_Init(void);

/* Adopts a log setting (an IpcLogCfg, or the levelled log's own record of the
 * same layout).  0 and no change when the level is not 0 and the stream is null
 * (or no record is given); 1 when adopted. */
MVL_IPC_API int IPC_SetLog(const void* log);

/* Multi-thread mode: from IPC_MT_Init to IPC_MT_End the sends, the registry work
 * of PollMsgQueue and the lookups run under one API lock.  One thread at a time
 * may still wait for messages. */
MVL_IPC_API void IPC_MT_Init(void);
MVL_IPC_API void IPC_MT_End(void);

/* The auxiliary lock.  CloseMsgQueue of a peer of type 'V' releases it, but only
 * when the calling thread holds it. */
MVL_IPC_API void UsarSeccionCritica(void);
MVL_IPC_API void EliminarSeccionCritica(void);

/* The calling process's id, to be used as `instance`. */
MVL_IPC_API int GetInstance(void);

/* Writes the library's build text into `buf` (at least 41 bytes) when given. */
MVL_IPC_API void GetLibMensaInfo(char* buf);

/* Opens the own queue on port key base + type + instance (modulo 65536).
 * 0, or -2 when the queue cannot be created.  The process ends with status -1
 * when the socket layer cannot start. */
MVL_IPC_API int CreateMsgQueue(IpcClientId own);

/* Closes the own listening socket; connections already open stay served.  0. */
MVL_IPC_API int RemoveMsgQueue(void);

/* Waits up to `timeoutMs` (-1: no limit, 0: no wait) for the next message on the
 * own queue.  `id` holds the own identity on entry and the sender on return;
 * `*msgId` receives the message ID.  ON, OFF and KeepAlive are handled here and
 * never returned; each of them starts the full wait again.  A message that is
 * dropped (refused sender, ID without a name, payload larger than `size`) is no
 * message: `*msgId` is 0 and `id` keeps the own identity.
 * Payload length (> 0), 0 (nothing delivered, or an empty payload), -5 (no own
 * queue, `id` null, or a server peer went down), -6 (size > IPC_MAX_PAYLOAD,
 * `msgId` null, or `buf` null with a size). */
MVL_IPC_API int PollMsgQueue(uint16_t* msgId, void* buf, int size, IpcClientId* id, int timeoutMs);

/* PollMsgQueue with no wait when `noWait` is not 0, without limit when it is 0. */
MVL_IPC_API int ReceiveMsgQueue(uint16_t* msgId, void* buf, int size, IpcClientId* id, int noWait);

/* Reads one message from connection `qid` alone; the wait is 0 ms when `noWait`
 * is 1 and without limit otherwise.  Control messages are handed over like any
 * other.  A connection found ended is closed and unregistered (result 0).
 * Payload length, 0, -1, -3, -5, -6 (also: `msgId` or `sender` null, `buf` null
 * with a size). */
MVL_IPC_API int ReceiveMsgQueueID(int qid, uint16_t* msgId, void* buf, int size, IpcClientId* sender,
                                  int noWait);

/* Sends message `msgId` (low 16 bits) to the peer `dest`.  A destination of
 * instance 0 that is not registered reaches every registered peer of its type.
 * A peer that does not take the message within the send time is dropped (closed
 * and unregistered) and counts as a failed send.
 * 0, -4, -5, -6 (also: `data` null with a length). */
MVL_IPC_API int SendMsgQueue(int msgId, const void* data, int len, IpcClientId dest);

/* Sends on connection `qid` with `sender` in the header; a peer that does not take
 * it within the send time is dropped.  0, -4, -5, -6 (also: `data` null with a
 * length). */
MVL_IPC_API int SendMsgQueueID(int qid, const IpcClientId* sender, int msgId, const void* data, int len);

/* Sends OFF to the peer, unregisters every identity of its connection and closes
 * it.  0. */
MVL_IPC_API int CloseMsgQueue(IpcClientId peer);

/* Sends OFF on `qid` with type:instance as sender, unregisters every identity of
 * that connection and closes it.  0. */
MVL_IPC_API int CloseMsgQueueID(int qid, int type, int instance);

/* The connection registered for an identity (the own queue counts), or -1. */
MVL_IPC_API int GetQueueIDFromClient(const IpcClientId* id);

/* 1 when `qid` can be written to within `ms` milliseconds, else 0. */
MVL_IPC_API int MsgQueueIDReady(int qid, int ms);

/* Not implemented: log a line and answer -2. */
MVL_IPC_API int GetMsgQueue(int type, int instance);
MVL_IPC_API int GetMsgQueueID(const IpcClientId* id);

/* Writes the registry ("[QId:%d] %d:%d " per entry) to standard error. */
MVL_IPC_API void IPC_Dump(void);

/* The service a type stands for ("MORVALE/P" for 'N', ...).  For a type without a
 * name, its low 16 bits as a decimal number in a buffer of the calling thread
 * that its next such call overwrites. */
MVL_IPC_API const char* NombreServicio(int type);

/* The name of a message ID (low 16 bits), "UNKNOWN" when it has none. */
MVL_IPC_API const char* SignalGetName(int msgId);

/* Writes into `buf` (at least 80 bytes) the host of the server of `type` from
 * $MORVALE_HOME/distribuido.cfg ("127.0.0.1" when not listed); returns the number
 * of characters written. */
MVL_IPC_API int GetDomainServer(char* buf, int type);

#ifdef __cplusplus
}
#endif

#endif /* MVL_LIBMENSA_MVLIPC_H */
