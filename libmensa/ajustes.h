// libmensa's settings, from the environment of the process that loads it.  Each is
// read anew where it is used, so that a process may change one between two calls.
#pragma once

#include <string>

#include "libmensa/mvlipc.h"

namespace mensa {

inline constexpr const char* kEnvKeyBase = IPC_ENV_KEY_BASE;  // base of every queue port
inline constexpr const char* kEnvHome = "MORVALE_HOME";       // folder of the domain configuration
inline constexpr int kKeyBaseDefecto = IPC_KEY_BASE_DEFAULT;

// Read by every CreateMsgQueue: MVL_IPC_KEY_BASE's leading decimal number (0 when it
// has none, held within int), 8000 when it is not set.  Kept as the key base.
int LeeKeyBase();
// The key base last read; 0 before the first queue is created.
int KeyBase();

// Read by every domain lookup: MORVALE_HOME, or the working directory when it is not set.
std::string LeeCarpetaHome();

}  // namespace mensa
