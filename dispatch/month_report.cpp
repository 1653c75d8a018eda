#include "dispatch/month_report.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "base/errors.h"
#include "dispatch/connection_setup.h"
#include "dispatch/document_kinds.h"
#include "dispatch/erp_settings.h"
#include "dispatch/register_check.h"

namespace quirada {
namespace {

// Replaces every `de` of `texto` by `por`; raises when there are not exactly `vezes` of them (the
// pending query's text was changed and this derivation with it must be).
void Trocar(std::string& texto, const std::string& de, const std::string& por, int vezes) {
  int achados = 0;
  for (size_t at = texto.find(de); at != std::string::npos; at = texto.find(de, at + por.size())) {
    texto.replace(at, de.size(), por);
    ++achados;
  }
  if (achados != vezes)
    throw Exception("O texto da consulta dos pendentes mudou: o relatório do mês não pode derivá-lo (\"" + de + "\")");
}

// The pending query of the database's dialect, made the month's selection: no condition "not yet
// recorded", the window as a column, the register's columns, no XML read.
std::string SqlDoMes(int dialect) {
  std::string sql = SqlTBXml(dialect);
  const std::string janela = dialect >= 3 ? "CURRENT_DATE - 180" : "CAST('TODAY' AS DATE) - 180";
  const std::string registro = "     , D.SEQUENCIAL AS REGISTRADO, D.DATAHORAENVIO, D.ID_ENVIO, D.CODIGORETORNO\n";
  for (const auto& [alias, xml, vezes] : {std::tuple{std::string("N"), std::string("     , N.XMLNFE AS XML\n"), 4},
                                          std::tuple{std::string("X"), std::string("     , X.XML\n"), 1}}) {
    Trocar(sql, xml,
           "     , CAST(" + alias + ".DATA AS TIMESTAMP) AS EMISSAO\n     , CASE WHEN " + alias + ".DATA >= " + janela +
               " THEN 1 ELSE 0 END AS NA_JANELA\n" + registro,
           vezes);
    Trocar(sql, "WHERE " + alias + ".DATA >= :DATA AND " + alias + ".DATA >= " + janela + "\nAND D.SEQUENCIAL IS NULL\n",
           "WHERE " + alias + ".DATA >= :DATA AND " + alias + ".DATA >= :INICIO AND " + alias + ".DATA < :FIM\n", vezes);
  }
  return sql;
}

// The place of a letter in the kinds table.
size_t Ordem(const std::string& letra) {
  for (size_t i = 0; i < std::size(kTiposDocumento); ++i)
    if (kTiposDocumento[i].letra == letra) return i;
  return std::size(kTiposDocumento);
}

}  // namespace

const char* NomeDaSituacao(TSituacao situacao) {
  switch (situacao) {
    case TSituacao::kEnviado:
      return "enviado";
    case TSituacao::kPendente:
      return "pendente";
    case TSituacao::kNaoEnviado:
      return "nao_enviado";
  }
  return "";
}

std::optional<TMes> LerMes(const std::string& texto) {
  if (texto.size() != 7 || texto[4] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6})
    if (texto[i] < '0' || texto[i] > '9') return std::nullopt;
  TMes mes{std::stoi(texto.substr(0, 4)), std::stoi(texto.substr(5, 2))};
  if (mes.mes < 1 || mes.mes > 12 || mes.ano < 1900) return std::nullopt;
  return mes;
}

std::string MesRecusado(const std::string& texto) {
  return "Mês inválido: \"" + texto + "\". Escreva o mês como AAAA-MM, por exemplo: /RELATORIO 2026-11";
}

void Classificar(TDocumentoDoMes& d, bool registrado, bool na_janela, const TNaoEnviados& nao_enviados) {
  if (registrado) {
    d.situacao = TSituacao::kEnviado;
  } else if (const TDocumentoNaoEnviado* n = nao_enviados.Procurar(d.tipo, d.sequencial)) {
    d.situacao = TSituacao::kNaoEnviado;
    d.motivo = n->motivo;
  } else if (!na_janela) {
    d.situacao = TSituacao::kNaoEnviado;
    d.motivo = kForaDaJanela;
  } else {
    d.situacao = TSituacao::kPendente;
  }
}

TRelatorioMes LerRelatorioMes(ErpComponents& erp, const TConfiguracao& config, TMes mes,
                              const TNaoEnviados& nao_enviados) {
  const TConexaoDoComando conexao(erp.Connquendalor, config.banco);
  TRelatorioMes relatorio;
  relatorio.mes = mes;
  ComPermissoes(erp, [&] {
    const TConfiguracaoErp erp_config = LerConfiguracaoErp(erp);
    if (erp.TBPadraoII.Eof()) throw Exception(erp_config.motivo);
    FbQuery q(erp.Connquendalor, erp.TransReadOnly, SqlDoMes(erp.Connquendalor.sql_dialect()));
    VincularSelecao(erp.TBPadraoII, q);
    q.SetParamDateTime("INICIO", EncodeDateTime({mes.ano, mes.mes, 1}));
    q.SetParamDateTime("FIM", EncodeDateTime({mes.mes == 12 ? mes.ano + 1 : mes.ano, mes.mes == 12 ? 1 : mes.mes + 1, 1}));
    for (q.Open(); !q.Eof(); q.Next()) {
      TDocumentoDoMes d;
      d.tipo = q.FieldAsString("TIPO");
      d.sequencial = q.FieldAsInteger("SEQUENCIAL");
      d.chave = q.FieldAsString("CHAVE");
      d.emissao = q.FieldAsDateTime("EMISSAO");
      const bool registrado = !q.FieldIsNull("REGISTRADO");
      if (registrado) {
        if (!q.FieldIsNull("DATAHORAENVIO")) d.enviado_em = q.FieldAsDateTime("DATAHORAENVIO");
        d.id_envio = q.FieldAsString("ID_ENVIO");
        d.codigo_retorno = q.FieldAsString("CODIGORETORNO");
      }
      Classificar(d, registrado, q.FieldAsInteger("NA_JANELA") == 1, nao_enviados);
      relatorio.documentos.push_back(std::move(d));
    }
  });
  std::stable_sort(relatorio.documentos.begin(), relatorio.documentos.end(),
                   [](const TDocumentoDoMes& a, const TDocumentoDoMes& b) {
                     const size_t oa = Ordem(a.tipo), ob = Ordem(b.tipo);
                     if (oa != ob) return oa < ob;
                     if (a.emissao != b.emissao) return a.emissao < b.emissao;
                     return a.sequencial < b.sequencial;
                   });
  return relatorio;
}

}  // namespace quirada
