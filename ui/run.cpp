// The program's run of its main window; see run.h.
#include "ui/run.h"

#include "core/chat/texts.h"
#include "core/net/sockets.h"
#include "core/sessionend.h"
#include "desktop/application.h"
#include "ui/mainwindow.h"

#include <QIconEngine>
#include <QLibraryInfo>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QThreadPool>
#include <QTranslator>
#include <optional>

namespace programrun {

namespace {
int g_finalFlushMs = kFinalFlushMs;

// An icon made by the style only when it is first drawn or measured.
class LaterIconEngine final : public QIconEngine {
public:
    explicit LaterIconEngine(std::function<QIcon()> make) : m_make(std::move(make)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return icon().pixmap(size, scale, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    bool isNull() override { return icon().isNull(); }
    QString key() const override { return QStringLiteral("kelmora-later"); }
    QIconEngine *clone() const override { return new LaterIconEngine(*this); }

private:
    QIcon &icon()
    {
        if (!m_icon)
            m_icon = m_make();
        return *m_icon;
    }
    std::function<QIcon()> m_make;
    std::optional<QIcon> m_icon;
};

// The application's style as Qt chose it, but for the menu bar's overflow button: its icon, which
// shows only when the menus do not fit, is read from a file when the menu bar is made, and
// reading an image file asks every image format plug-in about it, loading them all (and libjpeg)
// before the window can show. That icon is made when it is first needed instead.
class StartStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    QIcon standardIcon(StandardPixmap icon, const QStyleOption *option, const QWidget *widget) const override
    {
        if (icon != SP_ToolBarHorizontalExtensionButton && icon != SP_ToolBarVerticalExtensionButton)
            return QProxyStyle::standardIcon(icon, option, widget);
        const QPointer<const QProxyStyle> style(this);
        const QPointer<const QWidget> owner(widget);
        const Qt::LayoutDirection direction = option ? option->direction : QGuiApplication::layoutDirection();
        return QIcon(new LaterIconEngine([style, owner, direction, icon]() -> QIcon {
            if (!style)
                return {};
            QStyleOption o;
            o.direction = direction;
            return style->baseStyle()->standardIcon(icon, &o, owner);
        }));
    }
};

} // namespace

void setFinalFlushMs(int msecs)
{
    g_finalFlushMs = qMax(0, msecs);
}

int finalFlushMs()
{
    return g_finalFlushMs;
}

bool installQtTranslation(QCoreApplication &application)
{
    // Owned by the application, so it lives as long as the texts it gives.
    auto *translator = new QTranslator(&application);
    if (!translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

void prepare(Application &app)
{
    // The edit fields' context menus and Qt's other texts in Japanese, like the rest of the window.
    installQtTranslation(app);
    // Ties the windows to the installed desktop entry (its icon and name in docks and task lists).
    QGuiApplication::setDesktopFileName(QStringLiteral(KELMORA_APP_ID));
    if (QStyle *chosen = QStyleFactory::create(QApplication::style()->name()))
        QApplication::setStyle(new StartStyle(chosen));
}

int run(Application &app, SessionEnd &sessionEnd, TfmMain &window, const std::function<bool()> &opened)
{
    QThreadPool *pool = QThreadPool::globalInstance();
    const int poolThreads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    QObject::connect(&window, &TfmMain::painted, pool, [pool, poolThreads] { pool->setMaxThreadCount(poolThreads); });

    window.watchRunEnd(app, sessionEnd);
    QObject::connect(
        &window, &TfmMain::runEnding, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);

    window.start();
    bool openedOk = true;
    if (!window.endRequested() && opened)
        openedOk = opened();
    if (openedOk && !window.endRequested())
        app.exec();
    window.finish();
    // The box of a failed save is open: the event loop serves it until it closes (or an outside
    // end closes it).
    if (!window.hasEnded()) {
        const QMetaObject::Connection over =
            QObject::connect(&window, &TfmMain::ended, &app, [] { QCoreApplication::exit(0); });
        app.exec();
        QObject::disconnect(over);
    }
    // Also when the run ended before the window was ever painted.
    pool->setMaxThreadCount(poolThreads);
    sockets::finishPendingCloses(g_finalFlushMs);
    return window.endFailed() || !openedOk ? 1 : 0;
}

} // namespace programrun
