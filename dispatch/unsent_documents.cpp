#include "dispatch/unsent_documents.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/datetime.h"
#include "base/text.h"

namespace quirada {
namespace {

constexpr std::string_view kCabecalho = "# QuiradaContabil: documentos não enviados";

// The local day of a Unix instant.
long long Dia(int64_t unix_seconds) { return static_cast<long long>(std::floor(FromUnix(unix_seconds))); }

// A field as it may stand between two TABs: no control character, at most `max` bytes.
std::string Campo(std::string_view texto, size_t max) {
  const std::string limpo = BlankControls(texto);
  return std::string(Utf8Prefix(limpo, max));
}

std::vector<std::string_view> Campos(std::string_view linha) {
  std::vector<std::string_view> campos;
  size_t at = 0;
  for (;;) {
    const size_t tab = linha.find('\t', at);
    campos.push_back(linha.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) return campos;
    at = tab + 1;
  }
}

std::optional<TDocumentoNaoEnviado> DaLinha(std::string_view linha) {
  const std::vector<std::string_view> c = Campos(linha);
  if (c.size() != 8 || c[0].empty()) return std::nullopt;
  const auto sequencial = ParseCount(c[1]);
  const auto primeira = ParseIso8601(c[3]);
  const auto ultima = ParseIso8601(c[4]);
  const auto no_log = ParseIso8601(c[5]);
  const auto vezes = ParseCount(c[6]);
  if (!sequencial || !primeira || !ultima || !no_log || !vezes) return std::nullopt;
  return TDocumentoNaoEnviado{Campo(c[0], 8), *sequencial, Campo(c[2], 200), *primeira, *ultima, *no_log,
                              *vezes, Campo(c[7], kMaxMotivo)};
}

}  // namespace

bool TNaoEnviados::Anotar(const std::string& tipo, long long sequencial, const std::string& chave,
                          const std::string& motivo, int64_t agora, size_t* sairam) {
  const std::string limpo = Campo(motivo, kMaxMotivo);
  mudou_ = true;
  auto it = std::find_if(documentos_.begin(), documentos_.end(), [&](const TDocumentoNaoEnviado& d) {
    return d.tipo == tipo && d.sequencial == sequencial;
  });
  if (it != documentos_.end()) {
    const bool ao_log = it->motivo != limpo || Dia(it->no_log) != Dia(agora);
    it->chave = Campo(chave, 200);
    it->ultima = agora;
    ++it->vezes;
    it->motivo = limpo;
    if (ao_log) it->no_log = agora;
    if (sairam != nullptr) *sairam = 0;
    return ao_log;
  }
  documentos_.push_back({Campo(tipo, 8), sequencial, Campo(chave, 200), agora, agora, agora, 1, limpo});
  size_t fora = 0;
  if (documentos_.size() > kMaxDocumentos) {
    // The documents tried longest ago leave first; the one just noted stays.
    fora = documentos_.size() - kMaxDocumentos;
    std::stable_sort(documentos_.begin(), documentos_.end(),
                     [](const TDocumentoNaoEnviado& a, const TDocumentoNaoEnviado& b) { return a.ultima < b.ultima; });
    documentos_.erase(documentos_.begin(), documentos_.begin() + static_cast<std::ptrdiff_t>(fora));
  }
  if (sairam != nullptr) *sairam = fora;
  return true;
}

bool TNaoEnviados::Retirar(const std::string& tipo, long long sequencial) {
  const auto antes = documentos_.size();
  std::erase_if(documentos_, [&](const TDocumentoNaoEnviado& d) { return d.tipo == tipo && d.sequencial == sequencial; });
  if (documentos_.size() == antes) return false;
  mudou_ = true;
  return true;
}

const TDocumentoNaoEnviado* TNaoEnviados::Procurar(const std::string& tipo, long long sequencial) const {
  for (const TDocumentoNaoEnviado& d : documentos_)
    if (d.tipo == tipo && d.sequencial == sequencial) return &d;
  return nullptr;
}

std::string TNaoEnviados::Texto() const {
  std::string texto(kCabecalho);
  texto += '\n';
  for (const TDocumentoNaoEnviado& d : documentos_) {
    texto += d.tipo + '\t' + std::to_string(d.sequencial) + '\t' + d.chave + '\t' + FormatIso8601(d.primeira) +
             '\t' + FormatIso8601(d.ultima) + '\t' + FormatIso8601(d.no_log) + '\t' + std::to_string(d.vezes) +
             '\t' + d.motivo + '\n';
  }
  return texto;
}

TNaoEnviados TNaoEnviados::DoTexto(std::string_view texto) {
  TNaoEnviados lidos;
  size_t at = 0;
  while (at < texto.size() && lidos.documentos_.size() < kMaxDocumentos) {
    size_t fim = texto.find('\n', at);
    if (fim == std::string_view::npos) fim = texto.size();
    std::string_view linha = texto.substr(at, fim - at);
    at = fim + 1;
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    if (linha.starts_with('#')) continue;
    if (auto d = DaLinha(linha); d && !lidos.Procurar(d->tipo, d->sequencial))
      lidos.documentos_.push_back(std::move(*d));
  }
  return lidos;
}

}  // namespace quirada
