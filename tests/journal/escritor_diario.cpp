// Another program writing the journal of its working folder, for the tests of two
// processes sharing one: escritor_diario N PREFIX writes the lines "PREFIX 0" to
// "PREFIX N-1", rotating at MVL_ROTACION bytes when set; exit status 0 when every
// line was written.
#include <cstdlib>
#include <string>

#include "journal/notum.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int n = std::atoi(argv[1]);
  if (const char* r = std::getenv("MVL_ROTACION")) LogTamanoRotacion(std::atol(r));
  int fallos = 0;
  for (int i = 0; i < n; ++i) fallos += LogInsertaEntrada(nullptr, (std::string(argv[2]) + " " + std::to_string(i)).c_str()) != 0;
  return fallos == 0 ? 0 : 1;
}
