// The socket layer of libmensa: the own queue's listening socket, the frames on
// the wire, the waits for readable connections, and closing.  The frame and its
// length prefix, counted differently in each direction, are in trama.h: this layer
// reads frames towards the queue and writes frames from it.
//
// FdSetRead, the library-wide set of sockets to wait on, holds the own listening
// socket and every accepted connection in the order they came.  It knows nothing
// of the registry: the queue API decides who a connection belongs to, and it is
// the queue API that closes a connection whose read or send has ended it, so that
// the registry forgets the connection before its descriptor number is free again.
//
// No peer holds the others up.  A frame is read with the bytes that are there and
// resumed when more come, so a peer that stops half-way through a frame only holds
// its own connection; the rest of a frame must come within the rest-of-frame time
// (kRestoTramaIpc) of its first byte, or the connection ends.  A frame sent to a
// peer must be taken within the send time (kEnvioIpc), or the peer counts as one
// that never reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "libmensa/trama.h"

// SendFrame's answer when the peer did not take the frame within the send time.
inline constexpr int kEnvioVencido = -2;

// Opens the own queue's listening socket on every local IPv4 address, adds it to
// FdSetRead and returns it; -1 after a log or error line.  The first one also
// takes the spare descriptor that lets a process out of descriptors take a caller
// off the backlog.
int OpenQueueListener(uint16_t port);

// Writes the prefix (n) and the n bytes of header and payload, within the send
// time (or `plazo`).  0 when done (or when the connection timed out: the word
// "canceled"), -1 on failure, kEnvioVencido when the peer did not take it in time
// (the caller drops that peer).  The socket stays open and registered.
int SendFrame(int s, const unsigned char* frame, int n);
int SendFrame(int s, const unsigned char* frame, int n, std::chrono::milliseconds plazo);

// A header-only frame: 0, -1 or kEnvioVencido.
int SendControl(int s, int msgId, int type, int instance);

// Reads one frame into buf (max bytes), waiting for its bytes as they come but for
// no longer than the rest-of-frame time once the frame has begun: the count of
// header and payload bytes, or 0 or negative when the connection has ended (closed,
// reset, a frame of invalid length, or the rest of a frame that never came).  An
// ended connection is not closed here: the caller closes it.
int ReadSocket(int s, unsigned char* buf, int max);

// Waits on one socket and reads a frame: as ReadSocket, 0 on time-out (a frame
// begun stays for the next call), negative when the wait failed.  ms: -1 no limit,
// 0 no wait.  *terminada tells whether the connection has ended and must be closed.
int PollOne(int s, unsigned char* buf, int max, int ms, bool* terminada);

// Waits on FdSetRead.  On entry *s is the own listening socket, on which new
// connections are accepted (each accept starts the full wait again); on return it
// is the connection that delivered the frame, or that has ended (result 0 or
// negative with *s no longer the listener: the caller closes it).  Connections take
// turns: the scan starts after the one served last.  As PollOne.
int PollAll(int* s, unsigned char* buf, int max, int ms);

// 1 when the socket can be written to within ms milliseconds, else 0.
int PollQueue(int s, int ms);

// Takes the socket out of FdSetRead, forgets a frame begun on it, and closes it;
// with `linger` the close waits for unsent data up to the IPC linger time.
void CloseSocket(int s, bool linger);

// As CloseSocket, but resets the connection: what is still queued for a peer that
// never reads is freed at once instead of waiting on it.
void DescartaSocket(int s);

// Number of sockets in FdSetRead (for diagnosis and tests).
int CuentaFdSetRead();

// True while s is a listening socket opened by OpenQueueListener and not closed:
// the registry keeps the own queue's number after its socket is closed, and that
// number may by then belong to another descriptor of the process.
bool EsEscuchaAbierta(int s);
