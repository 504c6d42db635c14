// Where the files named after a program may go: its own folder when that is a site's
// or a build tree's, never a folder of the system's.
#include "platform/archivos.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/ficheros.h"

namespace {

// True when `dir` admits the program's files for a process that cannot write in it:
// asked by a child that, under root, takes the identity of nobody (root may write
// in any folder, whatever its mode).
bool AdmiteSinPermiso(const std::string& dir) {
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                        std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    // Readable, so that a refusal is for the writing alone.
    if (access(dir.c_str(), R_OK | X_OK) != 0) _exit(3);
    _exit(plataforma::AdmiteFicherosDelPrograma(dir) ? 1 : 0);
  }
  int estado = 0;
  waitpid(pid, &estado, 0);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) <= 1) << "status " << estado << ": 2, no other identity; 3, not readable";
  return WIFEXITED(estado) && WEXITSTATUS(estado) == 1;
}

TEST(Archivos, AProgramsFilesGoBesideItOnlyInAFolderOfTheSitesThatItMayWriteIn) {
  prueba::DirTemporal dir;
  std::filesystem::create_directories(dir / "sitio");
  std::filesystem::create_symlink("/usr/bin", dir / "enlace");
  prueba::EscribeFichero(dir / "fichero", "");
  struct Caso {
    std::string dir;
    bool admite;
  };
  const Caso casos[] = {
      {dir / "sitio", true},
      {dir / "sitio/", true},
      // The system's folders, even for root, who may write in them.
      {"/usr/sbin", false},
      {"/usr/local/bin", false},
      {"/bin", false},
      {"/sbin", false},
      {"/lib", false},
      {"/etc", false},
      // A link is judged by where it leads.
      {dir / "enlace", false},
      // Nothing to write in.
      {dir / "no-existe", false},
      {dir / "fichero", false},
      {"", false},
  };
  for (const Caso& c : casos) EXPECT_EQ(plataforma::AdmiteFicherosDelPrograma(c.dir), c.admite) << c.dir;
  // A folder that can be reached and read, but not written in.
  std::filesystem::permissions(dir.ruta(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  EXPECT_FALSE(AdmiteSinPermiso(dir / "sitio"));
}

}  // namespace
