// Where the server of each type runs: the domain configuration "distribuido.cfg"
// in the product's home directory ($MORVALE_HOME, or the working directory).
//
// One entry per line: server name, a comma, the host, optionally ":port" (the port
// is cut off and not used here).  The last line of a server counts.  A missing
// file, or a server not listed, leaves the host at "127.0.0.1".
#pragma once

#include <cstdint>

inline constexpr int kIpcHostLen = 80;  // 79 characters and the terminator

struct IpcServerEntry {
  char host[kIpcHostLen];
  int32_t key;  // the type code looked up
};

// Fills entry->host for entry->key.  Reads the file anew at every call.
void DomainServerLookup(IpcServerEntry* entry);
