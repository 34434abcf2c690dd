/*
 * Looks up the mail servers of a typed e-mail address and fills a dialog's protocol, server,
 * security and user name boxes from the finding chosen. RunSetup checks the address and hands a
 * job to the runner it shares with Test and Detect; the job writes its findings to a shared
 * vector, which End lists once the runner reports Finished. Apply then copies one finding into the
 * boxes, first the top one and later whichever the user picks. FRunning marks the runner's current
 * job as a setup, and Bind has to come before a finding can be filled in.
 */
#include "ui/AccountSetup.h"

#include "service/DetectRules.h"
#include "store/LocalText.h"
#include "ui/ConnectionTest.h"
#include "ui/SignInControls.h"

#include "service/OAuthClient.h"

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

// Empty until SetDiscoverFunction is called, and RunSetup then uses ms::DiscoverAccount. As a
// local static it is built on first use, whatever the order of static initialisation.
TDiscoverFunction& Discover() {
    static TDiscoverFunction discover;
    return discover;
}

const char* SourceText(ms::TmsDiscoverySource Source) {
    switch (Source) {
    case ms::TmsDiscoverySource::ConfigFile:
        return "the domain's configuration file";
    case ms::TmsDiscoverySource::WellKnown:
        return "the domain's .well-known configuration file";
    case ms::TmsDiscoverySource::Srv:
        return "the domain's SRV records";
    case ms::TmsDiscoverySource::MxProvider:
        return "the configuration file of its mail provider";
    case ms::TmsDiscoverySource::Database:
        return "the provider database";
    case ms::TmsDiscoverySource::Guess:
        return "a guess";
    }
    // Reached only by a value outside the cases above; FindingText then shows empty parentheses.
    return "";
}

} // namespace

// Takes effect from the next setup, since a running job holds its own copy. An empty function
// brings back the default discovery.
void SetDiscoverFunction(TDiscoverFunction Function) {
    Discover() = std::move(Function);
}

// For example "IMAP mail.example.org:993", then the security's name, then ", user ann (the
// provider database)". All six values go in with one arg call, so a "%5" inside a host name is not
// taken for a placeholder.
QString FindingText(const ms::TmsFoundServer& Found) {
    const bool imap = Found.Protocol == ms::TmsMailProtocol::Imap;
    QString text =
        QStringLiteral("%1 %2:%3 %4, user %5 (%6)")
            .arg(imap ? QStringLiteral("IMAP") : QStringLiteral("POP3"), FromBytes(Found.Host),
                 QString::number(Found.Port), QString::fromLatin1(SecurityName(Found.Security)),
                 FromBytes(Found.UserName), QString::fromLatin1(SourceText(Found.Source)));
    if (Found.Auth == ms::TmsDiscoveryAuth::OAuth2)
        text += QStringLiteral(", signs in with OAuth2");
    return text;
}

// The button is the parent, so this object is deleted with it.
TAccountSetupControls::TAccountSetupControls(QLineEdit* Address, QPushButton* Button,
                                             TConnectionTestControls* Tests)
    : QObject(Button), AddressEdit(Address), SetupButton(Button), FTests(Tests) {
    AddressEdit->setAccessibleName(QStringLiteral("E-mail address"));
    // Otherwise Enter in a dialog's edit box could press this button.
    SetupButton->setAutoDefault(false);
    SetupButton->setToolTip(QStringLiteral("Find the servers of the e-mail address"));
    FindingsBox = new QComboBox(FTests->ResultPanel);
    FindingsBox->setObjectName(QStringLiteral("FindingsBox"));
    FindingsBox->setAccessibleName(QStringLiteral("Servers found"));
    // Keeps a long finding from widening the dialog.
    FindingsBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    FindingsBox->hide();
    // Between the outcome and the conversation.
    if (auto* layout = qobject_cast<QVBoxLayout*>(FTests->ResultPanel->layout()))
        layout->insertWidget(layout->indexOf(FTests->ConversationEdit), FindingsBox);
    // QComboBox::activated fires for a user's choice only, not for setCurrentIndex, so End calls
    // Apply itself.
    connect(FindingsBox, &QComboBox::activated, this, &TAccountSetupControls::Apply);
    connect(SetupButton, &QPushButton::clicked, this, [this] {
        if (FRunning)
            FTests->Cancel();
        else
            RunSetup();
    });
    // A Test or Detect of the values as they stand makes the old findings history.
    for (QPushButton* b : {FTests->TestButton, FTests->DetectButton})
        connect(b, &QPushButton::clicked, FindingsBox, &QWidget::hide);
    // Finished also comes for Test and Detect; without the FRunning check their outcomes would be
    // handled as a setup's.
    connect(FTests->Runner, &TConnectionTest::Finished, this, [this](const TConnectionOutcome& O) {
        if (FRunning)
            End(O);
    });
}

TAccountSetupControls::~TAccountSetupControls() = default;

// Apply tests only FServer for null before it uses all four, so they must be given together.
void TAccountSetupControls::Bind(QLineEdit* Server, QLineEdit* UserName, QComboBox* Security,
                                 QComboBox* Protocol) {
    FServer = Server;
    FUserName = UserName;
    FSecurity = Security;
    FProtocol = Protocol;
}

void TAccountSetupControls::Tell(const QString& Text) {
    if (FTests->ResultPanel->isHidden()) {
        if (FTests->ShowResults)
            FTests->ShowResults();
        FTests->ResultPanel->show();
    }
    FTests->ConversationEdit->clear();
    FindingsBox->hide();
    FTests->ResultLabel->setText(Text);
}

void TAccountSetupControls::RunSetup() {
    // The runner may be busy with a Test or Detect even when no setup is running.
    if (FRunning || FTests->Runner->Running())
        return;
    const std::string address = ms::Trim(ToBytes(AddressEdit->text()));
    if (address.empty()) {
        Tell(QStringLiteral("Type the e-mail address first"));
        AddressEdit->setFocus();
        return;
    }
    if (!ms::SplitAddress(address)) {
        Tell(QStringLiteral("Not an e-mail address: %1").arg(FromBytes(address)));
        AddressEdit->setFocus();
        return;
    }
    TDiscoverFunction discover = Discover();
    if (!discover)
        discover = ms::DiscoverAccount;
    // Shared by the job and FResult, so the vector lives as long as either still needs it.
    auto result = std::make_shared<std::vector<ms::TmsFoundServer>>();
    Begin();
    // Set before the job starts, so End finds the vector however soon Finished arrives.
    FResult = result;
    // The job captures neither this nor a widget; it reports only through Post, the vector and its
    // outcome.
    FTests->Runner->RunJob([address, discover, result](const TConnectionTest::TPost& Post,
                                                       const std::atomic<bool>& Canceled) {
        ms::TmsDiscoveryOptions options;
        options.Cancel = &Canceled;
        options.OnProgress = [&Post](const std::string& Line) { Post(ms::EscapeControls(Line)); };
        *result = discover(address, options);
        TConnectionOutcome outcome;
        if (result->empty()) {
            outcome.Result = TConnectionOutcome::TResult::Failed;
            outcome.Text = "No server was found for " + ms::EscapeControls(address) +
                           "; type the server's name and use Detect";
        } else {
            outcome.Result = TConnectionOutcome::TResult::Succeeded;
            outcome.Text = "Found " + std::to_string(result->size()) +
                           (result->size() == 1 ? " server" : " servers") +
                           ", each answered over TLS; nothing was logged in to.";
        }
        return outcome;
    });
}

void TAccountSetupControls::Begin() {
    Tell(QStringLiteral("Setting up..."));
    FTests->Progress->show();
    FFound.clear();
    FindingsBox->clear();
    FRunning = true;
    // Kept so that End can restore the caption whatever text the dialog gave the button.
    FCaption = SetupButton->text();
    SetupButton->setText(QStringLiteral("Stop set &up"));
    FTests->TestButton->setEnabled(false);
    FTests->DetectButton->setEnabled(false);
}

void TAccountSetupControls::End(const TConnectionOutcome& Outcome) {
    // The controls of Test and Detect have shown the outcome and enabled their buttons.
    FRunning = false;
    SetupButton->setText(FCaption);
    FTests->Progress->hide();
    // The move leaves FResult null, so no findings carry over to a later run.
    const std::shared_ptr<std::vector<ms::TmsFoundServer>> result = std::move(FResult);
    if (Outcome.Result == TConnectionOutcome::TResult::Succeeded && result && !result->empty()) {
        FSummary = QString::fromLocal8Bit(Outcome.Text.c_str());
        // The list entries are added in the order of FFound, so a list index is also an index into
        // FFound, as Apply expects.
        FFound = *result;
        for (const ms::TmsFoundServer& f : FFound)
            FindingsBox->addItem(FindingText(f));
        FindingsBox->show();
        FindingsBox->setCurrentIndex(0);
        Apply(0);
    }
    // Sent last, for failures too, so a receiver sees the boxes already filled in.
    emit Finished(Outcome);
}

void TAccountSetupControls::Apply(int Index) {
    // An index of -1, one past the findings, or a call before Bind changes nothing.
    if (Index < 0 || Index >= static_cast<int>(FFound.size()) || !FServer)
        return;
    const ms::TmsFoundServer& f = FFound[static_cast<std::size_t>(Index)];
    // The protocol first: the dialog's own rules follow it (the caption, the folder, Detect).
    const int protocol = FProtocol->findData(static_cast<int>(f.Protocol));
    // findData gives -1 for a value the box does not offer; setting that would clear the
    // selection, so the present choice stays.
    if (protocol >= 0)
        FProtocol->setCurrentIndex(protocol);
    const TSecurePorts defaults =
        f.Protocol == ms::TmsMailProtocol::Imap ? ImapPorts() : Pop3Ports();
    FServer->setText(FromBytes(ServerFor(f.Host, {f.Security, f.Port}, defaults)));
    const int security = FSecurity->findData(static_cast<int>(f.Security));
    if (security >= 0)
        FSecurity->setCurrentIndex(security);
    FUserName->setText(FromBytes(f.UserName));
    // Built anew from FSummary each time, so picking another finding replaces the earlier text
    // instead of adding to it.
    QString text = FSummary + QStringLiteral(" Filled in: ") + FindingText(f) +
                   QStringLiteral(". Check the boxes; OK stores them.");
    if (f.Auth == ms::TmsDiscoveryAuth::OAuth2 && FSignIn) {
        // The server's domain names the provider; another one is found by the issuer typed.
        const TOAuthPreset* preset = OAuthPresetForHost(f.Host);
        // With no preset for the host, an empty name is passed and the text asks for the issuer
        // and client id.
        FSignIn->ChooseProvider(preset ? preset->Name : std::string());
        text += preset ? QStringLiteral(" This provider asks for OAuth2 sign-in: %1 is chosen; "
                                        "choose Sign in before OK.")
                             .arg(FromBytes(preset->Name))
                       : QStringLiteral(" This provider asks for OAuth2 sign-in: type its issuer "
                                        "address and client id, then choose Sign in before OK.");
    } else if (f.Auth == ms::TmsDiscoveryAuth::OAuth2) {
        text += QStringLiteral(" This provider asks for OAuth2 sign-in, which this version cannot "
                               "do: it signs in with the password, which the provider may refuse.");
    }
    FTests->ResultLabel->setText(text);
}
