// Texts of system error codes.
#pragma once

// Text of an errno value (positive) or of a resolver code (negative, as glibc's
// getaddrinfo returns them), without line breaks.  The buffer belongs to the
// calling thread and is rewritten by its next call; an unknown code leaves it as it was.
const char* TextoErrorSistema(int codigo);
