// Skipping a test function because this machine lacks what it needs: a program (Xvfb, weston,
// dbus-daemon, nft, rsvg-convert), a platform plugin, root rights or a namespace. The reason is
// marked so that tests/helpers/run-qtest reports the whole test to CTest as skipped, never as
// passed. A skip that is no loss here (what root makes pointless, rows another run covers) is a
// plain QSKIP.
#pragma once

#include <QString>
#include <QTest>

#define KELMORA_SKIP_MISSING(reason) QSKIP(qPrintable(QStringLiteral("missing here: ") + QString(reason)))
