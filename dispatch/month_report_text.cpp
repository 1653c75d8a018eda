#include "dispatch/month_report_text.h"

#include <cstdio>
#include <ostream>
#include <vector>

#include "base/text.h"
#include "dispatch/document_kinds.h"

namespace quirada {
namespace {

// The letters of the kinds table, each once, in its order, with their labels.
std::vector<std::pair<std::string, std::string>> Letras() {
  std::vector<std::pair<std::string, std::string>> letras;
  for (const TipoDocumento& t : kTiposDocumento) {
    bool ja = false;
    for (const auto& [letra, rotulo] : letras) ja = ja || letra == t.letra;
    if (!ja) letras.emplace_back(std::string(t.letra), std::string(t.rotulo));
  }
  return letras;
}

// `texto` padded with blanks to `largura` characters (counted as UTF-8 characters).
std::string Coluna(const std::string& texto, size_t largura, bool a_direita) {
  const size_t caracteres = Utf8CharacterCount(texto);
  const std::string brancos(largura > caracteres ? largura - caracteres : 0, ' ');
  return a_direita ? brancos + texto : texto + brancos;
}

std::string LinhaDaTabela(const std::string& rotulo, const TContagemMes& c) {
  return Coluna(rotulo, 22, false) + Coluna(std::to_string(c.no_erp), 8, true) +
         Coluna(std::to_string(c.enviados), 10, true) + Coluna(std::to_string(c.pendentes), 11, true) +
         Coluna(std::to_string(c.nao_enviados), 14, true) + "\n";
}

std::string CampoCsv(std::string_view valor) {
  std::string campo = BlankControls(valor);
  if (!campo.empty() && (campo[0] == '=' || campo[0] == '+' || campo[0] == '-' || campo[0] == '@'))
    campo = "'" + campo;
  if (campo.find_first_of(";\"\r\n") == std::string::npos) return campo;
  std::string quoted = "\"";
  for (const char c : campo) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

TContagemMes Contar(const TRelatorioMes& relatorio, const std::string& letra) {
  TContagemMes c;
  for (const TDocumentoDoMes& d : relatorio.documentos) {
    if (!letra.empty() && d.tipo != letra) continue;
    ++c.no_erp;
    switch (d.situacao) {
      case TSituacao::kEnviado:
        ++c.enviados;
        break;
      case TSituacao::kPendente:
        ++c.pendentes;
        break;
      case TSituacao::kNaoEnviado:
        ++c.nao_enviados;
        break;
    }
  }
  return c;
}

std::string NomeDoMes(TMes mes) {
  char texto[16];
  std::snprintf(texto, sizeof texto, "%02d/%04d", mes.mes, mes.ano);
  return texto;
}

void EscreverRelatorio(const TRelatorioMes& relatorio, std::ostream& out) {
  out << "Fechamento de " << NomeDoMes(relatorio.mes) << "\n\n";
  out << Coluna("Tipo", 22, false) << Coluna("No ERP", 8, true) << Coluna("Enviados", 10, true)
      << Coluna("Pendentes", 11, true) << Coluna("Não enviados", 14, true) << "\n";
  for (const auto& [letra, rotulo] : Letras()) out << LinhaDaTabela(rotulo + " (" + letra + ")", Contar(relatorio, letra));
  out << LinhaDaTabela("Total", Contar(relatorio, "")) << "\n";
  bool algum = false;
  for (const TDocumentoDoMes& d : relatorio.documentos) {
    if (d.situacao == TSituacao::kEnviado) continue;
    if (!algum) out << "Documentos que pedem atenção:\n";
    algum = true;
    out << NomeDaSituacao(d.situacao) << ' ' << BlankControls(d.chave) << ' ' << DateToStr(d.emissao);
    if (!d.motivo.empty()) out << ' ' << BlankControls(d.motivo);
    out << '\n';
  }
  if (!algum) out << "Todos os documentos do mês foram enviados.\n";
}

std::string RelatorioCsv(const TRelatorioMes& relatorio) {
  std::string csv = "\xEF\xBB\xBFtipo;sequencial;chave;emissao;situacao;enviado_em;id_envio;codigo_retorno;motivo\r\n";
  for (const TDocumentoDoMes& d : relatorio.documentos) {
    csv += CampoCsv(d.tipo) + ';' + std::to_string(d.sequencial) + ';' + CampoCsv(d.chave) + ';' +
           DateToStr(d.emissao) + ';' + NomeDaSituacao(d.situacao) + ';' +
           (d.enviado_em ? FormatLogStamp(*d.enviado_em) : std::string()) + ';' + CampoCsv(d.id_envio) + ';' +
           CampoCsv(d.codigo_retorno) + ';' + CampoCsv(d.motivo) + "\r\n";
  }
  return csv;
}

}  // namespace quirada
