// About box; see about.h.
#include "ui/dialogs/about.h"

#include "desktop/dispatch.h"
#include "ui/dialogs/dialogform.h"
#include "ui_about.h"

// Fills a fixed-size form with the icon and the contact address, then centres it over its parent
// window. Its single button is both the default and the cancel button, so Enter and Esc both end
// in btOkClick.
const char *const TfmAbout::kContactAddress = "kelmora-developers@example.org";

TfmAbout::TfmAbout(QWidget *mainForm) : DialogForm(mainForm), ui(std::make_unique<Ui::TfmAbout>())
{
    ui->setupUi(this);
    dialogform::prepare(this, QSize(322, 130));
    // The icon keeps its own 32 x 32 pixels wherever the scaled layout puts it.
    ui->Image1->setPixmap(QPixmap(QStringLiteral(":/icon32.xpm")));
    ui->Image1->resize(ui->Image1->pixmap().size());
    ui->Label5->setText(QString::fromLatin1(kContactAddress));
    ui->btOk->setDefault(true);
    setCancelButton(ui->btOk);
    connect(ui->btOk, &QPushButton::clicked, this, [this] { dispatch::run([this] { btOkClick(); }); });
    // Centring reads the dialog's size, so this has to follow prepare, which fixes it.
    dispatch::run([this] { FormCreate(); });
    ui->btOk->setFocus();
}

TfmAbout::~TfmAbout() = default;

void TfmAbout::FormCreate()
{
    CenterOnMainForm(this);
}

void TfmAbout::btOkClick()
{
    close();
}
