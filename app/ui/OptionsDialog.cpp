#include "ui/OptionsDialog.h"

#include "ui/AccountSetup.h"
#include "ui/ConnectionTest.h"
#include "ui/SignInControls.h"

#include "core/msstrutils.h"
#include "desktop/DesktopFont.h"
#include "store/LocalText.h"
#include "ui/ErrorBox.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace {

class TPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint Hint, const QStyleOption* Option, const QWidget* Widget,
                  QStyleHintReturn* Return) const override {
        if (Hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(Hint, Option, Widget, Return);
    }
};

// The dialog's size for the design font, and with the test results shown.
constexpr QSize DesignSize(618, 350);
constexpr QSize DesignResultsSize(618, 526);
constexpr int DesignPoints = 8;

// Whether Control shows all of what it holds at Place, Hint being what it asks for: a caption its
// whole size hint, a wrapped label the height its width needs, an edit box or a list the height of
// its hint (a longer text scrolls inside it).
bool Fits(const QWidget* Control, const QRect& Place, const QSize& Hint) {
    if (const auto* label = qobject_cast<const QLabel*>(Control); label && label->wordWrap())
        return label->heightForWidth(Place.width()) <= Place.height();
    if (qobject_cast<const QLabel*>(Control) || qobject_cast<const QAbstractButton*>(Control))
        return Hint.width() <= Place.width() && Hint.height() <= Place.height();
    if (qobject_cast<const QLineEdit*>(Control) || qobject_cast<const QComboBox*>(Control))
        return Hint.height() <= Place.height();
    return true;
}

} // namespace

std::unique_ptr<QStyle> MakePasswordStyle() {
    return std::make_unique<TPasswordStyle>();
}

// ---- TOptionsDlg ---------------------------------------------------------------------------

namespace {

// The member a row makes; its type is the kind of control.
using TControlMember =
    std::variant<QFrame * TOptionsDlg::*, QCheckBox * TOptionsDlg::*, QLabel * TOptionsDlg::*,
                 QLineEdit * TOptionsDlg::*, TUpDown * TOptionsDlg::*, QComboBox * TOptionsDlg::*,
                 QPushButton * TOptionsDlg::*>;

// What a row looks like beyond its kind: a sunken box or line, a caption that wraps, an edit that
// takes text of any length.
enum class TLook { Plain, Box, Line, Wrap, Long };

// A place at the design font; a caption without a size takes its text's.
struct TPlace {
    int X, Y, Width = 0, Height = 0;
};

// One control of the dialog: its caption carries its key after "&" (an edit's caption is its first
// text), Tab its place in the Tab cycle (in tens, so a row fits between two; 0 leaves it out), and
// Buddy, for a caption, the control its key moves to.
struct TControlRow {
    TControlMember Member;
    const char* Name;
    const char* Caption;
    TPlace Place;
    int Tab = 0;
    TLook Look = TLook::Plain;
    const char* Buddy = nullptr;
};

using enum TLook;
using D = TOptionsDlg;

// In the order they are made, which is also their stacking: a box goes under what it holds.
// Behaviour settings on the left above the line, the mailbox below it; new mail, the protocol and
// the tray picture on the right; the buttons below both.
const TControlRow ControlRows[] = {
    {&D::Bevel1, "Bevel1", "", {8, 8, 297, 295}, 0, Box},
    {&D::AutoLoadCheckBox, "AutoLoadCheckBox", "Start at &login", {24, 24, 201, 17}, 10},
    {&D::AutoStartCheckBox, "AutoStartCheckBox", "&Start Automatically", {24, 51, 209, 17}, 20},
    {&D::Label1, "Label1", "&Frequency of Checking (min):", {24, 78}, 0, Plain, "FrequencyEdit"},
    {&D::FrequencyEdit, "FrequencyEdit", "1", {208, 74, 41, 21}, 30},
    {&D::FrequencyUpDown, "FrequencyUpDown", "", {249, 74, 16, 21}},
    {&D::LogToFileCheckBox, "LogToFileCheckBox", "Log to &File", {24, 105, 97, 17}, 40},
    {&D::NextCheckCheckBox,
     "NextCheckCheckBox",
     "&Display Next Check Data in a Tray Icon Hint",
     {23, 132, 266, 17},
     50},
    {&D::Bevel2, "Bevel2", "", {8, 160, 297, 2}, 0, Line},
    {&D::Label2, "Label2", "&POP3 Server:", {24, 184}, 0, Plain, "ServerEdit"},
    {&D::ServerEdit, "ServerEdit", "", {128, 180, 169, 21}, 60, Long},
    {&D::Label3, "Label3", "&User Name:", {24, 214}, 0, Plain, "UserNameEdit"},
    {&D::UserNameEdit, "UserNameEdit", "", {128, 210, 169, 21}, 70, Long},
    {&D::Label4, "Label4", "&Password:", {24, 244}, 0, Plain, "PasswordEdit"},
    {&D::PasswordEdit, "PasswordEdit", "", {128, 240, 169, 21}, 80, Long},
    {&D::Label5, "Label5", "Connection &security:", {24, 274}, 0, Plain, "SecurityComboBox"},
    {&D::SecurityComboBox, "SecurityComboBox", "", {128, 270, 169, 21}, 90},
    {&D::Bevel3, "Bevel3", "", {313, 8, 297, 295}, 0, Box},
    {&D::NotifyCheckBox, "NotifyCheckBox", "&Notify about new mail", {329, 24, 149, 17}, 120},
    {&D::PlaySoundCheckBox, "PlaySoundCheckBox", "Pl&ay a sound", {482, 24, 112, 17}, 130},
    {&D::SenderSubjectCheckBox,
     "SenderSubjectCheckBox",
     "Show sender and su&bject",
     {345, 51, 249, 17},
     140},
    {&D::Label6, "Label6", "Mail &reader command:", {329, 82}, 0, Plain, "MailReaderEdit"},
    {&D::MailReaderEdit, "MailReaderEdit", "", {329, 100, 265, 21}, 150, Long},
    {&D::Label7,
     "Label7",
     "Run when a notification is clicked; empty starts the desktop's mail reader.",
     {329, 126, 265, 32},
     0,
     Wrap},
    // Beside the server row it names; the folder on the row of the user name, where every letter
    // of "Folder" is another control's key.
    {&D::ProtocolLabel, "ProtocolLabel", "Pr&otocol:", {329, 184}, 0, Plain, "ProtocolComboBox"},
    {&D::ProtocolComboBox, "ProtocolComboBox", "", {433, 180, 161, 21}, 100},
    {&D::FolderLabel, "FolderLabel", "Folder to &watch:", {329, 214}, 0, Plain, "FolderEdit"},
    {&D::FolderEdit, "FolderEdit", "", {433, 210, 161, 21}, 110, Long},
    {&D::CountOnIconCheckBox,
     "CountOnIconCheckBox",
     "S&how the count on the icon",
     {329, 244, 265, 17},
     160},
    {&D::MailPictureCheckBox,
     "MailPictureCheckBox",
     "Mail picture onl&y for new mail",
     {329, 271, 265, 17},
     170},
    {&D::OKBtn, "OKBtn", "OK", {151, 314, 75, 25}, 180},
    {&D::CancelBtn, "CancelBtn", "Cancel", {231, 314, 75, 25}, 190},
    // Its width follows its caption, up to this.
    {&D::MailboxesBtn, "MailboxesBtn", "&Mailboxes...", {8, 314, 137, 25}},
    // In the room between Cancel and Test; the box is named by its placeholder.
    {&D::AddressEdit, "AddressEdit", "", {311, 316, 98, 21}, 0, Long},
    {&D::SetupBtn, "SetupBtn", "Set &up", {413, 314, 58, 25}},
};

// Makes the row's control in Dialog and places it; its caption's buddy is for the caller.
template <typename T> T* MakeControl(TOptionsDlg& Dialog, const TControlRow& Row) {
    auto* control = new T(&Dialog);
    control->setObjectName(Row.Name);
    const QString caption = QString::fromUtf8(Row.Caption);
    if constexpr (std::is_same_v<T, QCheckBox> || std::is_same_v<T, QPushButton> ||
                  std::is_same_v<T, QLabel> || std::is_same_v<T, QLineEdit>) {
        if (!caption.isEmpty())
            control->setText(caption);
    }
    if constexpr (std::is_same_v<T, QFrame>) {
        control->setFrameShape(Row.Look == TLook::Line ? QFrame::HLine : QFrame::Box);
        control->setFrameShadow(QFrame::Sunken);
    }
    const TPlace& place = Row.Place;
    if (place.Width == 0) {
        control->move(place.X, place.Y);
        control->adjustSize();
    } else {
        control->setGeometry(place.X, place.Y, place.Width, place.Height);
    }
    if constexpr (std::is_same_v<T, QLabel>)
        control->setWordWrap(Row.Look == TLook::Wrap);
    if constexpr (std::is_same_v<T, QLineEdit>) {
        if (Row.Look == TLook::Long)
            control->setMaxLength(std::numeric_limits<int>::max());
    }
    return control;
}

} // namespace

TOptionsDlg::TOptionsDlg(QWidget* AOwner) : QDialog(AOwner), FPasswordStyle(MakePasswordStyle()) {
    setObjectName("OptionsDlg");
    setWindowTitle("Options");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // The new-mail settings and the protocol choice widen the dialog to the right; nothing of the
    // rest moves.
    setFixedSize(DesignSize);
    // The form's default font, for which the places were made (a window does not take its
    // parent's font, so it is set here). A larger desktop font replaces it at the end.
    setFont(QFont(QStringLiteral("MS Sans Serif"), DesignPoints));

    MakeControls();
    WireControls();
    MakeConnectionTest();
    MakeAccountSetup();
    MakeSignIn();

    // The rows in the order of their Tab places; the others stay out of the cycle.
    std::vector<std::pair<int, QWidget*>> order;
    for (const TControlRow& row : ControlRows)
        if (row.Tab != 0)
            order.emplace_back(row.Tab, findChild<QWidget*>(row.Name, Qt::FindDirectChildrenOnly));
    std::sort(order.begin(), order.end());
    for (std::size_t i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1].second, order[i].second);
    AutoLoadCheckBox->setFocus();

    const QScreen* screen = AOwner ? AOwner->screen() : QGuiApplication::primaryScreen();
    if (const TDesktopFont desktop = DesktopFont(screen); desktop.Scaled())
        FitToFont(desktop);
    if (screen)
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TOptionsDlg::MakeControls() {
    // A caption's key reaches its buddy from when the buddy is made, as its size was taken
    // before.
    std::map<std::string, QLabel*> captions;
    for (const TControlRow& row : ControlRows) {
        QWidget* made = std::visit(
            [&](auto Member) -> QWidget* {
                using T = std::remove_pointer_t<std::remove_reference_t<decltype(this->*Member)>>;
                return this->*Member = MakeControl<T>(*this, row);
            },
            row.Member);
        if (auto* label = qobject_cast<QLabel*>(made); label && row.Buddy != nullptr)
            captions[row.Buddy] = label;
        if (const auto caption = captions.find(row.Name); caption != captions.end())
            caption->second->setBuddy(made);
    }
}

void TOptionsDlg::WireControls() {
    FrequencyEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), FrequencyEdit));
    FrequencyUpDown->SetRange(1, 32767);
    FrequencyUpDown->SetPosition(1);
    FrequencyUpDown->SetAssociate(FrequencyEdit);
    PasswordEdit->setStyle(FPasswordStyle.get());
    PasswordEdit->setEchoMode(QLineEdit::Password);
    // Each item carries its choice, so the order of the list is no encoding of its own.
    SecurityComboBox->addItem("None", static_cast<int>(ms::TmsSecurity::None));
    SecurityComboBox->addItem("SSL/TLS", static_cast<int>(ms::TmsSecurity::SslTls));
    SecurityComboBox->addItem("STARTTLS", static_cast<int>(ms::TmsSecurity::StartTls));
    connect(NotifyCheckBox, &QCheckBox::toggled, PlaySoundCheckBox, &QWidget::setEnabled);
    // Only a notification can show them.
    connect(NotifyCheckBox, &QCheckBox::toggled, SenderSubjectCheckBox, &QWidget::setEnabled);
    ProtocolComboBox->addItem("POP3", static_cast<int>(ms::TmsMailProtocol::Pop3));
    ProtocolComboBox->addItem("IMAP", static_cast<int>(ms::TmsMailProtocol::Imap));
    FolderEdit->setPlaceholderText("INBOX");
    FolderEdit->setEnabled(false);
    connect(ProtocolComboBox, &QComboBox::currentIndexChanged, this, [this] {
        const auto protocol =
            static_cast<ms::TmsMailProtocol>(ProtocolComboBox->currentData().toInt());
        Label2->setText(ServerCaption(protocol));
        Label2->adjustSize();
        FolderEdit->setEnabled(protocol == ms::TmsMailProtocol::Imap);
        if (ConnectionTest)
            ConnectionTest->SetProtocol(protocol);
    });
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    // Esc and the close box reject a QDialog already; the button does the same.
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    // Beside the buttons and out of the Tab cycle; its key and the mouse reach it.
    MailboxesBtn->setAutoDefault(false);
    MailboxesBtn->setFocusPolicy(Qt::ClickFocus);
    MailboxesBtn->resize(std::clamp(MailboxesBtn->sizeHint().width(), 100, 137), 25);
}

void TOptionsDlg::MakeConnectionTest() {
    // Right of OK, at the bottom of the new-mail side; the results make the dialog taller.
    ConnectionTest = new TConnectionTestControls(this);
    ConnectionTest->TestButton->setGeometry(475, 314, 65, 25);
    ConnectionTest->DetectButton->setGeometry(545, 314, 65, 25);
    ConnectionTest->ResultPanel->setGeometry(8, 348, 602, 170);
    ConnectionTest->DetectButton->setToolTip("Find a secure way to connect to the server as typed");
    ConnectionTest->SetProtocol(ms::TmsMailProtocol::Pop3);
    ConnectionTest->Bind(ServerEdit, UserNameEdit, PasswordEdit, SecurityComboBox, ProtocolComboBox,
                         FolderEdit);
    ConnectionTest->ShowResults = [this] {
        setFixedSize(ScaledRect(QRect(QPoint(), DesignResultsSize), FScale).size());
    };
    // Outside the Tab cycle, which stays as it was; their keys and the mouse reach them.
    ConnectionTest->TestButton->setFocusPolicy(Qt::ClickFocus);
    ConnectionTest->DetectButton->setFocusPolicy(Qt::ClickFocus);
}

void TOptionsDlg::MakeAccountSetup() {
    AddressEdit->setPlaceholderText("E-mail address");
    // Outside the Tab cycle, as Test and Detect are.
    AddressEdit->setFocusPolicy(Qt::ClickFocus);
    SetupBtn->setFocusPolicy(Qt::ClickFocus);
    AccountSetup = new TAccountSetupControls(AddressEdit, SetupBtn, ConnectionTest);
    AccountSetup->Bind(ServerEdit, UserNameEdit, SecurityComboBox, ProtocolComboBox);
}

void TOptionsDlg::MakeSignIn() {
    SignInPanel = new QWidget(ConnectionTest->ResultPanel);
    SignInPanel->setObjectName("SignInPanel");
    SignIn = new TSignInControls(SignInPanel);
    auto* grid = new QGridLayout(SignInPanel);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setVerticalSpacing(4);
    // Only keys no other control of this dialog has: "m" is the mailbox list's, "a" the
    // sound's, "c" stays Cancel's, "i" the IMAP server's.
    const auto caption = [&](const char* Text, QWidget* Buddy, int Row, int Column) {
        auto* label = new QLabel(QString::fromUtf8(Text), SignInPanel);
        label->setBuddy(Buddy);
        grid->addWidget(label, Row, Column);
    };
    caption("Sign-in:", SignIn->MethodComboBox, 0, 0);
    grid->addWidget(SignIn->MethodComboBox, 0, 1);
    caption("Pro&vider:", SignIn->ProviderComboBox, 0, 2);
    grid->addWidget(SignIn->ProviderComboBox, 0, 3);
    grid->addWidget(SignIn->SignInButton, 0, 4);
    caption("Issuer:", SignIn->IssuerEdit, 1, 0);
    grid->addWidget(SignIn->IssuerEdit, 1, 1);
    caption("Client id:", SignIn->ClientIdEdit, 1, 2);
    grid->addWidget(SignIn->ClientIdEdit, 1, 3, 1, 2);
    grid->addWidget(SignIn->SignInResult, 2, 0, 1, 5);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    SignInPanel->hide();
    // Above the progress and the outcome of Test and Detect.
    static_cast<QVBoxLayout*>(ConnectionTest->ResultPanel->layout())->insertWidget(0, SignInPanel);
    SignIn->Bind(PasswordEdit, ConnectionTest);
    AccountSetup->BindSignIn(SignIn);
    SignIn->MailboxName = [this] { return HostOf(ms::Trim(ToBytes(ServerEdit->text()))); };

    // Inside the password box, so nothing of the dialog moves for it.
    SignInAction =
        PasswordEdit->addAction(QIcon::fromTheme(QStringLiteral("web-browser"),
                                                 style()->standardIcon(QStyle::SP_CommandLink)),
                                QLineEdit::TrailingPosition);
    SignInAction->setObjectName("SignInAction");
    SignInAction->setText("Sign in with the provider instead");
    SignInAction->setToolTip("Sign in with the provider instead of a password (Alt+G)");
    SignInAction->setShortcut(QKeySequence(Qt::ALT | Qt::Key_G));
    connect(SignInAction, &QAction::triggered, this, [this] {
        SignIn->MethodComboBox->setCurrentIndex(1);
        SignIn->ProviderComboBox->setFocus();
    });
    connect(SignIn, &TSignInControls::Changed, this, [this] {
        // Alt+G is the sign-in button's while the provider is chosen.
        SignInAction->setEnabled(!SignIn->OAuth2());
        if (SignIn->OAuth2())
            ShowSignIn();
    });
}

void TOptionsDlg::ShowSignIn() {
    if (ConnectionTest->ResultPanel->isHidden()) {
        if (ConnectionTest->ShowResults)
            ConnectionTest->ShowResults();
        ConnectionTest->ResultPanel->show();
    }
    SignInPanel->show();
}

void TOptionsDlg::FitToFont(const TDesktopFont& Desktop) {
    // The places as made for the design font, before anything takes the new one.
    std::vector<std::pair<QWidget*, QRect>> design;
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        design.emplace_back(w, w->geometry());

    QFont larger = font();
    larger.setPointSizeF(Desktop.Points(DesignPoints, Desktop.Scale));
    setFont(larger);

    // The server's caption follows the protocol: there must be room for each.
    const QString caption = Label2->text();
    QSize serverHint;
    for (ms::TmsMailProtocol protocol : {ms::TmsMailProtocol::Pop3, ms::TmsMailProtocol::Imap}) {
        Label2->setText(ServerCaption(protocol));
        serverHint = serverHint.expandedTo(Label2->sizeHint());
    }
    Label2->setText(caption);
    const auto hintOf = [&](const QWidget* Control) {
        return Control == Label2 ? serverHint : Control->sizeHint();
    };

    // Every place scaled; a caption takes its own width, as it did at the design font.
    const auto placesAt = [&](double Factor) {
        std::vector<QRect> places;
        for (const auto& [control, place] : design) {
            QRect scaled = ScaledRect(place, Factor);
            if (const auto* label = qobject_cast<const QLabel*>(control);
                label && !label->wordWrap())
                scaled.setSize(hintOf(label));
            places.push_back(scaled);
        }
        return places;
    };
    // Nothing cut off, nothing over another control but a frame around what lies inside it.
    // The hidden results lay themselves out in whatever room they get.
    const auto fits = [&](const std::vector<QRect>& Places) {
        for (std::size_t i = 0; i < design.size(); ++i) {
            QWidget* control = design[i].first;
            if (control->isHidden())
                continue;
            if (!Fits(control, Places[i], hintOf(control)))
                return false;
            for (std::size_t j = i + 1; j < design.size(); ++j) {
                if (design[j].first->isHidden() || !Places[i].intersects(Places[j]))
                    continue;
                const auto around = [&](std::size_t Outer, std::size_t Inner) {
                    const auto* frame = qobject_cast<const QFrame*>(design[Outer].first);
                    return frame && frame->frameShape() == QFrame::Box &&
                           Places[Outer].contains(Places[Inner]);
                };
                if (!around(i, j) && !around(j, i))
                    return false;
            }
        }
        return true;
    };

    // In proportion to the font, and larger still while something would not fit: text does not
    // grow exactly with the point size, and the style's indicators and margins not at all.
    double factor = Desktop.Scale;
    std::vector<QRect> places = placesAt(factor);
    for (int step = 0; step < 100 && !fits(places); ++step) {
        factor *= 1.01;
        places = placesAt(factor);
    }

    FScale = factor;
    for (std::size_t i = 0; i < design.size(); ++i)
        design[i].first->setGeometry(places[i]);
    setFixedSize(ScaledRect(QRect(QPoint(), DesignSize), factor).size());
}

TOptionsDlg::~TOptionsDlg() {
    // The edit must not outlive its style.
    PasswordEdit->setStyle(nullptr);
}

namespace {

TClearTextPresenter& ClearTextPresenter() {
    static TClearTextPresenter presenter;
    return presenter;
}

TClearTextChoice AskClearText(QWidget* Parent, const std::string& Host) {
    if (const TClearTextPresenter& presenter = ClearTextPresenter())
        return presenter(Parent, Host);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Connection security"),
                    QStringLiteral("The connection security is None: your password would "
                                   "travel in clear to %1.")
                        .arg(FromBytes(Host)),
                    QMessageBox::NoButton, Parent);
    // The host is as typed: never taken for markup.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QStringLiteral("Detect a secure way to connect to the server?"));
    QPushButton* detect = box.addButton(QStringLiteral("&Detect"), QMessageBox::AcceptRole);
    QPushButton* store =
        box.addButton(QStringLiteral("&Store Anyway"), QMessageBox::DestructiveRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(detect);
    box.exec();
    if (box.clickedButton() == detect)
        return TClearTextChoice::Detect;
    if (box.clickedButton() == store)
        return TClearTextChoice::Store;
    return TClearTextChoice::Back;
}

} // namespace

void SetClearTextPresenter(TClearTextPresenter Presenter) {
    ClearTextPresenter() = std::move(Presenter);
}

void TOptionsDlg::accept() {
    const std::string server = ms::Trim(ToBytes(ServerEdit->text()));
    const auto security = static_cast<ms::TmsSecurity>(SecurityComboBox->currentData().toInt());
    if (!FWarnedClearText && security == ms::TmsSecurity::None && !server.empty() &&
        !IsLoopbackHost(server)) {
        FWarnedClearText = true;
        switch (AskClearText(this, HostOf(server))) {
        case TClearTextChoice::Store:
            break;
        case TClearTextChoice::Detect:
            ConnectionTest->RunDetect();
            return;
        case TClearTextChoice::Back:
            return;
        }
    }
    // A run still under way ends with the dialog.
    ConnectionTest->Cancel();
    SignIn->EndSignIn();
    QDialog::accept();
}

void TOptionsDlg::reject() {
    ConnectionTest->Cancel();
    SignIn->EndSignIn();
    QDialog::reject();
}
