// "/REENVIAR <chave>": a document sent before is sent again by the next cycle, its register row
// removed at the operator's request.
//
// The document is found by its access key as the ERP stores it (NOTASENTRADASESAIDAS.CHAVENFE for
// a note, XML_CANCELAMENTO.CHAVE_CANC for a cancellation; a note and its cancellation may share a
// key, and then both are sent again, the note first). Under the database's claim
// (register_check.h: no cycle is between its upload and its row meanwhile) each of its register
// rows is read and deleted, and the deletion committed, which lets the claim go. The user needs
// DELETE on QUIRADA_ENVIOS_XML: without it the failure says who lacks it and the GRANT that mends
// it (TextoSemPermissao). A claim held past the lock wait raises who holds it, nothing removed; a
// failed connection raises its line. The connection is closed whatever happened.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "dispatch/configuration.h"
#include "dispatch/erp_queries.h"

namespace quirada {

// A register row that was removed: what it said.
struct TRegistroRemovido {
  std::string tipo;  // TIPOXML
  long long sequencial = 0;
  std::optional<TDateTime> enviado_em;  // DATAHORAENVIO; nothing when NULL
  std::string id_envio;                 // the batch, "" when NULL
};

// What "/REENVIAR" found for a key.
struct TReenvio {
  bool no_erp = false;  // the ERP holds a document of that key
  std::vector<TRegistroRemovido> removidos;  // the rows removed; none when none was in the register
};

TReenvio ReenviarDocumento(ErpComponents& erp, const TConfiguracao& config, const std::string& chave);

}  // namespace quirada
