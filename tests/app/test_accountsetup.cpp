// Set-up from the e-mail address in the mailbox dialog and in Options, against a stand-in for
// the search, and the address as the settings file keeps it.

#include "ui/AccountSetup.h"
#include "ui/ConnectionTest.h"
#include "ui/MailboxDialogs.h"
#include "ui/OptionsDialog.h"
#include "ui/SignInControls.h"

#include "appfixture.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <atomic>
#include <memory>
#include <mutex>

using namespace apptest;
using ms::TmsDiscoveryAuth;
using ms::TmsDiscoverySource;
using ms::TmsFoundServer;
using ms::TmsMailProtocol;
using ms::TmsSecurity;

namespace {

// Auth comes last with a default, so only the findings that sign in with OAuth2 name it. Fields
// not set here keep what TmsFoundServer gives them.
TmsFoundServer Found(TmsMailProtocol Protocol, const char* Host, std::uint16_t Port,
                     TmsSecurity Security, const char* User, TmsDiscoverySource Source,
                     TmsDiscoveryAuth Auth = TmsDiscoveryAuth::Password) {
    TmsFoundServer f;
    f.Protocol = Protocol;
    f.Host = Host;
    f.Port = Port;
    f.Security = Security;
    f.UserName = User;
    f.Source = Source;
    f.Auth = Auth;
    return f;
}

// What the stand-in for the search saw; shared with its worker.
struct TSearch {
    // Guards Addresses, which the search's worker appends to while the test's own thread reads it.
    // SawCancel is atomic instead, so WaitUntil can poll it without taking the lock.
    std::mutex Lock;
    std::vector<std::string> Addresses;
    std::atomic<bool> SawCancel{false};
};

// The controls of either dialog a run goes through.
struct TDialogParts {
    // The test fills this struct by position with a braced list for each dialog, so the order of
    // the fields must match both lists. The pointers own nothing and are good only while the
    // dialog of the run lives.
    QLineEdit* Address;
    QPushButton* Setup;
    QLineEdit* Server;
    QLineEdit* UserName;
    QComboBox* Security;
    QComboBox* Protocol;
    TAccountSetupControls* AccountSetup;
    TConnectionTestControls* Tests;
    std::function<void()> Close;
    TSignInControls* SignIn;
};

// Home and Boxes are members, so the private folders and the error box recorder are in place
// before SetUp makes the QApplication and before a dialog opens.
class AccountSetupTest : public ::testing::Test {
protected:
    void SetUp() override { EnsureApplication(); }
    void TearDown() override {
        SetDiscoverFunction({});
        Settle();
    }

    // The search answers Answer; with Hang it waits until it is cancelled (at most ten
    // seconds).
    void FakeSearch(const std::vector<TmsFoundServer>& Answer, bool Hang) {
        // The lambda holds its own shared pointer and not the fixture. A worker still running
        // after its dialog has closed thus keeps writing to the TSearch of its own run, even when
        // Search has been replaced for the next one.
        auto search = Search;
        SetDiscoverFunction([search, Answer, Hang](const std::string& Address,
                                                   const ms::TmsDiscoveryOptions& Options) {
            {
                // The inner block frees the lock before the wait below. Held through a hanging
                // search, it would block the test where it reads Addresses.
                std::lock_guard<std::mutex> guard(search->Lock);
                search->Addresses.push_back(Address);
            }
            // Sent after the address is recorded and before any waiting: once the test sees
            // progress in the dialog, the search has surely begun and its address is in the list.
            Options.OnProgress("SRV _imaps._tcp.example.org: none");
            if (Hang) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // Polls the cancel flag every 5 ms. The deadline keeps a cancel that never arrives
                // from blocking the worker for good.
                while (!Options.Cancel->load() && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Stores the flag itself, not the mere end of the loop: after a timeout SawCancel
                // stays false and the test's wait for it fails.
                search->SawCancel = Options.Cancel->load();
            }
            // The findings are returned even after a cancel. The cancelled and closed cases
            // therefore also show that a late answer is dropped and does not reach the boxes.
            return Answer;
        });
    }

    std::string ReadRaw() const {
        // A missing file reads as a text of its own, so a file that is created during a run, even
        // an empty one, counts as a change.
        QFile f(QString::fromStdString(Home.ConfigFile()));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<missing>";
    }

    PrivateHome Home;
    BoxRecorder Boxes;
    std::shared_ptr<TSearch> Search = std::make_shared<TSearch>();
};

// Each dialog, each outcome of a search: the chosen finding fills protocol, server, port,
// security and user name; nothing found, a cancel or the dialog's end leave the boxes as they
// were; nothing is logged in to and nothing written before OK.
TEST_F(AccountSetupTest, SetUpFillsTheBoxesFromTheChosenFinding) {
    const TmsFoundServer imap =
        Found(TmsMailProtocol::Imap, "imap.example.org", 993, TmsSecurity::SslTls, "jo@example.org",
              TmsDiscoverySource::ConfigFile);
    // Port 1995 is not the usual one for POP3 over TLS (995), so the server box must show
    // "pop.example.org:1995". The other findings use the usual port of their protocol and
    // security, such as 993 or 110, and the box shows the host alone.
    const TmsFoundServer pop = Found(TmsMailProtocol::Pop3, "pop.example.org", 1995,
                                     TmsSecurity::SslTls, "jo", TmsDiscoverySource::Srv);
    const TmsFoundServer starttls = Found(TmsMailProtocol::Pop3, "mail.example.org", 110,
                                          TmsSecurity::StartTls, "jo", TmsDiscoverySource::Guess);
    TmsFoundServer oauth = imap;
    oauth.Auth = TmsDiscoveryAuth::OAuth2;
    oauth.Source = TmsDiscoverySource::MxProvider;
    // Differs from oauth in the host only, which is what makes the dialog pick the Google preset;
    // imap.example.org belongs to no preset and leaves the issuer to be typed.
    TmsFoundServer gmail = oauth;
    gmail.Host = "imap.gmail.com";

    // How a run ends: with Found and Nothing the search answers at once, Stop presses the button a
    // second time, Close rejects the dialog, and with NoSearch the click must not start a search
    // at all.
    enum class TEnd { Found, Nothing, Stop, Close, NoSearch };
    struct Case {
        const char* Name;
        const char* Address;
        std::vector<TmsFoundServer> Answer;
        TEnd End;
        // The boxes afterwards: server, user name, security, protocol.
        const char* Server;
        const char* UserName;
        TmsSecurity Security;
        TmsMailProtocol Protocol;
        // In the outcome.
        const char* Says;
        // The provider's sign-in chosen with this preset ("" for one by its issuer); null
        // leaves the password.
        const char* Provider = nullptr;
    };
    // The cases that fill nothing expect "old.example" and "old", which the test types beforehand,
    // and no security with POP3, which it never sets: these are what a new dialog starts with. The
    // spaces around the first address must be gone when the search receives it.
    const std::vector<Case> cases = {
        {"found IMAP",
         " jo@example.org ",
         {imap, starttls},
         TEnd::Found,
         "imap.example.org",
         "jo@example.org",
         TmsSecurity::SslTls,
         TmsMailProtocol::Imap,
         "Found 2 servers"},
        {"found POP3 only",
         "jo@example.org",
         {pop, starttls},
         TEnd::Found,
         "pop.example.org:1995",
         "jo",
         TmsSecurity::SslTls,
         TmsMailProtocol::Pop3,
         "(the domain's SRV records)"},
        {"nothing found",
         "jo@example.org",
         {},
         TEnd::Nothing,
         "old.example",
         "old",
         TmsSecurity::None,
         TmsMailProtocol::Pop3,
         "No server was found for jo@example.org"},
        {"cancelled",
         "jo@example.org",
         {imap},
         TEnd::Stop,
         "old.example",
         "old",
         TmsSecurity::None,
         TmsMailProtocol::Pop3,
         "Canceled"},
        {"dialog closed",
         "jo@example.org",
         {imap},
         TEnd::Close,
         "old.example",
         "old",
         TmsSecurity::None,
         TmsMailProtocol::Pop3,
         nullptr},
        {"OAuth2 finding",
         "jo@example.org",
         {oauth},
         TEnd::Found,
         "imap.example.org",
         "jo@example.org",
         TmsSecurity::SslTls,
         TmsMailProtocol::Imap,
         "asks for OAuth2 sign-in: type its issuer address and client id",
         ""},
        {"OAuth2 finding of a preset's server",
         "jo@example.org",
         {gmail},
         TEnd::Found,
         "imap.gmail.com",
         "jo@example.org",
         TmsSecurity::SslTls,
         TmsMailProtocol::Imap,
         "asks for OAuth2 sign-in: Google is chosen",
         "Google"},
        {"no address",
         "  ",
         {imap},
         TEnd::NoSearch,
         "old.example",
         "old",
         TmsSecurity::None,
         TmsMailProtocol::Pop3,
         "Type the e-mail address first"},
        {"not an address",
         "jo@",
         {imap},
         TEnd::NoSearch,
         "old.example",
         "old",
         TmsSecurity::None,
         TmsMailProtocol::Pop3,
         "Not an e-mail address: jo@"},
    };
    for (const bool options : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(options ? "Options, " : "mailbox dialog, ") + c.Name);
            // Must come before FakeSearch, which copies the pointer. A fresh record keeps
            // addresses and cancels of earlier runs out of this one.
            Search = std::make_shared<TSearch>();
            // Stop and Close need a search that is still going. If it had already answered, the
            // second click would start a new search instead of stopping one.
            FakeSearch(c.Answer, c.End == TEnd::Stop || c.End == TEnd::Close);
            std::unique_ptr<QDialog> dialog;
            TDialogParts d{};
            if (options) {
                auto* o = new TOptionsDlg;
                dialog.reset(o);
                d = {o->AddressEdit,  o->SetupBtn,         o->ServerEdit,
                     o->UserNameEdit, o->SecurityComboBox, o->ProtocolComboBox,
                     o->AccountSetup, o->ConnectionTest,   [o] { o->reject(); },
                     o->SignIn};
            } else {
                auto* m = new TMailboxDlg(false);
                dialog.reset(m);
                d = {m->AddressEdit,  m->SetupButton,      m->ServerEdit,
                     m->UserNameEdit, m->SecurityComboBox, m->ProtocolComboBox,
                     m->AccountSetup, m->ConnectionTest,   [m] { m->reject(); },
                     m->SignIn};
            }
            d.Server->setText("old.example");
            d.UserName->setText("old");
            // Taken after the dialog is built and before the click, so a difference at the end of
            // the run can only come from the set-up.
            const std::string before = ReadRaw();
            d.Address->setText(c.Address);
            d.Setup->click();

            if (c.End == TEnd::NoSearch) {
                EXPECT_FALSE(d.AccountSetup->Running());
            } else {
                EXPECT_TRUE(d.AccountSetup->Running());
                EXPECT_EQ(d.Setup->text(), "Stop set &up");
                // Test and Detect wait for it.
                EXPECT_FALSE(d.Tests->TestButton->isEnabled());
                EXPECT_TRUE(WaitUntil([&] {
                    return !d.Tests->ConversationEdit->toPlainText().isEmpty();
                })) << "the search's progress did not show";
            }
            if (c.End == TEnd::Stop)
                d.Setup->click();
            if (c.End == TEnd::Close)
                d.Close();
            EXPECT_TRUE(WaitUntil([&] { return !d.AccountSetup->Running(); }));

            {
                std::lock_guard<std::mutex> guard(Search->Lock);
                EXPECT_EQ(Search->Addresses, c.End == TEnd::NoSearch
                                                 ? std::vector<std::string>{}
                                                 : std::vector<std::string>{"jo@example.org"});
            }
            if (c.End == TEnd::Stop || c.End == TEnd::Close) {
                // Waited for separately, because the dialog may stop counting as running before
                // the worker, which looks every 5 ms, has noticed the cancel.
                EXPECT_TRUE(WaitUntil([&] { return Search->SawCancel.load(); }));
            }
            EXPECT_EQ(d.Setup->text(), "Set &up");
            EXPECT_TRUE(d.Tests->TestButton->isEnabled());
            EXPECT_EQ(d.Server->text(), c.Server);
            EXPECT_EQ(d.UserName->text(), c.UserName);
            EXPECT_EQ(d.Security->currentData().toInt(), static_cast<int>(c.Security));
            EXPECT_EQ(d.Protocol->currentData().toInt(), static_cast<int>(c.Protocol));
            if (c.Says != nullptr) {
                EXPECT_TRUE(d.Tests->ResultLabel->text().contains(c.Says))
                    << d.Tests->ResultLabel->text().toStdString();
            }
            EXPECT_EQ(d.SignIn->OAuth2(), c.Provider != nullptr);
            if (c.Provider != nullptr) {
                EXPECT_EQ(d.SignIn->ProviderComboBox->currentData().toString(), c.Provider);
                // An empty provider means sign-in by a typed issuer, so the issuer box is open; a
                // preset brings its own and locks the box.
                EXPECT_EQ(d.SignIn->IssuerEdit->isEnabled(), *c.Provider == '\0');
                // The dialog is never shown, so isVisible would be false for every control.
                // isVisibleTo tells whether the button would appear if the dialog did.
                EXPECT_TRUE(d.SignIn->SignInButton->isVisibleTo(dialog.get()));
            }
            QComboBox* findings = d.AccountSetup->FindingsBox;
            if (c.End == TEnd::Found) {
                EXPECT_FALSE(findings->isHidden());
                // An assertion that ends the test, since the lines below read entries by index;
                // the dialog is still freed by its unique_ptr.
                ASSERT_EQ(findings->count(), static_cast<int>(c.Answer.size()));
                EXPECT_EQ(findings->itemText(0), FindingText(c.Answer[0]));
                // Another finding chosen replaces the first in the boxes.
                if (c.Answer.size() > 1) {
                    findings->setCurrentIndex(1);
                    // Qt emits activated only for a choice by the user, not for setCurrentIndex,
                    // so the signal is sent by hand.
                    emit findings->activated(1);
                    const TmsFoundServer& second = c.Answer[1];
                    EXPECT_EQ(d.Protocol->currentData().toInt(), static_cast<int>(second.Protocol));
                    EXPECT_EQ(d.Security->currentData().toInt(), static_cast<int>(second.Security));
                    EXPECT_EQ(d.UserName->text(), QString::fromStdString(second.UserName));
                    EXPECT_EQ(d.Server->text(), QString::fromStdString(second.Host));
                }
            } else {
                EXPECT_TRUE(findings->isHidden());
            }
            // Nothing is stored before OK.
            EXPECT_EQ(ReadRaw(), before);
            EXPECT_TRUE(Boxes.Texts.empty());
        }
    }
}

TEST(AccountSetupText, EachFindingSaysWhereItWasLearnt) {
    struct Case {
        TmsFoundServer Server;
        const char* Text;
    };
    // Unlike the server box, this text names the port even when it is the usual one, as 993 here.
    const Case cases[] = {
        {Found(TmsMailProtocol::Imap, "imap.example.org", 993, TmsSecurity::SslTls,
               "jo@example.org", TmsDiscoverySource::WellKnown),
         "IMAP imap.example.org:993 SSL/TLS, user jo@example.org (the domain's .well-known "
         "configuration file)"},
        {Found(TmsMailProtocol::Pop3, "pop.example.org", 110, TmsSecurity::StartTls, "jo",
               TmsDiscoverySource::Guess, TmsDiscoveryAuth::OAuth2),
         "POP3 pop.example.org:110 STARTTLS, user jo (a guess), signs in with OAuth2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindingText(c.Server), c.Text);
}

// The address is kept in the mailbox's group only when one is given: the file of a user who
// never types one is left byte for byte as it was, by Options and by the mailbox list alike.
TEST_F(AccountSetupTest, TheAddressIsStoredOnlyWhenGiven) {
    TServerRegistry settings;
    TOptionsDlg d;
    FillOptionsDialog(d, settings, "/nonexistent/postwatch");
    // One pass through Options first writes whatever it writes on its own, so the later comparison
    // shows only what the address changes.
    StoreOptionsDialog(d, settings, "/nonexistent/postwatch");
    TMailboxSettings second;
    second.Name = "Second";
    second.Server = "pop.second.example";
    settings.AddMailbox(second);
    const std::string untouched = ReadRaw();
    // Looks for the word anywhere in the file, so the test stops here if any key or value contains
    // it.
    ASSERT_EQ(untouched.find("Address"), std::string::npos);

    FillOptionsDialog(d, settings, "/nonexistent/postwatch");
    EXPECT_EQ(d.AddressEdit->text(), "");
    StoreOptionsDialog(d, settings, "/nonexistent/postwatch");
    settings.WriteMailbox(1, settings.ReadMailbox(1));
    EXPECT_EQ(ReadRaw(), untouched);

    struct Step {
        const char* Typed;
        const char* Stored; // nullptr: no such key
    };
    // The steps build on each other: the first adds the key, the second replaces it with the
    // trimmed address, the last removes it. Only because the empty one comes last can the file
    // equal the untouched text again.
    for (const Step& s : {Step{"jo@example.org", "jo@example.org"},
                          Step{" jo@example.net ", "jo@example.net"}, Step{"", nullptr}}) {
        SCOPED_TRACE(s.Typed);
        d.AddressEdit->setText(s.Typed);
        StoreOptionsDialog(d, settings, "/nonexistent/postwatch");
        TMailboxDlg box(false);
        box.SetMailbox(settings.ReadMailbox(1));
        box.AddressEdit->setText(s.Typed);
        // Index 1 is the mailbox added above, kept in group Mailbox2, while Options writes the
        // first one in Email. Each step thus goes through both ways of storing.
        settings.WriteMailbox(1, box.Mailbox());
        for (const char* group : {"Email", "Mailbox2"}) {
            bool has = false;
            for (const auto& [ident, value] : settings.IniFile().ReadSection(group))
                if (ident == "Address") {
                    has = true;
                    EXPECT_EQ(value, s.Stored ? s.Stored : "<none>") << group;
                }
            EXPECT_EQ(has, s.Stored != nullptr) << group;
        }
        FillOptionsDialog(d, settings, "/nonexistent/postwatch");
        EXPECT_EQ(d.AddressEdit->text(), s.Stored ? s.Stored : "");
    }
    EXPECT_EQ(ReadRaw(), untouched);
}

} // namespace
