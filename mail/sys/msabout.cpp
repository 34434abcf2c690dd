#include "sys/msabout.h"

#include "sys/msWinVersion.h"
#include "sys/msvinfo.h"

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>

namespace ms {

namespace {

// Decodes with the system's local encoding. The length is passed along, so a zero byte does not
// end the text early.
QString FromBytes(const std::string& Bytes) {
    return QString::fromLocal8Bit(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
}

// Texts from files are shown as they are, never as markup.
QLabel* NewLabel(QWidget* Parent, const char* Name, const QString& Text) {
    // The parent owns the label and deletes it, so the pointers kept by the dialog need no
    // clean-up.
    auto* label = new QLabel(Text, Parent);
    label->setObjectName(Name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

TAboutDlg::TAboutDlg(QWidget* AOwner, TErrorReporter OnError)
    : QDialog(AOwner), FOnError(std::move(OnError)) {
    setObjectName("AboutDlg");
    setWindowTitle("About");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(QFont("MS Sans Serif", 8));
    setFixedSize(323, 204);

    // Created ahead of the labels because later siblings are stacked on top; the frame would
    // otherwise lie over them.
    Bevel1 = new QFrame(this);
    Bevel1->setObjectName("Bevel1");
    Bevel1->setFrameShape(QFrame::Box);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(5, 8, 313, 161);

    Image1 = NewLabel(this, "Image1", QString());
    Image1->setGeometry(16, 16, 32, 32);

    ProductName = NewLabel(this, "ProductName", "Product Name");
    ProductName->setGeometry(88, 22, 225, 35);
    ProductName->setWordWrap(true);
    ProductName->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Label1 = NewLabel(this, "Label1", "Version");
    Label1->move(16, 61);
    // A label placed with move has no size of its own yet; adjustSize fits it to its text.
    Label1->adjustSize();

    ProductVersion = NewLabel(this, "ProductVersion", "1.0.0.0 (1.0.0.0)");
    ProductVersion->move(56, 61);
    ProductVersion->adjustSize();

    LegalCopyright = NewLabel(this, "LegalCopyright", "Copyright");
    LegalCopyright->move(16, 93);
    LegalCopyright->adjustSize();

    WindowsVersionLabel = NewLabel(this, "WindowsVersionLabel", "Windows XP Professional");
    WindowsVersionLabel->setGeometry(16, 120, 297, 41);
    WindowsVersionLabel->setWordWrap(true);
    WindowsVersionLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // The only control that takes the focus.
    OKButton = new QPushButton("OK", this);
    OKButton->setObjectName("OKButton");
    OKButton->setGeometry(244, 176, 75, 25);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    OKButton->setFocus();

    // The available area leaves out task bars and panels. With its centre at (960, 540), the box
    // of 323 x 204 goes to (960 - 161, 540 - 102) = (799, 438). Without a screen the position is
    // left to the window system.
    const QScreen* screen = AOwner ? AOwner->screen() : QGuiApplication::primaryScreen();
    if (screen)
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));

    // An exception leaving the constructor would destroy the half-built dialog, and RunAboutDialog
    // would have nothing to show.
    try {
        FormCreate(this);
    } catch (...) {
        if (FOnError)
            FOnError(std::current_exception());
    }
}

void TAboutDlg::FormCreate(QObject*) {
    const QWidget* owner = parentWidget();
    const QIcon icon = owner ? owner->windowIcon() : QApplication::windowIcon();
    // Set before the system is asked for its version, which can raise; the icon is then already in
    // place.
    Image1->setPixmap(icon.pixmap(32, 32));
    WindowsVersionLabel->setText(FromBytes(GetWindowsVersionString()));
}

void RunAboutDialog(QWidget* Parent, const TmsVersionInfo& VersionInfo, TErrorReporter OnError) {
    // The parent may be destroyed while exec runs and takes the box with it. The QPointer then
    // reads as null and the guard's delete does nothing; a plain pointer would be deleted twice.
    QPointer<TAboutDlg> box = new TAboutDlg(Parent, std::move(OnError));
    const auto release = qScopeGuard([&box] { delete box.data(); });
    box->ProductName->setText(FromBytes(VersionInfo.ProductName()));
    box->ProductVersion->setText(
        FromBytes(VersionInfo.ProductVersion() + " (" + VersionInfo.FileVersion() + ")"));
    box->ProductVersion->adjustSize();
    box->LegalCopyright->setText(FromBytes(VersionInfo.LegalCopyright()));
    box->LegalCopyright->adjustSize();
    box->exec();
}

} // namespace ms
