// The forms as the screen shows them: every control inside what holds it and inside its form, no
// control over another, and each label, button and check box at least as large as its text. CTest
// runs this at several device pixel ratios and font resolutions (tests/CMakeLists.txt), so the
// text sizes it measures are those of each screen.
#include "core/chat/chatstate.h"
#include "core/chat/profile.h"
#include "helpers/tempdir.h"
#include "ui/dialogs/about.h"
#include "ui/dialogs/connect.h"
#include "ui/dialogs/option.h"
#include "ui/mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <QTest>
#include <QWindow>

#include <memory>

namespace {

// The form's own controls: those its layout names (the widgets a control is made of have no name
// or one of Qt's).
QList<QWidget *> controls(QWidget *form)
{
    QList<QWidget *> list;
    for (QWidget *w : form->findChildren<QWidget *>()) {
        const QString name = w->objectName();
        if (!w->isWindow() && w->isVisibleTo(form) && !name.isEmpty() && !name.startsWith(QLatin1String("qt_")))
            list.append(w);
    }
    return list;
}

QString describe(const QWidget *w)
{
    const QRect g = w->geometry();
    return QStringLiteral("%1 (%2,%3 %4x%5)").arg(w->objectName()).arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height());
}

QStringList textCuts(const QWidget *w);

// Where a label draws its text, in its own coordinates; empty for a label without text.
QRect labelTextRect(const QLabel *l)
{
    if (l->text().isEmpty())
        return {};
    const QFontMetrics fm(l->font());
    return l->style()->itemTextRect(fm, l->contentsRect(), int(l->alignment()) | (l->wordWrap() ? Qt::TextWordWrap : 0),
                                    l->isEnabled(), l->text());
}

// Two controls may share room only where neither draws anything there: a label over another
// control (the About box's icon, its OK button) is fine while its text keeps clear of it.
bool overlapIsHarmless(const QWidget *a, const QWidget *b)
{
    for (auto [label, other] : {std::pair{a, b}, std::pair{b, a}}) {
        if (const auto *l = qobject_cast<const QLabel *>(label); l && l->pixmap().isNull()) {
            const QRect text = labelTextRect(l).translated(l->pos());
            if (!text.intersects(other->geometry()))
                return true;
        }
    }
    return false;
}

// Every fault of one form: controls outside their parent or the form, overlaps, texts that do
// not fit.
QStringList layoutFaults(QWidget *form)
{
    QStringList faults;
    const QList<QWidget *> all = controls(form);
    for (QWidget *w : all) {
        QWidget *parent = w->parentWidget();
        if (!parent->rect().contains(w->geometry()))
            faults << describe(w) + QStringLiteral(" leaves its parent ") + parent->objectName();
        const QRect inForm(w->mapTo(form, QPoint(0, 0)), w->size());
        if (!form->rect().contains(inForm))
            faults << describe(w) + QStringLiteral(" leaves the form");
        faults << textCuts(w);
        // A group box's title is drawn above its contents: nothing in it may cover the title.
        if (auto *box = qobject_cast<QGroupBox *>(parent)) {
            QStyleOptionGroupBox opt;
            opt.initFrom(box);
            opt.text = box->title();
            opt.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
            const QRect title = box->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
            if (title.intersects(w->geometry()))
                faults << describe(w) + QStringLiteral(" covers the title of ") + box->objectName();
        }
    }
    for (int i = 0; i < all.size(); ++i) {
        for (int j = i + 1; j < all.size(); ++j) {
            QWidget *a = all[i];
            QWidget *b = all[j];
            if (a->parentWidget() != b->parentWidget() || !a->geometry().intersects(b->geometry()))
                continue;
            if (!overlapIsHarmless(a, b))
                faults << describe(a) + QStringLiteral(" overlaps ") + describe(b);
        }
    }
    return faults;
}

QString tooSmall(const QWidget *w, const QString &what, QSize room, QSize need)
{
    return QStringLiteral("%1: %2 has %3x%4 for %5x%6")
        .arg(describe(w), what)
        .arg(room.width())
        .arg(room.height())
        .arg(need.width())
        .arg(need.height());
}

bool holds(QSize room, QSize need)
{
    return room.width() >= need.width() && room.height() >= need.height();
}

// The room a one-line text needs: its advance, and the font's height. (QFontMetrics::size rounds
// a line's fractional height up, which asks for a pixel more than the font's own height: that
// part of a line holds no ink.)
QSize textSize(const QFontMetrics &fm, const QString &text, int flags)
{
    return QSize(fm.size(flags, text).width(), fm.height());
}

// Whether the text of a label, button, check box, edit or group box fits where its style draws
// it, measured with the control's own font.
QStringList textCuts(const QWidget *w)
{
    QStringList faults;
    const QFontMetrics fm(w->font());
    if (const auto *l = qobject_cast<const QLabel *>(w)) {
        if (!l->pixmap().isNull()) {
            if (!holds(l->contentsRect().size(), l->pixmap().deviceIndependentSize().toSize()))
                faults << tooSmall(w, QStringLiteral("picture"), l->contentsRect().size(),
                                   l->pixmap().deviceIndependentSize().toSize());
        } else if (l->wordWrap()) {
            const int need = l->heightForWidth(l->width());
            if (l->height() < need)
                faults << tooSmall(w, QStringLiteral("wrapped text"), l->size(), QSize(l->width(), need));
        } else if (!l->text().isEmpty()) {
            const QSize need = textSize(fm, l->text(), 0);
            if (!holds(l->contentsRect().size(), need))
                faults << tooSmall(w, QStringLiteral("text"), l->contentsRect().size(), need);
        }
    } else if (const auto *b = qobject_cast<const QPushButton *>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        opt.features = b->isDefault() ? QStyleOptionButton::DefaultButton : QStyleOptionButton::None;
        const QRect room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
        const QSize need = textSize(fm, b->text(), Qt::TextShowMnemonic);
        if (!holds(room.size(), need))
            faults << tooSmall(w, QStringLiteral("caption"), room.size(), need);
    } else if (const auto *c = qobject_cast<const QCheckBox *>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(c);
        opt.text = c->text();
        const QRect room = c->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, c);
        const QSize need = textSize(fm, c->text(), Qt::TextShowMnemonic);
        if (!holds(room.size(), need) || !c->rect().contains(room))
            faults << tooSmall(w, QStringLiteral("caption"), room.intersected(c->rect()).size(), need);
    } else if (const auto *e = qobject_cast<const QLineEdit *>(w)) {
        // An edit scrolls its text sideways; a line of it must fit in height.
        QStyleOptionFrame opt;
        opt.initFrom(e);
        opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e) : 0;
        const QRect room = e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e);
        if (room.height() < fm.height())
            faults << tooSmall(w, QStringLiteral("line"), room.size(), QSize(room.width(), fm.height()));
    } else if (const auto *c = qobject_cast<const QComboBox *>(w)) {
        // A closed drop-down shows its current text, or its placeholder, whole.
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        opt.currentText = c->currentIndex() < 0 ? c->placeholderText() : c->currentText();
        const QRect room = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
        const QSize need = textSize(fm, opt.currentText, 0);
        if (!holds(room.size(), need))
            faults << tooSmall(w, QStringLiteral("shown text"), room.size(), need);
    } else if (const auto *g = qobject_cast<const QGroupBox *>(w)) {
        QStyleOptionGroupBox opt;
        opt.initFrom(g);
        opt.text = g->title();
        opt.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect title = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
        const QSize need = textSize(fm, g->title(), Qt::TextShowMnemonic);
        if (!holds(title.size(), need) || !g->rect().contains(title))
            faults << tooSmall(w, QStringLiteral("title"), title.intersected(g->rect()).size(), need);
    }
    return faults;
}

// The device pixel ratio the test's environment asks for.
double requestedRatio()
{
    const double scale =
        qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble() : 1.0;
    const double dpi = qEnvironmentVariableIsSet("QT_FONT_DPI") ? qEnvironmentVariable("QT_FONT_DPI").toDouble() : 96.0;
    return scale * dpi / 96.0;
}

} // namespace

class TestLayout : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void dialogs_data();
    void dialogs();
    void mainWindow();
    void fieldsShowTheirWholeValue_data();
    void fieldsShowTheirWholeValue();

private:
    std::unique_ptr<TempExe> m_exe;
    std::unique_ptr<TfmMain> m_main;
};

void TestLayout::initTestCase()
{
    m_exe = std::make_unique<TempExe>();
    m_main = std::make_unique<TfmMain>(m_exe->exe);
    m_main->start();
    QVERIFY(QTest::qWaitForWindowExposed(m_main.get()));
    // The environment took effect: a run at another ratio must not pass as one at 1.
    QCOMPARE(m_main->windowHandle()->devicePixelRatio(), requestedRatio());
    qInfo("device pixel ratio %.2f, form font %d pixels high", m_main->windowHandle()->devicePixelRatio(),
          QFontMetrics(TfmMain::formFont()).height());
}

void TestLayout::dialogs_data()
{
    QTest::addColumn<QString>("form");
    QTest::newRow("Connect") << "connect";
    QTest::newRow("Connect, hub box ticked") << "connect-hub";
    QTest::newRow("Connect, most hubs found") << "connect-found";
    QTest::newRow("Options") << "option";
    QTest::newRow("Options, box ticked") << "option-ticked";
    QTest::newRow("About") << "about";
}

void TestLayout::dialogs()
{
    QFETCH(QString, form);
    ChatState state;
    state.gUserName = "taro";
    state.gServerIp = "192.168.100.200";
    TProFile profile(m_exe->exe);
    profile.OldLog = form == "option-ticked";
    profile.OldLogNum = 2147483647;
    std::unique_ptr<QDialog> d;
    if (form.startsWith(QLatin1String("connect")))
        d = std::make_unique<TfmConnect>(state, m_main.get());
    else if (form.startsWith(QLatin1String("option")))
        d = std::make_unique<TfmOption>(profile, m_main.get());
    else
        d = std::make_unique<TfmAbout>(m_main.get());
    if (form == "connect-hub")
        d->findChild<QCheckBox *>(QStringLiteral("cbServer"))->click();
    // The widest summary the hub list shows closed.
    if (form == "connect-found")
        d->findChild<QComboBox *>(QStringLiteral("cbFound"))->setPlaceholderText(QStringLiteral("200件見つかりました"));
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    QVERIFY(controls(d.get()).size() >= 5);
    const QStringList faults = layoutFaults(d.get());
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("\n"))));
}

void TestLayout::mainWindow()
{
    TfmMain &w = *m_main;
    auto *in = w.findChild<QPlainTextEdit *>(QStringLiteral("mmIn"));
    auto *out = w.findChild<LogView *>(QStringLiteral("mmOut"));
    auto *gap = w.findChild<QWidget *>(QStringLiteral("pnlSplitter"));
    auto *menu = w.findChild<QMenuBar *>(QStringLiteral("MainMenu1"));
    auto *status = w.findChild<QStatusBar *>(QStringLiteral("sbInfo"));

    // The compose pane and the gap keep their heights in logical pixels, whatever the ratio.
    QCOMPARE(in->height(), TfmMain::kComposeHeight);
    QCOMPARE(gap->height(), 3);
    // Top to bottom: menu, compose pane, gap, log pane, status line, none over another.
    const auto top = [&](QWidget *c) { return c->mapTo(&w, QPoint(0, 0)).y(); };
    const auto bottom = [&](QWidget *c) { return top(c) + c->height(); };
    QVERIFY(bottom(menu) <= top(in));
    QCOMPARE(top(gap), bottom(in));
    QCOMPARE(top(out), bottom(gap));
    QVERIFY(bottom(out) <= top(status));
    QVERIFY(bottom(status) <= w.height());

    // A typed line shows whole in the one-line compose pane: the caret, as high as the line, at
    // its start and at its end.
    in->setReadOnly(false);
    in->setPlainText(QStringLiteral("あいうgjpqyÅ"));
    for (auto where : {QTextCursor::Start, QTextCursor::End}) {
        in->moveCursor(where);
        const QRect caret = in->cursorRect();
        QVERIFY2(in->viewport()->rect().contains(caret), qPrintable(QStringLiteral("line %1..%2 in a pane %3 high")
                                                                        .arg(caret.top())
                                                                        .arg(caret.bottom())
                                                                        .arg(in->viewport()->height())));
        QVERIFY(caret.height() >= QFontMetrics(in->font()).height());
    }
    in->clear();

    // Every menu title fits its place in the bar, the bar inside the window.
    for (QAction *a : menu->actions()) {
        const QRect g = menu->actionGeometry(a);
        const QSize need = textSize(QFontMetrics(menu->font()), a->text(), Qt::TextShowMnemonic);
        QVERIFY2(holds(g.size(), need) && menu->rect().contains(g), qPrintable(a->text()));
    }
    // The status line holds a line of its font.
    w.ShowStatus("Client");
    auto *panel = status->findChild<QLabel *>();
    QVERIFY(panel);
    QVERIFY2(panel->contentsRect().height() >= QFontMetrics(panel->font()).height(),
             qPrintable(QString::number(panel->contentsRect().height())));
}

void TestLayout::fieldsShowTheirWholeValue_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<qint32>("count");
    QTest::addColumn<QString>("field");
    QTest::newRow("Options, largest count") << "option" << qint32(2147483647) << "edOldLogNum";
    QTest::newRow("Options, smallest count") << "option" << qint32(-2147483647 - 1) << "edOldLogNum";
    QTest::newRow("Options, largest count, box ticked") << "option-ticked" << qint32(2147483647) << "edOldLogNum";
    QTest::newRow("Connect, longest address") << "connect" << qint32(0) << "edIp";
}

// A field shows the whole of the value it opens with: the view is the same whether the caret is
// at the value's start or at its end (a value wider than the field scrolls with the caret).
void TestLayout::fieldsShowTheirWholeValue()
{
    QFETCH(QString, form);
    QFETCH(qint32, count);
    QFETCH(QString, field);
    ChatState state;
    state.gUserName = "taro";
    state.gServerIp = "255.255.255.255";
    TProFile profile(m_exe->exe);
    profile.OldLog = form == "option-ticked";
    profile.OldLogNum = count;
    std::unique_ptr<QDialog> d;
    if (form == "connect")
        d = std::make_unique<TfmConnect>(state, m_main.get());
    else
        d = std::make_unique<TfmOption>(profile, m_main.get());
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d.get()));
    auto *edit = d->findChild<QLineEdit *>(field);
    QVERIFY(edit);
    QVERIFY(!edit->text().isEmpty());
    // No caret in the pictures.
    d->findChild<QPushButton *>(QStringLiteral("btCancel"))->setFocus();
    QVERIFY(!edit->hasFocus());
    edit->setCursorPosition(edit->text().size());
    const QImage atEnd = edit->grab().toImage();
    edit->setCursorPosition(0);
    const QImage atStart = edit->grab().toImage();
    QVERIFY2(
        atStart == atEnd,
        qPrintable(
            QStringLiteral("%1 does not show \"%2\" whole in %3 pixels").arg(field, edit->text()).arg(edit->width())));
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestLayout test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_layout.moc"
