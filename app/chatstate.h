// The state the chat treats as globals, one per main window, so several windows can live in one
// process. The main window and its dialogs read and write it by these names.
#pragma once

#include "app/profile.h"

#include <QByteArray>
#include <memory>

// The state the chat treats as globals, one per main window.
struct ChatState {
    qint32 gPort = 0;
    QByteArray gUserName;
    QByteArray gMyIp;
    QByteArray gServerIp;
    bool gServerMode = false;
    bool gCanceled = false;
    std::unique_ptr<TProFile> gProFile;
};
