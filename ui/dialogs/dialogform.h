// What the three dialogs share, and the main window with them: the form font and the placement over
// the main window (CenterOnMainForm); for the dialogs also a fixed dialog frame (title bar with a
// close button, no resizing), the form font on the button-face colour, the layout scaled from its
// design, and the edit colours.
//
// Layouts are designed in pixels for a form font 15 pixels high. The font itself follows the
// screen (it is given in points), and every position and size is then scaled by the font's actual
// text height over 15, so that texts fit their controls whatever font and screen the desktop has.
#pragma once

#include <QDialog>
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>

class QAbstractButton;
class QLineEdit;

// Where a dialog of outer size dialogFrame goes over a main window whose outer frame is mainFrame,
// on a primary screen of the given full size: centred on the window (halves rounded down), then
// kept inside the screen, the right and bottom edges winning over the left and top.
QPoint centeredOnMainForm(const QRect &mainFrame, const QSize &dialogFrame, const QSize &screen);
// Moves a dialog whose size is final to that place over its parent window.
void CenterOnMainForm(QWidget *dialog);

// The dialogs' base: Esc presses the dialog's cancel button (the frame's close button and Alt+F4
// close it as well); every way of closing ends the dialog alike (finished, result Rejected). The
// caller opens it window-modal (open()) and acts once it has finished.
class DialogForm : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;

protected:
    void setCancelButton(QAbstractButton *button) { m_cancel = button; }
    void keyPressEvent(QKeyEvent *event) override;

private:
    QAbstractButton *m_cancel = nullptr;
};

namespace dialogform {

constexpr int kDesignTextHeight = 15;

// The form's font: "ＭＳ Ｐゴシック" with installed CJK fonts as fallbacks, 9 points; the families
// that are not installed are left out of it (the same font is chosen, sooner).
QFont formFont();

// The factor by which a layout designed for kDesignTextHeight is scaled for this font.
double scaleFor(const QFont &font);

// Sets up a dialog whose widgets carry their designed geometry (from its .ui): frame, font, colour,
// the client area of designClientSize, and every widget's geometry, all scaled.
void prepare(QDialog *dialog, QSize designClientSize);

// A one-line edit's colour: the window colour while it takes input, the button face while not.
void setEditColour(QLineEdit *edit, bool takesInput);

// Makes an edit hold one line: when text holding CR or LF enters it (typed, pasted, dropped or
// committed by an input method), everything of that text from its first CR or LF on is left out;
// the text around the insertion stays as it was.
void keepOneLine(QLineEdit *edit);

// Widens an edit (its left edge kept, within its parent) so that it shows the whole of text, the
// widest value it may hold, at its font without scrolling. It never narrows one.
void fitValue(QLineEdit *edit, const QString &text);

// Switches the input method off for an edit that takes Latin letters and digits only: no input
// method composes in it, whatever state the user left the input method in.
void disableInputMethod(QLineEdit *edit);

} // namespace dialogform
