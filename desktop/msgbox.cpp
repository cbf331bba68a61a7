// Message boxes with fixed captions and buttons, centred on the screen; see msgbox.h.
#include "desktop/msgbox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

namespace msgbox {
namespace {

int g_open = 0;

class Box : public QMessageBox {
public:
    Box(Icon icon, const QString &caption, const QString &text) : QMessageBox()
    {
        setIcon(icon);
        setWindowTitle(caption);
        setTextFormat(Qt::PlainText);
        setText(text);
    }

    bool closedByFrame() const { return m_closedByFrame; }

    int runModal()
    {
        if (auto *bb = findChild<QDialogButtonBox *>())
            bb->setCenterButtons(true);
        QPointer<QWidget> owner = QApplication::activeWindow();
        if (owner && owner != this) {
            winId();
            if (windowHandle() && owner->windowHandle())
                windowHandle()->setTransientParent(owner->windowHandle());
        }
        ++g_open;
        const int r = exec();
        --g_open;
        return r;
    }

protected:
    void showEvent(QShowEvent *e) override
    {
        QMessageBox::showEvent(e);
        centre();
    }

    // The box settles its size while it is being shown; keep it centred on every change.
    void resizeEvent(QResizeEvent *e) override
    {
        QMessageBox::resizeEvent(e);
        centre();
    }

    void centre()
    {
        if (QScreen *screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            const QSize outer = frameGeometry().size();
            move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
        }
    }

    // The frame's close button ends the box like any answer; callers decide what it means.
    void closeEvent(QCloseEvent *e) override
    {
        m_closedByFrame = true;
        QDialog::closeEvent(e);
    }

private:
    bool m_closedByFrame = false;
};

void okBox(QMessageBox::Icon icon, const QString &caption, const QString &text)
{
    Box box(icon, caption, text);
    QPushButton *ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.runModal();
}

} // namespace

void information(const QString &text)
{
    okBox(QMessageBox::Information, QStringLiteral("情報"), text);
}

bool confirm(const QString &text)
{
    Box box(QMessageBox::Question, QStringLiteral("確認"), text);
    QPushButton *yes = box.addButton(QStringLiteral("はい(&Y)"), QMessageBox::YesRole);
    QPushButton *no = box.addButton(QStringLiteral("いいえ(&N)"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.runModal();
    return box.closedByFrame() || box.clickedButton() != no;
}

void error(const QString &text)
{
    okBox(QMessageBox::Critical, QStringLiteral("エラー"), text);
}

void stop(const QString &caption, const QString &text)
{
    okBox(QMessageBox::Critical, caption, text);
}

int openCount()
{
    return g_open;
}

} // namespace msgbox
