// What a running cycle tells a person of its progress: the document in hand, the documents left
// and, once one is done, the time left at the pace so far. "/ONCE" shows it on a terminal, one line
// rewritten in place; the service shows it as its status (the journal's STATUS=) during a long
// cycle.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quirada {

// "Enviando documento <i> de <n>…", and once the pace is known (`segundos_restantes`) "; faltam
// <n - i + 1> documento(s), cerca de <tempo>" ("45 s", "3 min 20 s", "2 h 05 min").
std::string TextoDeProgresso(long long i, long long n, std::optional<double> segundos_restantes);

// "45 s", "3 min 20 s", "2 h 05 min": a time left, to the second below an hour, to the minute above.
std::string TempoRestante(double segundos);

// Follows one cycle's documents: told before each (Antes), it knows the pace from the first
// document's start and says how long the documents left take at it.
class TRitmoDoCiclo {
 public:
  using Relogio = std::function<std::chrono::steady_clock::time_point()>;
  explicit TRitmoDoCiclo(Relogio relogio = [] { return std::chrono::steady_clock::now(); })
      : relogio_(std::move(relogio)) {}

  // Before document `i` of `n` (i from 1; a new cycle starts again at 1): the text of where it
  // stands (TextoDeProgresso), with the time left once a document is done.
  std::string Antes(long long i, long long n);
  // The time left, in seconds, as the last Antes knew it; nothing before the pace is known.
  std::optional<double> SegundosRestantes() const { return restantes_; }

 private:
  Relogio relogio_;
  std::chrono::steady_clock::time_point inicio_{};
  std::optional<double> restantes_;
};

}  // namespace quirada
