// The instance's documents not sent (dispatch/unsent_documents.h) in its folder, in
// "QuiradaContabil.naoenviados" (kArquivoNaoEnviados): read by each cycle under the folder's lock
// and written back at its end when it changed, and read by the month's report.
//
// The file is reached through the folder held, as every file of the instance (service_folder.h):
// opened only as a regular file, never through a link, no more than kMaxBytesNaoEnviados read. It
// is private (0600) and replaced whole (a reader never sees half of it).
#pragma once

#include "dispatch/unsent_documents.h"
#include "service/service_folder.h"

namespace quirada {

// The list in the held folder; an empty one when there is no file. A file that cannot be read
// raises its message.
TNaoEnviados LerNaoEnviados(const TPastaAberta& aberta);

// Replaces the file with `lista`. Failures raise.
void GravarNaoEnviados(const TPastaAberta& aberta, const TNaoEnviados& lista);

}  // namespace quirada
