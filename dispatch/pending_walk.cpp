#include "dispatch/pending_walk.h"

namespace quirada {

void PercorrerPendentes(ErpComponents& erp, const std::function<bool(FbQuery&)>& tratar) {
  try {
    for (FbQuery& pendentes = AbrirPendentes(erp); !pendentes.Eof(); pendentes.Next())
      if (!tratar(pendentes)) break;
  } catch (...) {
    try {
      FecharPendentes(erp);
    } catch (const std::exception&) {
      // The walk's own failure is the one to tell.
    }
    throw;
  }
  FecharPendentes(erp);
}

FbText LerXmlGuardado(ErpComponents& erp, FbQuery& documento) {
  FbText xml = documento.FieldAsText("XML");
  if (xml.raw) return xml;  // the server said it: bytes of no character set
  const auto conjunto = erp.ConjuntosXml.find(documento.FieldAsString("TIPO"));
  if (conjunto != erp.ConjuntosXml.end()) xml.charset = conjunto->second;
  return xml;
}

}  // namespace quirada
