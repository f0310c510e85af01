#pragma once
// Clipboard and file-manager actions of the row context menu.

#include <QString>
#include <functional>

namespace vorlent::app {

void copyToClipboard(const QString& text);

// A desktop tool at its fixed system location (/usr/bin), never looked up on the search path;
// empty when it is not installed there.
QString systemTool(const QString& name);
// Shows `folder` selected in the file manager (org.freedesktop.FileManager1.ShowItems); when no
// file manager answers, opens the folder with the desktop's folder handler. When neither can
// be done, `failed` gets a sentence for the user (on the main thread, later).
void revealInFileManager(const QString& folder,
                         std::function<void(const QString& message)> failed = {});

}  // namespace vorlent::app
