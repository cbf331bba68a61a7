// The log view's accessible interface; see logviewaccessible.h.
#include "desktop/logviewaccessible.h"

#include "desktop/logview.h"

#include <QAccessibleWidget>
#include <QScrollBar>

namespace {

// Keeps no text or offsets of its own: each query is turned into line and column positions by the
// view when asked, so answers follow the log as it grows or drops lines.
class LogViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit LogViewAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::EditableText) {}

    LogView *view() const { return static_cast<LogView *>(widget()); }

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        // The text interface is a second base, so its pointer can differ from this; the cast must
        // happen here because the void pointer returned can no longer be adjusted.
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // The role passed to the constructor is that of editable text, so the state has to say
        // that the user cannot type here.
        s.readOnly = true;
        s.editable = false;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    // QAccessibleTextInterface
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        // Only index 0 can exist; for any other index, or with nothing selected, both offsets stay
        // 0.
        if (selectionIndex != 0 || !view()->hasSelection())
            return;
        *startOffset = view()->offsetOf(view()->selectionStart());
        *endOffset = view()->offsetOf(view()->selectionEnd());
    }
    int selectionCount() const override { return view()->hasSelection() ? 1 : 0; }
    // The view holds a single selection, so adding one replaces the one before.
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int selectionIndex) override
    {
        // Collapses the selection onto the caret, which therefore does not move.
        if (selectionIndex == 0)
            view()->setSelection(view()->caret(), view()->caret());
    }
    void setSelection(int, int startOffset, int endOffset) override
    {
        // The start becomes the anchor and the end the caret, so offsets 9 and 4 select backwards,
        // while selection() still reports 4 before 9.
        view()->setSelection(view()->posAt(startOffset), view()->posAt(endOffset));
    }
    int cursorPosition() const override { return view()->offsetOf(view()->caret()); }
    void setCursorPosition(int position) override
    {
        const LogView::Pos at = view()->posAt(position);
        view()->setSelection(at, at);
        view()->ensureCaretVisible();
    }
    QString text(int startOffset, int endOffset) const override { return view()->textBetween(startOffset, endOffset); }
    int characterCount() const override { return view()->characterCount(); }
    QRect characterRect(int offset) const override
    {
        const LogView::Pos at = view()->posAt(offset);
        QRect r = view()->cursorRect(at);
        if (r.isEmpty())
            return QRect();
        // The width comes from the next column's caret: with carets at x 40 and 48, right becomes
        // 47 and the width 8. Where the next caret is on another row, as at a wrap, the caret's
        // own width stays.
        const QRect next = view()->cursorRect(LogView::Pos{at.line, at.column + 1});
        if (!next.isEmpty() && next.top() == r.top() && next.x() > r.x())
            r.setRight(next.x() - 1);
        return QRect(view()->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        return view()->offsetOf(view()->posAtPoint(view()->viewport()->mapFromGlobal(point)));
    }
    void scrollToSubstring(int startIndex, int endIndex) override
    {
        view()->setSelection(view()->posAt(startIndex), view()->posAt(endIndex));
        view()->ensureCaretVisible();
    }
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        *startOffset = offset;
        *endOffset = offset;
        return QString();
    }
};

QAccessibleInterface *factory(const QString &className, QObject *object)
{
    // The widget check comes before the static cast; a null result leaves the object to Qt's other
    // factories.
    if (className == QLatin1String("LogView") && object && object->isWidgetType())
        return new LogViewAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

namespace logview {

void installAccessibility()
{
    // The static's initializer runs on the first call only, so repeated calls register nothing
    // more.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace logview
