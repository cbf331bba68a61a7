// Dialog frame, font, colours and scaled layout; see dialogform.h.
#include "dialogs/dialogform.h"

#include "app/main.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <cmath>

void DialogForm::keyPressEvent(QKeyEvent *event)
{
    if (m_cancel && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        m_cancel->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

namespace dialogform {

double scaleFor(const QFont &font)
{
    return double(QFontMetrics(font).height()) / kDesignTextHeight;
}

namespace {

int scaled(int v, double f)
{
    return int(std::lround(v * f));
}

} // namespace

void prepare(QDialog *dialog, QSize designClientSize)
{
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint);
    dialog->setFont(TfmMain::formFont());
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

} // namespace dialogform
