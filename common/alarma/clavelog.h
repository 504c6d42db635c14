// The key of a call: every journal entry about a call is filed under it.
#pragma once

// 27 bytes, three NUL-terminated texts in fixed fields.  All zeros until the call's
// user data record has been read.
struct ClaveLog {
  char origen[10];      // calling NIF text, 9 characters ("Loc" in the trace line)
  char destino[10];     // called NIF text, 9 characters ("Rem")
  char aplicacion[7];   // application, 6 characters ("Apl")
};
static_assert(sizeof(ClaveLog) == 27, "ClaveLog is 27 bytes");
