#pragma once
// Clipboard and file-manager actions of the row context menu.

#include <QString>

namespace vorlent::app {

void copyToClipboard(const QString& text);
// Shows `folder` selected in the file manager (org.freedesktop.FileManager1.ShowItems); when no
// file manager answers, opens the folder itself.
void revealInFileManager(const QString& folder);

}  // namespace vorlent::app
