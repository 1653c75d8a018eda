#include "dispatch/resend.h"

#include "dispatch/connection_setup.h"
#include "dispatch/register_check.h"
#include "dispatch/register_write.h"

namespace quirada {
namespace {

// The documents of one key, notes before cancellations (the order the cycle sends them in).
constexpr const char* kSqlDocumentosDaChave =
    "SELECT N.SEQUENCIAL, 'N' AS TIPO FROM NOTASENTRADASESAIDAS N WHERE N.CHAVENFE = :CHAVE\n"
    "UNION ALL\n"
    "SELECT X.SEQUENCIAL, 'C' AS TIPO FROM XML_CANCELAMENTO X WHERE X.CHAVE_CANC = :CHAVE";

constexpr const char* kSqlRemoverRegistro =
    "DELETE FROM QUIRADA_ENVIOS_XML WHERE SEQUENCIAL = :SEQUENCIAL AND TIPOXML = :TIPOXML";

struct Documento {
  long long sequencial;
  std::string tipo;
};

}  // namespace

TReenvio ReenviarDocumento(ErpComponents& erp, const TConfiguracao& config, const std::string& chave) {
  const TConexaoDoComando conexao(erp.Connquendalor, config.banco);
  return ComPermissoes(erp, [&] {
    TReenvio reenvio;
    std::vector<Documento> documentos;
    {
      FbQuery q(erp.Connquendalor, erp.TransReadOnly, kSqlDocumentosDaChave);
      q.SetParamString("CHAVE", chave);
      for (q.Open(); !q.Eof(); q.Next()) documentos.push_back({q.FieldAsInteger("SEQUENCIAL"), q.FieldAsString("TIPO")});
    }
    reenvio.no_erp = !documentos.empty();
    if (documentos.empty()) return reenvio;

    ReivindicacaoDocumento reivindicacao(erp);
    if (std::optional<std::string> quem = reivindicacao.Tomar())
      throw Exception("Nada foi feito: " + *quem + " (esperou " + std::to_string(kLockTimeout.count()) +
                      " segundos); tente de novo depois do ciclo em andamento.");
    for (const Documento& d : documentos) {
      if (!ProcurarRegistroEnvio(erp.TBEnviosXML, d.sequencial, d.tipo)) continue;
      TRegistroRemovido removido{d.tipo, d.sequencial, std::nullopt, ""};
      if (!erp.TBEnviosXML.FieldIsNull("DATAHORAENVIO"))
        removido.enviado_em = erp.TBEnviosXML.FieldAsDateTime("DATAHORAENVIO");
      if (!erp.TBEnviosXML.FieldIsNull("ID_ENVIO")) removido.id_envio = erp.TBEnviosXML.FieldAsString("ID_ENVIO");
      erp.TBEnviosXML.Close();
      FbQuery remover(erp.Connquendalor, erp.TransReadWrite, kSqlRemoverRegistro);
      remover.SetParamInteger("SEQUENCIAL", d.sequencial);
      remover.SetParamString("TIPOXML", d.tipo);
      remover.ExecSQL();
      reenvio.removidos.push_back(std::move(removido));
    }
    reivindicacao.Liberar();
    return reenvio;
  });
}

}  // namespace quirada
