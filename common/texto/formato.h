// The format attribute of printf-like functions, so that the compiler checks every
// call's values against its format.  MinGW-w64's compiler takes a plain "printf"
// for the Windows C library's own formats (no %zu, no %lld); the programs there
// format as C99 does (__USE_MINGW_ANSI_STDIO), so GNU's formats are the ones to
// check against.  Clang knows only "printf".
#pragma once

#if defined(__MINGW32__)
#define MVL_FORMATO_PRINTF(formato, valores) __attribute__((format(gnu_printf, formato, valores)))
#else
#define MVL_FORMATO_PRINTF(formato, valores) __attribute__((format(printf, formato, valores)))
#endif
