// Form font, placement over the main window, dialog frame, colours and scaled layout; see
// dialogform.h.
#include "dialogs/dialogform.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <cmath>

QPoint centeredOnMainForm(const QRect &mainFrame, const QSize &dialogFrame, const QSize &screen)
{
    int left = mainFrame.left() + mainFrame.width() / 2 - dialogFrame.width() / 2;
    if (left < 0)
        left = 0;
    if (left + dialogFrame.width() > screen.width())
        left = screen.width() - dialogFrame.width();
    int top = mainFrame.top() + mainFrame.height() / 2 - dialogFrame.height() / 2;
    if (top < 0)
        top = 0;
    if (top + dialogFrame.height() > screen.height())
        top = screen.height() - dialogFrame.height();
    return {left, top};
}

void CenterOnMainForm(QWidget *dialog)
{
    QWidget *mainForm = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!mainForm || !screen)
        return;
    // The dialog is not framed yet: the window manager will give it the frame it gave the main
    // window, so that frame is counted in its outer size.
    const QSize frameExtra = mainForm->frameGeometry().size() - mainForm->geometry().size();
    const QSize outer = dialog->size() + frameExtra;
    // A window's position is that of its frame.
    dialog->move(centeredOnMainForm(mainForm->frameGeometry(), outer, screen->geometry().size()));
}

void DialogForm::keyPressEvent(QKeyEvent *event)
{
    if (m_cancel && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        m_cancel->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

namespace dialogform {

QFont formFont()
{
    QFont f;
    f.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"), QStringLiteral("Noto Sans CJK JP"),
                   QStringLiteral("Noto Sans JP"), QStringLiteral("IPAPGothic"), QStringLiteral("IPAexGothic"),
                   QStringLiteral("VL PGothic"), QStringLiteral("TakaoPGothic"),
                   QStringLiteral("Droid Sans Fallback")});
    f.setPointSize(9);
    f.setStyleHint(QFont::SansSerif);
    return f;
}

double scaleFor(const QFont &font)
{
    return double(QFontMetrics(font).height()) / kDesignTextHeight;
}

namespace {

int scaled(int v, double f)
{
    return int(std::lround(v * f));
}

// A line edit answers an input method's ImEnabled query from its own state (enabled, writable)
// whatever its WA_InputMethodEnabled attribute says, and input methods such as fcitx5 go by that
// answer: they would go on composing in it, turning "." into "。". This filter answers no.
class NoInputMethod : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::InputMethodQuery)
            return false;
        auto *query = static_cast<QInputMethodQueryEvent *>(event);
        if (!(query->queries() & Qt::ImEnabled))
            return false;
        const auto *widget = static_cast<QWidget *>(watched);
        for (int bit = 0; bit < 32; ++bit) {
            const auto q = Qt::InputMethodQuery(1u << bit);
            if (query->queries() & q)
                query->setValue(q, q == Qt::ImEnabled ? QVariant(false) : widget->inputMethodQuery(q));
        }
        query->accept();
        return true;
    }
};

} // namespace

void prepare(QDialog *dialog, QSize designClientSize)
{
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint);
    dialog->setFont(formFont());
    dialog->setSizeGripEnabled(false);
    QPalette pal = dialog->palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    dialog->setPalette(pal);
    dialog->setAutoFillBackground(true);

    const double f = scaleFor(dialog->font());
    // Direct children first, then theirs: every geometry is relative to its parent, so each is
    // scaled on its own.
    for (QWidget *w : dialog->findChildren<QWidget *>()) {
        if (w->isWindow())
            continue;
        const QRect g = w->geometry();
        QRect s(scaled(g.x(), f), scaled(g.y(), f), scaled(g.width(), f), scaled(g.height(), f));
        // A word-wrapped label grows downwards to hold all its lines.
        if (auto *label = qobject_cast<QLabel *>(w); label && label->wordWrap())
            s.setHeight(qMax(s.height(), label->heightForWidth(s.width())));
        w->setGeometry(s);
    }
    dialog->setFixedSize(scaled(designClientSize.width(), f), scaled(designClientSize.height(), f));
}

void setEditColour(QLineEdit *edit, bool takesInput)
{
    QPalette pal = edit->palette();
    const QColor colour = takesInput ? QApplication::palette().color(QPalette::Active, QPalette::Base)
                                     : QApplication::palette().color(QPalette::Active, QPalette::Button);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(g, QPalette::Base, colour);
    edit->setPalette(pal);
}

void disableInputMethod(QLineEdit *edit)
{
    edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    edit->setInputMethodHints(Qt::ImhLatinOnly);
    edit->installEventFilter(new NoInputMethod(edit));
}

} // namespace dialogform
