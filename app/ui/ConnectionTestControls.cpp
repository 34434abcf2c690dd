// The buttons and results a dialog shows for Test and Detect.
#include "ui/ConnectionTest.h"

#include "store/LocalText.h"

#include "core/msexcept.h"
#include "core/msstrutils.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace {

// What a person checks before trusting a certificate, one item a line.
QString CertificateText(const ms::TmsCertificateInfo& Certificate) {
    // The values come from the server's certificate, so control characters are escaped before they
    // are laid out one to a line.
    const auto line = [](const char* Caption, const std::string& Value) {
        return QString::fromUtf8(Caption) + QString::fromUtf8(ms::EscapeControls(Value).c_str()) +
               QLatin1Char('\n');
    };
    QString text = line("Subject: ", Certificate.Subject);
    text += line("Issuer: ", Certificate.Issuer);
    text += line("Valid from: ", Certificate.NotBefore);
    text += line("Valid until: ", Certificate.NotAfter);
    text += line("SHA-256 fingerprint: ", Certificate.Fingerprint);
    // Drops the last line break, which would leave an empty line at the end of the label.
    text.chop(1);
    return text;
}

} // namespace

QString ServerCaption(ms::TmsMailProtocol Protocol) {
    return Protocol == ms::TmsMailProtocol::Imap ? QStringLiteral("&IMAP Server:")
                                                 : QStringLiteral("&POP3 Server:");
}

void TConnectionTestControls::Bind(QLineEdit* Server, QLineEdit* UserName, QLineEdit* Password,
                                   QComboBox* Security, QComboBox* Protocol, QLineEdit* Folder) {
    // Captures the widgets, not their contents, so each call reads what the boxes hold at that
    // moment; the widgets must outlive these functions. TrustedCertificate is read through this,
    // so a certificate accepted after one run is used by the next.
    Mailbox = [=, this] {
        ms::TmsMailbox mailbox;
        mailbox.Server = ToBytes(Server->text());
        mailbox.UserName = ToBytes(UserName->text());
        mailbox.Password = ToBytes(Password->text());
        // With no item selected, currentData() is invalid and toInt() gives 0, so the enumerator
        // with value 0 is used.
        mailbox.Security = static_cast<ms::TmsSecurity>(Security->currentData().toInt());
        mailbox.Protocol = static_cast<ms::TmsMailProtocol>(Protocol->currentData().toInt());
        mailbox.Folder = ToBytes(Folder->text());
        mailbox.TrustedCertificate = TrustedCertificate;
        return mailbox;
    };
    ApplyDetected = [=](ms::TmsSecurity Found, const std::string& FoundServer) {
        // A security the box does not list leaves the selection alone, but the server text is
        // still replaced.
        const int index = Security->findData(static_cast<int>(Found));
        if (index >= 0)
            Security->setCurrentIndex(index);
        Server->setText(FromBytes(FoundServer));
    };
}

void TConnectionTestControls::SetProtocol(ms::TmsMailProtocol Protocol) {
    // The two sets are kept apart because the environment may change Ports. Detect tries Ports,
    // while the server text it reports is written for DefaultPorts.
    DefaultPorts = Protocol == ms::TmsMailProtocol::Imap ? ImapPorts() : Pop3Ports();
    Ports = DetectPortsFromEnvironment(DefaultPorts);
}

TConnectionTestControls::TConnectionTestControls(QWidget* Parent)
    : QObject(Parent), Ports(Pop3Ports()), DefaultPorts(Pop3Ports()) {
    TestButton = new QPushButton(QStringLiteral("&Test"), Parent);
    TestButton->setObjectName(QStringLiteral("TestBtn"));
    // Push buttons in a dialog are auto-default unless told otherwise; this keeps Enter in one of
    // the boxes from starting a test.
    TestButton->setAutoDefault(false);
    DetectButton = new QPushButton(QStringLiteral("D&etect"), Parent);
    DetectButton->setObjectName(QStringLiteral("DetectBtn"));
    DetectButton->setAutoDefault(false);

    ResultPanel = new QWidget(Parent);
    ResultPanel->setObjectName(QStringLiteral("ResultPanel"));
    auto* layout = new QVBoxLayout(ResultPanel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    Progress = new QProgressBar(ResultPanel);
    Progress->setObjectName(QStringLiteral("TestProgress"));
    Progress->setRange(0, 0); // busy: a run has no known length
    Progress->setTextVisible(false);
    Progress->setFixedHeight(12);
    Progress->hide();
    ResultLabel = new QLabel(ResultPanel);
    ResultLabel->setObjectName(QStringLiteral("ResultLabel"));
    ResultLabel->setWordWrap(true);
    ResultLabel->setTextFormat(Qt::PlainText);
    ConversationEdit = new QPlainTextEdit(ResultPanel);
    ConversationEdit->setObjectName(QStringLiteral("ConversationEdit"));
    ConversationEdit->setReadOnly(true);
    ConversationEdit->setLineWrapMode(QPlainTextEdit::NoWrap);
    ConversationEdit->setAccessibleName(QStringLiteral("Conversation"));
    layout->addWidget(Progress);
    layout->addWidget(ResultLabel);
    layout->addWidget(ConversationEdit, 1);
    ResultPanel->hide();

    // Owned by this object. If the dialog goes away during a run, the runner's destructor abandons
    // it without a Finished.
    Runner = new TConnectionTest(this);
    connect(Runner, &TConnectionTest::LineAdded, ConversationEdit,
            &QPlainTextEdit::appendPlainText);
    connect(Runner, &TConnectionTest::Finished, this, &TConnectionTestControls::End);
    // One button both starts and stops: FPressed names the button of the run under way, so a
    // second click on it cancels. The other button is disabled meanwhile.
    connect(TestButton, &QPushButton::clicked, this, [this] {
        if (FPressed == TestButton)
            Cancel();
        else
            RunTest();
    });
    connect(DetectButton, &QPushButton::clicked, this, [this] {
        if (FPressed == DetectButton)
            Cancel();
        else
            RunDetect();
    });
}

TConnectionTestControls::~TConnectionTestControls() = default;

void TConnectionTestControls::Begin(QPushButton* Pressed, const QString& Caption) {
    // Asks isHidden() and not isVisible(), because a panel inside a dialog that is not on screen
    // yet counts as invisible without having been hidden. ShowResults comes first so the dialog
    // has made room by the time the panel appears.
    if (ResultPanel->isHidden()) {
        if (ShowResults)
            ShowResults();
        ResultPanel->show();
    }
    ConversationEdit->clear();
    // An offer left from the previous run is withdrawn: the panel is hidden here and FOffered
    // cleared below, so its certificate can no longer be accepted. The conversation is shown again
    // because End hides it in favour of an offer.
    if (TrustPanel)
        TrustPanel->hide();
    ConversationEdit->show();
    FOffered.clear();
    ResultLabel->setText(Caption);
    Progress->show();
    FPressed = Pressed;
    // Saved before the text changes to "Stop ...", for End to put back.
    FPressedCaption = Pressed->text();
    // "Stop" keeps the button's own key and leaves "Cancel" to the dialog, which closes it.
    Pressed->setText(Pressed == TestButton ? QStringLiteral("Stop &Test")
                                           : QStringLiteral("Stop D&etect"));
    (Pressed == TestButton ? DetectButton : TestButton)->setEnabled(false);
}

void TConnectionTestControls::End(const TConnectionOutcome& Outcome) {
    Progress->hide();
    // Null when the run was started on Runner directly and not by one of these two buttons.
    if (FPressed) {
        FPressed->setText(FPressedCaption);
        FPressed = nullptr;
    }
    TestButton->setEnabled(true);
    DetectButton->setEnabled(true);
    ResultLabel->setText(QString::fromLocal8Bit(Outcome.Text.c_str()));
    // A successful Test carries no Security, so only a detection changes the boxes. They are
    // filled before Finished is emitted below, so its handlers already read the new values.
    if (Outcome.Result == TConnectionOutcome::TResult::Succeeded && Outcome.Security &&
        ApplyDetected)
        ApplyDetected(*Outcome.Security, Outcome.Server);
    // Without a fingerprint there is nothing that could be stored as trusted, so no offer is made.
    if (Outcome.Result == TConnectionOutcome::TResult::Failed && Outcome.Certificate &&
        !Outcome.Certificate->Fingerprint.empty()) {
        FOffered = Outcome.Certificate->Fingerprint;
        MakeTrustPanel();
        CertificateLabel->setText(CertificateText(*Outcome.Certificate));
        // The offer takes the conversation's room, which the Options dialog does not grow.
        ConversationEdit->hide();
        TrustPanel->show();
    }
    emit Finished(Outcome);
}

// Built once and reused; End fills in the label each time. The constructor leaves Progress at
// index 0, ResultLabel at 1 and ConversationEdit at 2, so inserting the panel at 2 pushes the
// conversation to 3.
void TConnectionTestControls::MakeTrustPanel() {
    if (TrustPanel)
        return;
    TrustPanel = new QWidget(ResultPanel);
    TrustPanel->setObjectName(QStringLiteral("TrustPanel"));
    auto* trustLayout = new QVBoxLayout(TrustPanel);
    trustLayout->setContentsMargins(0, 0, 0, 0);
    trustLayout->setSpacing(4);
    CertificateLabel = new QLabel(TrustPanel);
    CertificateLabel->setObjectName(QStringLiteral("CertificateLabel"));
    // Plain text, so that markup inside a certificate's names is shown as it is and not rendered.
    CertificateLabel->setTextFormat(Qt::PlainText);
    CertificateLabel->setWordWrap(true);
    CertificateLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Never squeezed: the fingerprint on its last line is what the user compares.
    CertificateLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    TrustButton =
        new QPushButton(QStringLiteral("Trust this certificate for this mailbo&x"), TrustPanel);
    TrustButton->setObjectName(QStringLiteral("TrustBtn"));
    TrustButton->setAutoDefault(false);
    trustLayout->addWidget(CertificateLabel);
    trustLayout->addWidget(TrustButton, 0, Qt::AlignLeft);
    connect(TrustButton, &QPushButton::clicked, this, &TConnectionTestControls::Trust);
    // Below the result, above the conversation.
    static_cast<QVBoxLayout*>(ResultPanel->layout())->insertWidget(2, TrustPanel);
}

void TConnectionTestControls::Trust() {
    if (FOffered.empty())
        return;
    // Taking the fingerprint empties FOffered, so a further click does nothing. The value is only
    // held in memory here: the next Mailbox() call from Bind carries it, and storing it is left to
    // the dialog. No new run starts; the focus moves to Test for the user to try again.
    TrustedCertificate = std::exchange(FOffered, std::string());
    TrustPanel->hide();
    ConversationEdit->show();
    ResultLabel->setText(QStringLiteral("This certificate is trusted for this mailbox from now "
                                        "on (stored with the other settings): ") +
                         QString::fromLatin1(TrustedCertificate.c_str()));
    TestButton->setFocus();
}

void TConnectionTestControls::RunTest() {
    if (Runner->Running() || !Mailbox)
        return;
    // Begin clears the conversation and so must come before the run. The mailbox and the token
    // source are read once, here on the main thread, so edits made during the run do not affect
    // it.
    Begin(TestButton, QStringLiteral("Testing..."));
    Runner->Test(Mailbox(), SignIn ? SignIn() : TAccessTokenSource());
}

void TConnectionTestControls::RunDetect() {
    if (Runner->Running() || !Mailbox)
        return;
    Begin(DetectButton, QStringLiteral("Detecting..."));
    Runner->Detect(Mailbox(), Ports, DefaultPorts, SignIn ? SignIn() : TAccessTokenSource());
}

void TConnectionTestControls::Cancel() {
    // The runner answers with a Canceled outcome, which brings End to restore the buttons, so
    // nothing is reset here. Without a run this does nothing.
    Runner->Cancel();
}
