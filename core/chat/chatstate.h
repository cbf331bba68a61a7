// The state the chat treats as globals, one per main window, so several windows can live in one
// process. The main window and its dialogs read and write it by these names.
#pragma once

#include "core/chat/profile.h"

#include <QByteArray>
#include <memory>

// The state the chat treats as globals, one per main window.
struct ChatState {
    // The profile's Port as loaded: the hub listens on it, typed addresses are tried on it, and
    // it is saved back as it was. Nothing changes it during a run.
    qint32 gPort = 0;
    QByteArray gUserName;
    QByteArray gMyIp;
    QByteArray gServerIp;
    // The hub's port when the Connect dialog's choice came with one (typed as address:port, a hub
    // found on the LAN, a recent hub on another port): for that attempt and its reconnections
    // only. 0: gPort.
    quint16 gServerPort = 0;
    bool gServerMode = false;
    bool gCanceled = false;
    std::unique_ptr<TProFile> gProFile;

    // The port a client attempt goes to.
    qint32 clientPort() const { return gServerPort != 0 ? qint32(gServerPort) : gPort; }
};
