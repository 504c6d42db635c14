// Whole files and where a program's own files may go, on Windows.
#include <windows.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/archivos.h"

namespace plataforma {

namespace {

// Uppercases ASCII letters only and leaves every other byte as it is, so two paths compare without
// regard to the case of a to z.
std::string Mayus(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Completa(const std::string& ruta) {
  char buf[MAX_PATH * 2];
  const DWORD n = GetFullPathNameA(ruta.c_str(), sizeof buf, buf, nullptr);
  // GetFullPathNameA returns the length without its NUL when the path fits, and the size it needs,
  // which is at least sizeof buf, when it does not; 0 on failure. Both of those cases give "".
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

// The Windows folder and everything under it.
bool DelSistema(const std::string& completa) {
  char buf[MAX_PATH];
  const UINT n = GetSystemWindowsDirectoryA(buf, sizeof buf);
  // When the Windows folder cannot be read, no folder counts as the system's.
  if (n == 0 || n >= sizeof buf) return false;
  const std::string windows = Mayus(std::string(buf, n));
  const std::string dir = Mayus(completa);
  // The prefix must end at the path's end or at a separator. So "C:\WINDOWS\SYSTEM32" matches
  // "C:\WINDOWS", but "C:\WINDOWSAPPS" does not.
  return dir.compare(0, windows.size(), windows) == 0 &&
         (dir.size() == windows.size() || dir[windows.size()] == '\\' || dir[windows.size()] == '/');
}

}  // namespace

int LeeArchivo(const std::string& ruta, std::string& contenido) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) return errno != 0 ? errno : ENOENT;
  std::ostringstream ss;
  ss << f.rdbuf();
  contenido = ss.str();
  return 0;
}

bool AdmiteFicherosDelPrograma(const std::string& dir) {
  const std::string completa = dir.empty() ? std::string() : Completa(dir);
  if (completa.empty() || DelSistema(completa)) return false;
  const DWORD atributos = GetFileAttributesA(completa.c_str());
  if (atributos == INVALID_FILE_ATTRIBUTES || (atributos & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  // Whether this process may write there: a file made and gone at once.
  const std::string prueba = completa + "\\.mvl" + std::to_string(GetCurrentProcessId()) + ".tmp";
  // CREATE_NEW fails when a file of that name is already there, and that answers false.
  // DELETE_ON_CLOSE removes the file at CloseHandle.
  HANDLE h = CreateFileA(prueba.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

}  // namespace plataforma
