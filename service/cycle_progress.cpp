#include "service/cycle_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quirada {

std::string TempoRestante(double segundos) {
  const long long s = std::max(1LL, std::llround(segundos));
  char texto[48];
  if (s < 60) {
    std::snprintf(texto, sizeof texto, "%lld s", s);
  } else if (s < 3600) {
    std::snprintf(texto, sizeof texto, "%lld min %02lld s", s / 60, s % 60);
  } else {
    const long long minutos = (s + 30) / 60;
    std::snprintf(texto, sizeof texto, "%lld h %02lld min", minutos / 60, minutos % 60);
  }
  return texto;
}

std::string TextoDeProgresso(long long i, long long n, std::optional<double> segundos_restantes) {
  std::string texto = "Enviando documento " + std::to_string(i) + " de " + std::to_string(n) + "\u2026";
  if (segundos_restantes)
    texto += "; faltam " + std::to_string(n - i + 1) + " documento(s), cerca de " + TempoRestante(*segundos_restantes);
  return texto;
}

std::string TRitmoDoCiclo::Antes(long long i, long long n) {
  const auto agora = relogio_();
  if (i <= 1) {
    inicio_ = agora;
    restantes_.reset();
  } else {
    const double feitos = static_cast<double>(i - 1);
    const double por_documento = std::chrono::duration<double>(agora - inicio_).count() / feitos;
    restantes_ = por_documento * static_cast<double>(n - i + 1);
  }
  return TextoDeProgresso(i, n, restantes_);
}

}  // namespace quirada
