// String helpers shared by every program: in-place trimming, bounded copies into
// fixed text fields, and the unpacking of packed decimal digits.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when s is empty or only white space (space, \t, \n, \v, \f, \r).
int EsBlanco(const char* s);

// Upper-cases s in place ("C" classification).
void Mayusculas(char* s);

// Cuts the white space at the end of the first `len` characters of s (writing a NUL
// after the last non-blank one) and returns a pointer at its first non-blank
// character.  s must not be null and len must be >= 0, or the process stops.
char* Recorta(char* s, int len);

// Copies at most n-1 characters of src into dst, NUL-filling the rest of those
// n-1 bytes; dst is always terminated within its first n bytes.
char* CopiaAcotada(char* dst, const char* src, uint32_t n);

// Unpacks n packed-decimal digits (high half-byte first) into out as '0'..'9' and a
// NUL at out[n].  cap counts digits only: out needs n+1 bytes.  Returns n, or -1
// when cap < n (nothing written) or a half-byte is above 9 (digits before it stay).
int BcdADigitos(const unsigned char* bcd, int n, int cap, char* out);

// The C library's text for an errno value, in `buf` (or a static text of the
// library's); never null.
const char* TextoErrno(int err, char* buf, std::size_t n);
