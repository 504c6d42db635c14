// Texts of system error codes.
#pragma once

// Text of a system error code, without line breaks: on Linux an errno value
// (positive) or a resolver code (negative, as glibc's getaddrinfo returns them); on
// Windows any system or Winsock code (resolver codes are Winsock's there), from the
// system's message table in the user's language.  The buffer belongs to the calling
// thread and is rewritten by its next call; an unknown code leaves it as it was.
const char* TextoErrorSistema(int codigo);
