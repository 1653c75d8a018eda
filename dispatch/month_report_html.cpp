#include "dispatch/month_report_html.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"
#include "dispatch/document_kinds.h"
#include "dispatch/month_report_text.h"

namespace quirada {
namespace {

std::string Escapar(std::string_view texto) {
  std::string saida;
  for (const char c : BlankControls(texto)) {
    switch (c) {
      case '&':
        saida += "&amp;";
        break;
      case '<':
        saida += "&lt;";
        break;
      case '>':
        saida += "&gt;";
        break;
      case '"':
        saida += "&quot;";
        break;
      case '\'':
        saida += "&#39;";
        break;
      default:
        saida += c;
    }
  }
  return saida;
}

int DiasDoMes(TMes mes) {
  static constexpr int kDias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool bissexto = (mes.ano % 4 == 0 && mes.ano % 100 != 0) || mes.ano % 400 == 0;
  return mes.mes == 2 && bissexto ? 29 : kDias[mes.mes - 1];
}

std::string Celulas(const TContagemMes& c) {
  return "<td>" + std::to_string(c.no_erp) + "</td><td>" + std::to_string(c.enviados) + "</td><td>" +
         std::to_string(c.pendentes) + "</td><td>" + std::to_string(c.nao_enviados) + "</td>";
}

constexpr std::array<const char*, 3> kCores = {"#2e7d32", "#f9a825", "#c62828"};  // sent, pending, not sent

// The stacked bars of the documents per day.
std::string Grafico(const TRelatorioMes& relatorio) {
  const int dias = DiasDoMes(relatorio.mes);
  std::vector<std::array<int, 3>> por_dia(static_cast<size_t>(dias), {0, 0, 0});
  for (const TDocumentoDoMes& d : relatorio.documentos) {
    const int dia = DecodeDateTime(d.emissao).day;
    if (dia < 1 || dia > dias) continue;
    por_dia[static_cast<size_t>(dia - 1)][static_cast<size_t>(d.situacao == TSituacao::kEnviado    ? 0
                                                              : d.situacao == TSituacao::kPendente ? 1
                                                                                                   : 2)]++;
  }
  int maximo = 1;
  for (const auto& d : por_dia) maximo = std::max(maximo, d[0] + d[1] + d[2]);
  constexpr int kLargura = 680, kAltura = 200, kEsquerda = 36, kBase = 170, kAlto = 150;
  const double passo = static_cast<double>(kLargura - kEsquerda - 8) / dias;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kLargura) +
                    "\" height=\"" + std::to_string(kAltura + 24) + "\" viewBox=\"0 0 " + std::to_string(kLargura) +
                    " " + std::to_string(kAltura + 24) +
                    "\" role=\"img\" aria-label=\"Documentos por dia\" font-family=\"sans-serif\" font-size=\"10\">\n";
  svg += "<line x1=\"" + std::to_string(kEsquerda) + "\" y1=\"" + std::to_string(kBase) + "\" x2=\"" +
         std::to_string(kLargura - 4) + "\" y2=\"" + std::to_string(kBase) + "\" stroke=\"#555\"/>\n";
  svg += "<text x=\"" + std::to_string(kEsquerda - 4) + "\" y=\"" + std::to_string(kBase - kAlto + 4) +
         "\" text-anchor=\"end\">" + std::to_string(maximo) + "</text>\n";
  svg += "<text x=\"" + std::to_string(kEsquerda - 4) + "\" y=\"" + std::to_string(kBase) +
         "\" text-anchor=\"end\">0</text>\n";
  for (int dia = 1; dia <= dias; ++dia) {
    const auto& n = por_dia[static_cast<size_t>(dia - 1)];
    const double x = kEsquerda + (dia - 1) * passo + 1;
    double topo = kBase;
    for (size_t s = 0; s < 3; ++s) {
      if (n[s] == 0) continue;
      const double altura = static_cast<double>(n[s]) * kAlto / maximo;
      topo -= altura;
      char rect[256];
      std::snprintf(rect, sizeof rect,
                    "<rect class=\"s%zu\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n", s, x, topo,
                    passo - 2, altura, kCores[s]);
      svg += rect;
    }
    char rotulo[128];
    std::snprintf(rotulo, sizeof rotulo, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%d</text>\n",
                  x + (passo - 2) / 2, kBase + 12, dia);
    svg += rotulo;
  }
  const char* nomes[] = {"enviados", "pendentes", "não enviados"};
  for (size_t s = 0; s < 3; ++s) {
    const int x = kEsquerda + static_cast<int>(s) * 140;
    svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kAltura + 6) + "\" width=\"10\" height=\"10\" fill=\"" +
           kCores[s] + "\"/><text x=\"" + std::to_string(x + 14) + "\" y=\"" + std::to_string(kAltura + 15) + "\">" +
           nomes[s] + "</text>\n";
  }
  return svg + "</svg>\n";
}

}  // namespace

std::string RelatorioHtml(const TRelatorioMes& relatorio) {
  const std::string mes = NomeDoMes(relatorio.mes);
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>Fechamento de " + mes +
      "</title>\n<style>\n"
      "@page { size: A4; margin: 15mm; }\n"
      "body { font-family: sans-serif; font-size: 11pt; color: #000; max-width: 180mm; margin: 0 auto; }\n"
      "table { border-collapse: collapse; width: 100%; margin: 4mm 0; }\n"
      "th, td { border: 1px solid #999; padding: 1mm 2mm; text-align: right; }\n"
      "th:first-child, td:first-child, .lista th, .lista td { text-align: left; }\n"
      ".lista td { font-size: 9pt; }\n"
      ".lista td:first-child, .lista td:last-child { word-break: break-all; }\n"
      ".lista td:nth-child(2), .lista td:nth-child(3) { white-space: nowrap; }\n"
      "tr { page-break-inside: avoid; }\n"
      "svg { max-width: 100%; height: auto; }\n"
      "</style>\n</head>\n<body>\n<h1>Fechamento de " + mes + "</h1>\n";
  html += "<table class=\"resumo\">\n<tr><th>Tipo</th><th>No ERP</th><th>Enviados</th><th>Pendentes</th><th>Não enviados</th></tr>\n";
  std::vector<std::string> letras;
  for (const TipoDocumento& t : kTiposDocumento) {
    if (std::find(letras.begin(), letras.end(), t.letra) != letras.end()) continue;
    letras.emplace_back(t.letra);
    html += "<tr><td>" + Escapar(t.rotulo) + " (" + Escapar(t.letra) + ")</td>" +
            Celulas(Contar(relatorio, std::string(t.letra))) + "</tr>\n";
  }
  html += "<tr><th>Total</th>" + Celulas(Contar(relatorio, "")) + "</tr>\n</table>\n";
  html += "<h2>Documentos por dia</h2>\n" + Grafico(relatorio);
  html += "<h2>Documentos que pedem atenção</h2>\n";
  std::string linhas;
  for (const TDocumentoDoMes& d : relatorio.documentos) {
    if (d.situacao == TSituacao::kEnviado) continue;
    linhas += "<tr><td>" + Escapar(d.chave) + "</td><td>" + DateToStr(d.emissao) + "</td><td>" +
              NomeDaSituacao(d.situacao) + "</td><td>" + Escapar(d.motivo) + "</td></tr>\n";
  }
  if (linhas.empty()) {
    html += "<p>Todos os documentos do mês foram enviados.</p>\n";
  } else {
    html += "<table class=\"lista\">\n<tr><th>Chave</th><th>Emissão</th><th>Situação</th><th>Motivo</th></tr>\n" +
            linhas + "</table>\n";
  }
  return html + "</body>\n</html>\n";
}

}  // namespace quirada
