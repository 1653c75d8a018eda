// The month's close as text: the table and the documents that need attention on the terminal, and
// the CSV file of every document.
//
// The table has one row per letter of the kinds table (its label: "nota(s) fiscal(is)",
// "cancelamento(s)"), in the table's order, and a total: the documents the ERP holds, those sent,
// pending and not sent. Then "Documentos que pedem atenção:" with one line each for the pending
// and not sent ("<situacao> <chave> <dd/mm/aaaa> <motivo>"), or "Todos os documentos do mês foram
// enviados.". What came from the database reaches the terminal without its control characters.
//
// The CSV is the form Brazilian spreadsheets open: UTF-8 with its byte-order mark, fields separated
// by ';', lines ended by CR LF, a header "tipo;sequencial;chave;emissao;situacao;enviado_em;
// id_envio;codigo_retorno;motivo", then one line per document; dates "dd/mm/aaaa", the time of a
// send "dd/mm/aaaa hh:mm:ss"; control characters as blanks; a field holding ';', '"' or a line break quoted with its '"' doubled,
// and one that a spreadsheet would take for a formula ('=', '+', '-', '@' first) preceded by "'".
#pragma once

#include <iosfwd>
#include <string>

#include "dispatch/month_report.h"

namespace quirada {

// The counts of one kind (or of all).
struct TContagemMes {
  long long no_erp = 0, enviados = 0, pendentes = 0, nao_enviados = 0;
};

// The documents of `letra` ("" for every letter).
TContagemMes Contar(const TRelatorioMes& relatorio, const std::string& letra);

// "11/2026".
std::string NomeDoMes(TMes mes);

void EscreverRelatorio(const TRelatorioMes& relatorio, std::ostream& out);

std::string RelatorioCsv(const TRelatorioMes& relatorio);

}  // namespace quirada
