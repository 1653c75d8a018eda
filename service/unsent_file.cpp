#include "service/unsent_file.h"

#include <cerrno>

#include "base/file_io.h"

namespace quirada {

TNaoEnviados LerNaoEnviados(const TPastaAberta& aberta) {
  const std::string arquivo = aberta.Caminho(kArquivoNaoEnviados);
  try {
    File file = File::OpenForReading(arquivo, Links::kRefuse);
    const FileInfo info = file.Info();
    if (!info.IsRegular()) throw Exception(NotRegularFileMessage(arquivo, info.kind));
    return TNaoEnviados::DoTexto(ReadToEnd(file, kMaxBytesNaoEnviados));
  } catch (const FileError& e) {
    if (e.error() == ENOENT) return {};
    if (const auto there = GetFileInfo(arquivo, false); there && !there->IsRegular())
      throw Exception(NotRegularFileMessage(arquivo, there->kind));
    throw Exception(ComDonoDoArquivo(e, arquivo));
  }
}

void GravarNaoEnviados(const TPastaAberta& aberta, const TNaoEnviados& lista) {
  ReplaceFile(aberta.Caminho(kArquivoNaoEnviados), lista.Texto(), 0600);
}

}  // namespace quirada
