// The stop of a broken invariant: the process ends, naming the expression and the
// module, as the operators' documentation and the tests know these texts.
#pragma once

[[noreturn]] void FallaAsercion(const char* texto, const char* fuente, int linea);
