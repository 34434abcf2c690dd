/*
 * Lets the user edit a mail address in a modal dialog and hands the result back only on OK.
 * EditMailAddress loads the caller's address into the dialog, runs it, and copies the dialog's own
 * address back once it is accepted. Text crosses between Qt's strings and the address's byte
 * strings in the local 8-bit encoding. A static initialiser registers EditMailAddress as the
 * editor.
 */
#include "ui/msaddred.h"

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace ms {

namespace {

// Characters the local encoding cannot represent do not survive this. The explicit size keeps
// embedded NUL bytes.
std::string ToBytes(const QString& Text) {
    QByteArray bytes = Text.toLocal8Bit();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString FromBytes(const std::string& Bytes) {
    return QString::fromLocal8Bit(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
}

// Linking the dialog makes it the editor of TmsMailAddress::Edit.
[[maybe_unused]] const bool GEditorInstalled = [] {
    // Runs during static initialisation, so nothing on this path may need a QApplication.
    InstallMailAddressEditor();
    return true;
}();

} // namespace

TMailAddressDlg::TMailAddressDlg(QWidget* AOwner)
    : QDialog(AOwner), FMailAddress(std::make_unique<TmsMailAddress>()) {
    setObjectName("MailAddressDlg");
    setWindowTitle("Address");
    setFont(QFont("MS Sans Serif", 8));
    // The size is fixed because the children sit at absolute positions, with no layout to move
    // them.
    setFixedSize(240, 124);
    move(307, 162);

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName("Bevel1");
    Bevel1->setFrameShape(QFrame::Box);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(8, 8, 225, 73);

    Label2 = new QLabel("Name", this);
    Label2->setObjectName("Label2");
    Label2->setGeometry(24, 24, 28, 13);

    NameEdit = new QLineEdit(this);
    NameEdit->setObjectName("NameEdit");
    NameEdit->setGeometry(64, 16, 161, 21);

    Label1 = new QLabel("Address", this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(16, 56, 38, 13);

    AddressEdit = new QLineEdit(this);
    AddressEdit->setObjectName("AddressEdit");
    AddressEdit->setGeometry(64, 48, 161, 21);

    OKButton = new QPushButton("OK", this);
    OKButton->setObjectName("OKButton");
    OKButton->setGeometry(64, 88, 75, 25);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &TMailAddressDlg::OKButtonClick);

    // Escape closes a QDialog with the Cancel result already; the button does the same.
    CancelButton = new QPushButton("Cancel", this);
    CancelButton->setObjectName("CancelButton");
    CancelButton->setGeometry(152, 88, 75, 25);
    // Otherwise Cancel would become the default button on taking focus, and Enter would discard
    // the edits.
    CancelButton->setAutoDefault(false);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

TMailAddressDlg::~TMailAddressDlg() = default;

void TMailAddressDlg::SetAddress(const TmsMailAddress& Address) {
    FMailAddress->Assign(Address);
    // Filled from the copy, so the boxes show what the assignment kept.
    NameEdit->setText(FromBytes(FMailAddress->Name().str()));
    AddressEdit->setText(FromBytes(FMailAddress->Address().str()));
}

// Stores before accept(), so the edits are in place when exec() returns.
void TMailAddressDlg::OKButtonClick() {
    FMailAddress->SetName(ToBytes(NameEdit->text()));
    FMailAddress->SetAddress(ToBytes(AddressEdit->text()));
    accept();
}

bool EditMailAddress(TmsMailAddress& Address) {
    auto dialog = std::make_unique<TMailAddressDlg>();
    dialog->SetAddress(Address);
    // Cancel and Escape end here with the caller's address untouched.
    if (dialog->exec() != QDialog::Accepted)
        return false;
    Address.Assign(dialog->MailAddress());
    return true;
}

void InstallMailAddressEditor() {
    SetMailAddressEditor(&EditMailAddress);
}

} // namespace ms
