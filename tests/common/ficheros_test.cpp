#include "common/ficheros/ficheros.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ficheros.h"

namespace {

using mvl::ficheros::Identidad;

// The journal tells its open file from whatever bears the name now by these
// identities: by descriptor and by name they must agree while the name is the file's,
// follow its size, and differ once another file took the name.
TEST(FicherosTest, IdentityByDescriptorAndByNameFollowTheFileAndItsSize) {
  prueba::DirTemporal dir;
  const std::string ruta = dir / "log.txt";
  const int fd = mvl::ficheros::AbreParaAnadir(ruta.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(mvl::ficheros::EscribeTodo(fd, "uno\n", 4));

  Identidad abierto;
  Identidad nombre;
  ASSERT_TRUE(mvl::ficheros::IdentidadDe(fd, abierto));
  ASSERT_TRUE(mvl::ficheros::IdentidadDeRuta(ruta.c_str(), nombre));
  EXPECT_TRUE(mvl::ficheros::MismoFichero(abierto, nombre));
  EXPECT_EQ(abierto.tam, 4);
  EXPECT_EQ(nombre.tam, 4);

  ASSERT_TRUE(mvl::ficheros::EscribeTodo(fd, "dos\n", 4));
  ASSERT_TRUE(mvl::ficheros::IdentidadDeRuta(ruta.c_str(), nombre));
  EXPECT_EQ(nombre.tam, 8);

  // Another file put in its place under the same name.
  dir.Escribe("nuevo.txt", "otro");
  ASSERT_EQ(mvl::ficheros::Renombra((dir / "nuevo.txt").c_str(), ruta.c_str()), 0);
  ASSERT_TRUE(mvl::ficheros::IdentidadDeRuta(ruta.c_str(), nombre));
  EXPECT_FALSE(mvl::ficheros::MismoFichero(abierto, nombre));
  EXPECT_EQ(nombre.tam, 4);
  Identidad sigue;
  ASSERT_TRUE(mvl::ficheros::IdentidadDe(fd, sigue));
  EXPECT_TRUE(mvl::ficheros::MismoFichero(abierto, sigue));
  EXPECT_EQ(sigue.tam, 8);

  EXPECT_EQ(mvl::ficheros::Cierra(fd), 0);
  EXPECT_FALSE(mvl::ficheros::IdentidadDeRuta((dir / "no-existe.txt").c_str(), nombre));
}

}  // namespace
