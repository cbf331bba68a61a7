// Form font, placement over the main window, dialog frame, colours and scaled layout; see
// dialogform.h.
#include "ui/dialogs/dialogform.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QValidator>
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

namespace {

QStringList installedFamilies(const QStringList &wanted)
{
    const QStringList installed = QFontDatabase::families();
    QStringList kept;
    for (const QString &family : wanted) {
        // The database's list is cheap to ask. Before the first family found there, hasFamily is
        // asked too: it also knows a font's other names (a localised one), as the matching does,
        // so the family chosen stays the same; later families only stand in for missing glyphs.
        if (installed.contains(family, Qt::CaseInsensitive) || (kept.isEmpty() && QFontDatabase::hasFamily(family)))
            kept.append(family);
    }
    return kept.isEmpty() ? wanted : kept;
}

} // namespace

QFont formFont()
{
    QFont f;
    // Only the families that are there: the first of them is the one the matching would take from
    // the whole list, and each absent one costs the matching a search for stand-ins (milliseconds
    // at the start, for a font it then does not use).
    f.setFamilies(installedFamilies(
        {QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"), QStringLiteral("Noto Sans CJK JP"),
         QStringLiteral("Noto Sans JP"), QStringLiteral("IPAPGothic"), QStringLiteral("IPAexGothic"),
         QStringLiteral("VL PGothic"), QStringLiteral("TakaoPGothic"), QStringLiteral("Droid Sans Fallback")}));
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

// Every way text enters a line edit ends in one change that the edit's validator sees whole, with
// the caret at the end of what entered: the paste shortcut, the context menu, the X11 selection,
// a drop, an input method's commit. The edit held no line break before the change (this validator
// sees every change), so the first one in the new text lies in what entered, and what entered ends
// at the caret: the text from that break to the caret is left out.
class OneLineValidator : public QValidator {
public:
    using QValidator::QValidator;

    State validate(QString &input, int &pos) const override
    {
        qsizetype brk = -1;
        for (qsizetype i = 0; i < input.size(); ++i) {
            if (input[i] == u'\r' || input[i] == u'\n') {
                brk = i;
                break;
            }
        }
        if (brk < 0)
            return Acceptable;
        // A caret before the break (only a program's own change can put it there): the rest goes.
        const qsizetype end = pos > brk ? qMin<qsizetype>(pos, input.size()) : input.size();
        input.remove(brk, end - brk);
        pos = int(brk);
        return Acceptable;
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

void keepOneLine(QLineEdit *edit)
{
    edit->setValidator(new OneLineValidator(edit));
}

void fitValue(QLineEdit *edit, const QString &text)
{
    QStyleOptionFrame opt;
    opt.initFrom(edit);
    opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
    const QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit);
    // What a line edit keeps clear around its text: the frame, its text margins, a fixed inner
    // margin of 2 pixels a side, and the caret's pixel after the text.
    const QMargins margins = edit->textMargins();
    const int need = (edit->width() - room.width()) + margins.left() + margins.right() + 2 * 2 +
                     int(std::ceil(QFontMetricsF(edit->font()).horizontalAdvance(text))) + 1;
    if (need <= edit->width())
        return;
    int width = need;
    if (const QWidget *parent = edit->parentWidget())
        width = qMin(width, parent->width() - edit->x());
    edit->resize(qMax(width, edit->width()), edit->height());
}

void disableInputMethod(QLineEdit *edit)
{
    edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    edit->setInputMethodHints(Qt::ImhLatinOnly);
    edit->installEventFilter(new NoInputMethod(edit));
}

} // namespace dialogform
