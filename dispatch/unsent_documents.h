// The documents not sent: those the platform refused and those a cycle could not send for a
// reason of their own (no XML, an XML that cannot be read or written unchanged, a key without
// digits, a file that cannot be written). Each is kept with its kind, sequence number and key,
// when it was first and last tried, how many times, the reason of the last try and when its line
// last went to the service log.
//
// The cycle notes every try (Anotar) and is told whether the line goes to the log: once per day
// for one document and one reason (a new reason is told at once), so a document that stays
// refused writes one line a day, not one a cycle. A document leaves the list when it is recorded
// in the register (Retirar), by this cycle or by another one.
//
// The list is bounded: at most kMaxDocumentos documents, each reason cut at kMaxMotivo bytes on a
// character's boundary; beyond that the documents tried longest ago leave it (their lines stay in
// the log) and Anotar says how many left, for the log. Its text (Texto, DoTexto) is one header
// line and one line per document, fields separated by TAB, no control character inside a field:
//   <tipo> TAB <sequencial> TAB <chave> TAB <primeira> TAB <ultima> TAB <no_log> TAB <vezes> TAB <motivo>
// with ISO 8601 instants. A line that is not one is left out when read. The service keeps it in
// the instance's folder (kArquivoNaoEnviados), private and replaced whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quirada {

inline constexpr const char* kArquivoNaoEnviados = "QuiradaContabil.naoenviados";
inline constexpr size_t kMaxDocumentos = 2000;
inline constexpr size_t kMaxMotivo = 600;
// More than a list at its bounds can take.
inline constexpr size_t kMaxBytesNaoEnviados = kMaxDocumentos * (kMaxMotivo + 256) + 256;

struct TDocumentoNaoEnviado {
  std::string tipo;  // the kind's letter
  long long sequencial = 0;
  std::string chave;
  int64_t primeira = 0;  // first try (Unix seconds)
  int64_t ultima = 0;    // last try
  int64_t no_log = 0;    // when its line last went to the service log
  long long vezes = 0;   // tries
  std::string motivo;    // the reason of the last try
};

class TNaoEnviados {
 public:
  // Notes a try of the document at `agora` (Unix seconds) and its reason. Returns whether its line
  // goes to the log now: not when it went there on the same local day with the same reason.
  // `sairam`, when given, is told how many documents the bound pushed out.
  bool Anotar(const std::string& tipo, long long sequencial, const std::string& chave,
              const std::string& motivo, int64_t agora, size_t* sairam = nullptr);
  // The document was recorded: it leaves the list. Returns whether it was in it.
  bool Retirar(const std::string& tipo, long long sequencial);
  // The document of `tipo` and `sequencial`, or nothing.
  const TDocumentoNaoEnviado* Procurar(const std::string& tipo, long long sequencial) const;

  const std::vector<TDocumentoNaoEnviado>& Documentos() const { return documentos_; }
  // Whether anything changed since it was read.
  bool Mudou() const { return mudou_; }

  std::string Texto() const;
  static TNaoEnviados DoTexto(std::string_view texto);

 private:
  std::vector<TDocumentoNaoEnviado> documentos_;
  bool mudou_ = false;
};

}  // namespace quirada
