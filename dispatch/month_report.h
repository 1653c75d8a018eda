// The month's close ("/RELATORIO <AAAA-MM>"): every fiscal document of one month that the ERP holds
// for the platform and what became of it.
//
// The documents are selected by the cycle's own rules (erp_queries.h: the pending query's text,
// the start date QUIRADA_DATAINICIALENVIO and the flag of each kind), dated within the month,
// whether recorded or not: the text is the pending query's with its condition "not yet recorded"
// and its window of 180 days taken out (the window is looked at per document). Each document is:
//  - enviado: the register holds its row (when, the batch, the platform's code);
//  - nao_enviado: not recorded, and the instance's documents not sent (unsent_documents.h) say
//    why its last try failed; or dated outside the cycle's window of 180 days, which the cycle
//    never sends ("fora da janela de 180 dias do ciclo: não será enviado");
//  - pendente: not recorded, and the next cycles will offer it.
// Documents come by kind (the order of the letters in the kinds table), then by date and
// sequence number. The connection is the cycle's (connection_setup.h), closed at the end
// whatever happened; a failure raises its message (a missing grant with the GRANT that mends it).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "dispatch/configuration.h"
#include "dispatch/erp_queries.h"
#include "dispatch/unsent_documents.h"

namespace quirada {

enum class TSituacao { kEnviado, kPendente, kNaoEnviado };

// "enviado", "pendente", "nao_enviado".
const char* NomeDaSituacao(TSituacao situacao);

struct TDocumentoDoMes {
  std::string tipo;  // the kind's letter
  long long sequencial = 0;
  std::string chave;
  TDateTime emissao = 0;  // DATA of the ERP's table
  TSituacao situacao = TSituacao::kPendente;
  // Of a document recorded: its register row.
  std::optional<TDateTime> enviado_em;
  std::string id_envio;
  std::string codigo_retorno;
  // Of a document not sent: why.
  std::string motivo;
};

struct TMes {
  int ano = 0;
  int mes = 0;  // 1 to 12
};

// "AAAA-MM" read as a month; nothing when it is not one (four digits, "-", two digits 01 to 12).
std::optional<TMes> LerMes(const std::string& texto);

// The sentence of a month that could not be read.
std::string MesRecusado(const std::string& texto);

struct TRelatorioMes {
  TMes mes;
  std::vector<TDocumentoDoMes> documentos;
};

// Reads the month's documents from the ERP's database and classifies them with `nao_enviados`.
TRelatorioMes LerRelatorioMes(ErpComponents& erp, const TConfiguracao& config, TMes mes,
                              const TNaoEnviados& nao_enviados);

// The classification alone, of one document read from the database: `registrado` its register
// row when there is one, `na_janela` whether its date is within the cycle's window.
void Classificar(TDocumentoDoMes& documento, bool registrado, bool na_janela, const TNaoEnviados& nao_enviados);

// The text of the window's reason.
inline constexpr const char* kForaDaJanela = "fora da janela de 180 dias do ciclo: não será enviado";

}  // namespace quirada
