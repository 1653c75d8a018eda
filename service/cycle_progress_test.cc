// The progress of a cycle as a person reads it: the time left at the pace so far, on a clock the
// test moves.
#include "service/cycle_progress.h"

#include <gtest/gtest.h>

namespace quirada {
namespace {

using namespace std::chrono_literals;

TEST(ProgressoDoCiclo, OTempoRestanteSaiDoRitmoDesdeOPrimeiroDocumento) {
  std::chrono::steady_clock::time_point agora{};
  TRitmoDoCiclo ritmo([&] { return agora; });
  const struct {
    std::chrono::milliseconds depois;  // since the previous document
    long long i, n;
    std::string texto;
  } passos[] = {
      {0ms, 1, 120, "Enviando documento 1 de 120\u2026"},
      {2000ms, 2, 120, "Enviando documento 2 de 120\u2026; faltam 119 documento(s), cerca de 3 min 58 s"},
      // The pace is the whole cycle's so far: (2 s + 4 s) / 2 documents.
      {4000ms, 3, 120, "Enviando documento 3 de 120\u2026; faltam 118 documento(s), cerca de 5 min 54 s"},
      {3000ms, 4, 120, "Enviando documento 4 de 120\u2026; faltam 117 documento(s), cerca de 5 min 51 s"},
      // A new cycle starts over: no pace until its first document is done.
      {60000ms, 1, 50000, "Enviando documento 1 de 50000\u2026"},
      {500ms, 2, 50000, "Enviando documento 2 de 50000\u2026; faltam 49999 documento(s), cerca de 6 h 57 min"},
  };
  for (const auto& p : passos) {
    SCOPED_TRACE(p.texto);
    agora += p.depois;
    EXPECT_EQ(ritmo.Antes(p.i, p.n), p.texto);
    EXPECT_EQ(ritmo.SegundosRestantes().has_value(), p.i > 1);
  }
}

TEST(ProgressoDoCiclo, OTempoSeDizEmSegundosMinutosOuHoras) {
  const struct {
    double segundos;
    const char* texto;
  } casos[] = {{0.2, "1 s"},           {1, "1 s"},           {59.4, "59 s"},         {59.6, "1 min 00 s"},
               {200, "3 min 20 s"},    {3599, "59 min 59 s"}, {3600, "1 h 00 min"}, {7529, "2 h 05 min"},
               {86400 * 2, "48 h 00 min"}};
  for (const auto& c : casos) EXPECT_EQ(TempoRestante(c.segundos), c.texto) << c.segundos;
}

}  // namespace
}  // namespace quirada
