// Message boxes with fixed captions and buttons, centred on the screen; see msgbox.h.
#include "desktop/msgbox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

namespace msgbox {
namespace {

int g_open = 0;
QPointer<QWidget> g_mainWindow;

// The window a box is modal to, or null for an application-modal one.
QWidget *ownerFor(QWidget *over)
{
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal->isVisible())
        return modal;
    if (over && over->isVisible())
        return over;
    if (g_mainWindow && g_mainWindow->isVisible())
        return g_mainWindow;
    return nullptr;
}

class Box : public QMessageBox {
public:
    Box(Icon icon, const QString &caption, const QString &text, QWidget *over) : QMessageBox(ownerFor(over))
    {
        setIcon(icon);
        setWindowTitle(caption);
        setTextFormat(Qt::PlainText);
        setText(text);
        // Closing a box is never the end of the run, even when no other window is shown.
        setAttribute(Qt::WA_QuitOnClose, false);
    }

    ~Box() override { settle(); }

    bool closedByFrame() const { return m_closedByFrame; }

    // Shows the box; done runs once it has been answered, then the box goes.
    void openThen(std::function<void()> done)
    {
        if (auto *bb = findChild<QDialogButtonBox *>())
            bb->setCenterButtons(true);
        connect(this, &QDialog::finished, this, [this, done = std::move(done)] {
            settle();
            deleteLater();
            if (done)
                done();
        });
        ++g_open;
        m_counted = true;
        if (parentWidget()) {
            open(); // window-modal on its parent
        } else {
            setWindowModality(Qt::ApplicationModal);
            show();
        }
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
    void settle()
    {
        if (m_counted)
            --g_open;
        m_counted = false;
    }

    bool m_closedByFrame = false;
    bool m_counted = false;
};

QWidget *okBox(QMessageBox::Icon icon, const QString &caption, const QString &text, Closed closed, QWidget *over)
{
    auto *box = new Box(icon, caption, text, over);
    QPushButton *ok = box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    box->openThen(std::move(closed));
    return box;
}

} // namespace

QWidget *information(const QString &text, Closed closed, QWidget *over)
{
    return okBox(QMessageBox::Information, QStringLiteral("情報"), text, std::move(closed), over);
}

QWidget *confirm(const QString &text, Answered answered, QWidget *over)
{
    auto *box = new Box(QMessageBox::Question, QStringLiteral("確認"), text, over);
    QPushButton *yes = box->addButton(QStringLiteral("はい(&Y)"), QMessageBox::YesRole);
    QPushButton *no = box->addButton(QStringLiteral("いいえ(&N)"), QMessageBox::NoRole);
    box->setDefaultButton(yes);
    box->setEscapeButton(no);
    box->openThen([box, no, answered = std::move(answered)] {
        const bool gotYes = box->closedByFrame() || box->clickedButton() != no;
        if (answered)
            answered(gotYes);
    });
    return box;
}

QWidget *error(const QString &text, Closed closed, QWidget *over)
{
    return okBox(QMessageBox::Critical, QStringLiteral("エラー"), text, std::move(closed), over);
}

QWidget *stop(const QString &caption, const QString &text, Closed closed, QWidget *over)
{
    return okBox(QMessageBox::Critical, caption, text, std::move(closed), over);
}

void setMainWindow(QWidget *window)
{
    g_mainWindow = window;
}

int openCount()
{
    return g_open;
}

} // namespace msgbox
