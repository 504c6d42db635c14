// The socket layer of libmensa: the own queue's listening socket, the frames on
// the wire, the waits for readable connections, and closing.
//
// A frame on the wire (all integers 32-bit, big-endian):
//
//   +--------+----------+-------+------+----------+-----------------+
//   | length | reserved | msgId | type | instance | payload 0..4096 |
//   +--------+----------+-------+------+----------+-----------------+
//   0        4          8       12     16         20
//
// Bytes 4..19 are the header (MinMsgLn, 16 bytes).  The length prefix is counted
// differently in each direction, and peers rely on it:
//   - frames this library writes carry 16 + payload (the bytes after the prefix);
//   - frames it reads must carry 4 + 16 + payload (the prefix counts itself), so
//     valid lengths run from 20 (header only) to 4116.
//
// FdSetRead, the library-wide set of sockets to wait on, holds the own listening
// socket and every accepted connection in the order they came.  It knows nothing
// of the registry: the queue API decides who a connection belongs to.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int MinMsgLn = 16;        // header bytes after the length prefix
inline constexpr int kIpcMaxPayload = 4096;
inline constexpr int kIpcMaxFrame = MinMsgLn + kIpcMaxPayload;  // every read buffer: 4112
inline constexpr int kIpcPrefijo = 4;

struct IpcMsgHeader {
  uint32_t reserved;  // written as 0, ignored on reading
  uint32_t msgId;     // the 16-bit ID zero-extended; readers keep the low 16 bits
  int32_t type;       // the sender's identity
  int32_t instance;
};

void CodificaCabecera(const IpcMsgHeader& h, unsigned char out[MinMsgLn]);
IpcMsgHeader DecodificaCabecera(const unsigned char in[MinMsgLn]);

// Opens the own queue's listening socket on every local IPv4 address, adds it to
// FdSetRead and returns it; -1 after a log or error line.
int OpenQueueListener(uint16_t port);

// Writes the prefix (n) and the n bytes of header and payload.  0 when done (or
// when the connection timed out: the word "canceled"), -1 on failure.  The socket
// stays open and registered either way.
int SendFrame(int s, const unsigned char* frame, int n);

// A header-only frame: 0 or -1.
int SendControl(int s, int msgId, int type, int instance);

// Reads until n bytes came: n, or the first read result that was 0 or negative
// (errno set).
int RecvAll(int s, unsigned char* buf, int n);

// Reads one frame into buf (max bytes): the count of header and payload bytes, 0
// or negative.  A closed or failed connection, or a frame of invalid length, is
// closed and taken out of FdSetRead.
int ReadSocket(int s, unsigned char* buf, int max);

// Waits on one socket and reads a frame: as ReadSocket, 0 on time-out, negative
// when the wait failed.  ms: -1 no limit, 0 no wait.
int PollOne(int s, unsigned char* buf, int max, int ms);

// Waits on FdSetRead.  On entry *s is the own listening socket, on which new
// connections are accepted (each accept starts the full wait again); on return it
// is the connection that delivered the frame.  Connections take turns: the scan
// starts after the one served last.  As PollOne.
int PollAll(int* s, unsigned char* buf, int max, int ms);

// 1 when the socket can be written to within ms milliseconds, else 0.
int PollQueue(int s, int ms);

// Takes the socket out of FdSetRead and closes it; with `linger` the close waits
// for unsent data up to the IPC linger time.
void CloseSocket(int s, bool linger);

// Number of sockets in FdSetRead (for diagnosis and tests).
int CuentaFdSetRead();

// True while s is a listening socket opened by OpenQueueListener and not closed:
// the registry keeps the own queue's number after its socket is closed, and that
// number may by then belong to another descriptor of the process.
bool EsEscuchaAbierta(int s);
