// The loop's reserve of relay blocks: what it keeps for the next burst, and what it
// gives back to the system once no call takes it.  The looks are called by hand; the
// loop only holds the deadline of the next one.
#include "gateway/motor/bufer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

constexpr std::size_t kMinima = ReservaBuferes::kReservaMinima;
constexpr std::size_t kMaximo = ReservaBuferes::kMaxLibres;

// True while the block's pages belong to the process.
bool EnElProceso(char* b) {
#ifdef _WIN32
  MEMORY_BASIC_INFORMATION m{};
  return VirtualQuery(b, &m, sizeof m) == sizeof m && m.State == MEM_COMMIT;
#else
  unsigned char vec[kLargoBufer / 4096 + 1];
  return mincore(b, kLargoBufer, vec) == 0 || errno != ENOMEM;
#endif
}

class ReservaTest : public ::testing::Test {
 protected:
  // `n` blocks taken, written to (so that they are resident), and given back.
  std::vector<char*> Rafaga(std::size_t n) {
    std::vector<char*> bloques;
    for (std::size_t i = 0; i < n; ++i) {
      bloques.push_back(reserva_.Toma());
      bloques.back()[0] = static_cast<char>(i);
      bloques.back()[kLargoBufer - 1] = static_cast<char>(i);
    }
    for (char* b : bloques) reserva_.Devuelve(b);
    return bloques;
  }

  // The look, as the loop makes it when its deadline comes.
  void Mira() {
    bucle_.Desarma(&reserva_);
    reserva_.Vence();
  }

  Bucle bucle_;
  ReservaBuferes reserva_{bucle_};
};

TEST_F(ReservaTest, AfterABurstTheSpareBlocksGoBackToTheSystemDownToTheMinimum) {
  const std::vector<char*> bloques = Rafaga(2000);
  // Beyond the most kept between looks, blocks left the process as they came back.
  EXPECT_EQ(reserva_.Libres(), kMaximo);
  std::size_t fuera = 0;
  for (char* b : bloques) fuera += EnElProceso(b) ? 0 : 1;
  EXPECT_EQ(fuera, bloques.size() - kMaximo);
  ASSERT_TRUE(reserva_.Armado()) << "a look is due while more than the minimum is kept";

  // No call takes a block: each look gives back what lay unused since the one before.
  int miradas = 0;
  while (reserva_.Armado() && miradas < 5) {
    Mira();
    ++miradas;
  }
  EXPECT_EQ(reserva_.Libres(), kMinima);
  EXPECT_FALSE(reserva_.Armado()) << "no look is due at the minimum: an idle loop sleeps";
  EXPECT_LE(miradas, 2);
  fuera = 0;
  for (char* b : bloques) fuera += EnElProceso(b) ? 0 : 1;
  EXPECT_EQ(fuera, bloques.size() - kMinima);
}

TEST_F(ReservaTest, BlocksInUseBetweenTwoLooksAreKept) {
  struct Caso {
    const char* motivo;
    std::size_t usados;   // blocks taken (and given back) between the two looks
    std::size_t quedan;   // spare blocks after the second look
  } casos[] = {
      {"none used: down to the minimum", 0, kMinima},
      {"fewer than the minimum used: the minimum", kMinima / 2, kMinima},
      {"more used: as many as were used", 30, 30},
      {"all used: all kept", kMaximo, kMaximo},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.motivo);
    // A burst, and a look after it: the blocks of the burst were in use then.
    Rafaga(kMaximo);
    Mira();
    ASSERT_TRUE(reserva_.Armado());
    Rafaga(c.usados);
    Mira();
    EXPECT_EQ(reserva_.Libres(), c.quedan);
    // With no use until the next look, the rest goes too.
    for (int i = 0; i < 3 && reserva_.Armado(); ++i) Mira();
    EXPECT_EQ(reserva_.Libres(), kMinima);
  }
}

TEST_F(ReservaTest, ABlockIsReusedBeforeTheSystemIsAskedForAnother) {
  char* b = reserva_.Toma();
  reserva_.Devuelve(b);
  EXPECT_EQ(reserva_.Toma(), b);
  EXPECT_EQ(reserva_.Libres(), 0u);
  reserva_.Devuelve(b);
  EXPECT_FALSE(reserva_.Armado()) << "within the minimum nothing is looked at";
}

}  // namespace
