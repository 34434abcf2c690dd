// The sign-in settings of a mailbox: its keys in the settings file, written only when they say
// something, and the refresh token's own item in the keyring (the file only where none answers).

#include "appfixture.h"
#include "fakekeyring.h"

#include "store/EncDec.h"

#include <QFile>

#include <algorithm>

using apptest::PrivateHome;
using apptest::TFakeKeyring;
using apptest::TFakeState;
using Lines = std::vector<std::string>;

namespace {

// The fake keyring's state is held by the test as well as by the store, so a test can look at the
// items directly or make the keyring unreachable.
class OAuthSettings : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::EnsureApplication();
        State = std::make_shared<TFakeState>();
    }
    // Built at the first call and not in SetUp, so that a test can change State beforehand and
    // have the store start with it.
    TServerRegistry& Store() {
        if (!FStore)
            FStore = std::make_unique<TServerRegistry>(std::make_unique<TFakeKeyring>(State));
        return *FStore;
    }
    // Waits for the password store to finish its pending work. Tests call it before they look at
    // the keyring's items or compare the file. A failed ASSERT here marks the test as failed but
    // returns from this helper alone.
    void Flush() { ASSERT_TRUE(Store().Passwords().Flush(std::chrono::seconds(10))); }
    // Reads the file from disk, past the store, so it shows what was really written. A file that
    // cannot be opened gives an empty text.
    std::string FileText() const {
        QFile f(QString::fromStdString(Home.ConfigFile()));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    // Sorted, so the expected lists are in alphabetical order whatever the order in the file.
    Lines Keys(const std::string& Section) {
        Lines keys;
        for (const auto& [ident, value] : Store().IniFile().ReadSection(Section))
            keys.push_back(ident);
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    static TMailboxSettings Box(const std::string& Name) {
        TMailboxSettings box;
        box.Name = Name;
        box.Server = "imap." + Name + ".example:993";
        box.UserName = "u-" + Name;
        box.Password = "pw-" + Name;
        box.Protocol = ms::TmsMailProtocol::Imap;
        return box;
    }

    PrivateHome Home;
    std::shared_ptr<TFakeState> State;
    std::unique_ptr<TServerRegistry> FStore;
};

TEST_F(OAuthSettings, APasswordUsersFileStaysByteForByte) {
    Store().SetServer("pop.example.org");
    Store().SetUserName("ann");
    Store().SetPassword("pw");
    Store().AddMailbox(Box("work"));
    Flush();
    const std::string before = FileText();
    for (int i = 0; i < Store().MailboxCount(); ++i) {
        // Reading a mailbox and writing it back unchanged is what must leave no trace. A default
        // written out here, such as the password login, would change the file.
        const TMailboxSettings box = Store().ReadMailbox(i);
        EXPECT_EQ(box.Authentication, ms::TmsAuthentication::Password);
        Store().WriteMailbox(i, box);
    }
    Flush();
    EXPECT_EQ(FileText(), before);
    EXPECT_EQ(before.find("Authentication"), std::string::npos);
    EXPECT_EQ(before.find("OAuth"), std::string::npos);
    // The password is set but has no key in the file: it went to the keyring.
    EXPECT_EQ(Keys("Email"), (Lines{"Server", "User Name"}));
}

TEST_F(OAuthSettings, SignInKeysAreWrittenOnlyWhenTheySaySomething) {
    Store().SetServer("pop.example.org");
    Store().SetUserName("ann");
    TMailboxSettings box = Box("work");
    box.Authentication = ms::TmsAuthentication::OAuth2;
    box.Password.clear();
    box.OAuthProvider = "Google";
    box.OAuthClientId = "cid.apps";
    const int index = Store().AddMailbox(box);
    // Mailbox2 is the group of the second mailbox; the first one uses Email. The issuer and the
    // scope are empty, so they have no keys here.
    EXPECT_EQ(Keys("Mailbox2"),
              (Lines{"Authentication", "Enabled", "Name", "OAuth Client Id", "OAuth Provider",
                     "Protocol", "Security", "Server", "User Name"}));
    EXPECT_EQ(Store().IniFile().ReadString("Mailbox2", "Authentication", ""), "OAuth2");
    TMailboxSettings back = Store().ReadMailbox(index);
    EXPECT_EQ(back.Authentication, ms::TmsAuthentication::OAuth2);
    EXPECT_EQ(back.OAuthProvider, "Google");
    EXPECT_EQ(back.OAuthClientId, "cid.apps");
    EXPECT_EQ(back.OAuthScope, "");

    // The check needs no password; the mailbox says how it logs in.
    const ms::TmsMailbox mailbox = Store().Mailbox(index);
    EXPECT_EQ(mailbox.Authentication, ms::TmsAuthentication::OAuth2);
    EXPECT_EQ(mailbox.Password, "");
    EXPECT_NO_THROW(Store().CheckMailboxFields(index));

    // An issuer in place of the provider; what is emptied goes from the file.
    back.OAuthProvider.clear();
    back.OAuthIssuer = "https://id.example.test";
    back.OAuthScope = "mail";
    // The provider was cleared and the issuer and scope were filled, so one key must go and two
    // must come. Writing an empty value in place of removing the key would leave OAuth Provider in
    // the list.
    Store().WriteMailbox(index, back);
    EXPECT_EQ(Keys("Mailbox2"),
              (Lines{"Authentication", "Enabled", "Name", "OAuth Client Id", "OAuth Issuer",
                     "OAuth Scope", "Protocol", "Security", "Server", "User Name"}));

    // Back to the password: the group says so, and a password is needed again.
    back.Authentication = ms::TmsAuthentication::Password;
    back.OAuthIssuer.clear();
    back.OAuthClientId.clear();
    back.OAuthScope.clear();
    back.Password = "pw";
    Store().WriteMailbox(index, back);
    Flush();
    // The login is named outright here, while a mailbox that has used a password from the start
    // has no Authentication key at all.
    EXPECT_EQ(Store().IniFile().ReadString("Mailbox2", "Authentication", ""), "Password");
    EXPECT_EQ(Store().Mailbox(index).Password, "pw");
    EXPECT_EQ(Store().Mailbox(index).Authentication, ms::TmsAuthentication::Password);

    // A value that is no choice is neither guessed nor overwritten, and fails the check.
    const struct {
        const char* Text;
        std::optional<ms::TmsAuthentication> Read;
    } texts[] = {
        {"", ms::TmsAuthentication::Password},
        {"password", ms::TmsAuthentication::Password},
        {"oauth2", ms::TmsAuthentication::OAuth2},
        {"OAuth", std::nullopt},
        {"Kerberos", std::nullopt},
    };
    for (const auto& t : texts) {
        // Written through a separate object, past the store's own writer, as if the file had been
        // edited by hand.
        ms::TmsRegIniFile(TServerRegistry::KeyName, ms::KEY_ALL_ACCESS)
            .WriteString("Mailbox2", "Authentication", t.Text);
        EXPECT_EQ(Store().MailboxAuthentication(index), t.Read) << t.Text;
        if (!t.Read) {
            // The unreadable setting has to survive a plain read and write of the mailbox, so
            // saving other settings does not wipe out what the user typed.
            Store().WriteMailbox(index, Store().ReadMailbox(index));
            EXPECT_EQ(Store().IniFile().ReadString("Mailbox2", "Authentication", ""), t.Text);
            try {
                Store().Mailbox(index);
                // Reached when Mailbox did not throw, which means a wrong setting was let through.
                ADD_FAILURE() << t.Text;
            } catch (const ms::Exception& e) {
                EXPECT_EQ(e.Message(), "Authentication setting is not valid");
            }
        }
    }
}

TEST_F(OAuthSettings, TheRefreshTokenHasAKeyringItemOfItsOwn) {
    // Tokens are far longer than any password.
    const std::string token = "1//" + std::string(400, 'r') + "-x_y";
    Store().SetServer("imap.example.org");
    Store().SetUserName("ann");
    Store().SetPassword("pw");
    Store().SetMailboxRefreshToken(0, token);
    Flush();
    ASSERT_EQ(State->Items.size(), 1u);
    ASSERT_EQ(State->Tokens.size(), 1u);
    const TFakeState::TItem& item = State->Tokens.begin()->second;
    // The item is found by group, server and user. The password for the same server and user lies
    // in Items, so neither overwrites the other.
    EXPECT_EQ(State->Tokens.begin()->first, (TFakeState::TKey{"Email", "imap.example.org", "ann"}));
    EXPECT_EQ(item.Label, "Postwatch: imap.example.org (sign-in)");
    EXPECT_EQ(item.Secret, token);
    EXPECT_EQ(State->Item("imap.example.org", "ann")->Secret, "pw");
    EXPECT_EQ(Store().MailboxRefreshToken(0), token);
    EXPECT_EQ(Store().Password(), "pw");
    EXPECT_EQ(FileText().find(token), std::string::npos);
    // The default "-" comes back when the key is missing; a key that was there but empty would
    // give an empty text instead.
    EXPECT_EQ(Store().IniFile().ReadString("Email", "OAuth Refresh Token", "-"), "-");

    // It follows its mailbox and goes with it.
    Store().AddMailbox(Box("work"));
    // The mailbox moves from Email to Mailbox2, and the token's item must change its group with it
    // while server and user stay. One item afterwards means the old one was not left behind.
    Store().MoveMailbox(0, 1);
    Flush();
    ASSERT_EQ(State->Tokens.size(), 1u);
    EXPECT_EQ(State->Tokens.begin()->first,
              (TFakeState::TKey{"Mailbox2", "imap.example.org", "ann"}));
    EXPECT_EQ(Store().MailboxRefreshToken(1), token);
    Store().RemoveMailbox(1);
    Flush();
    EXPECT_TRUE(State->Tokens.empty());
    // The mailbox now at 0 is the added one, which has had no token; it must not inherit the one
    // that was removed.
    EXPECT_EQ(Store().MailboxRefreshToken(0), "");
}

TEST_F(OAuthSettings, WithoutAKeyringTheTokenIsScrambledInTheFile) {
    // Set before the first call of Store, so the store is built with a keyring that does not
    // answer.
    State->Reachable = false;
    const std::string token = "rt." + std::string(300, 'z');
    Store().SetServer("imap.example.org");
    Store().SetUserName("ann");
    Store().SetMailboxRefreshToken(0, token);
    const std::string text = FileText();
    EXPECT_NE(Store().IniFile().ReadString("Email", "OAuth Refresh Token", ""), "");
    EXPECT_EQ(text.find(token), std::string::npos);
    // The token holds a run of 300 z, so this also catches a text that is split up or wrapped but
    // otherwise still readable.
    EXPECT_EQ(text.find("zzzz"), std::string::npos);
    EXPECT_EQ(Store().MailboxRefreshToken(0), token);
    // Kept apart from the password, which the file does not have.
    EXPECT_FALSE(Store().Passwords().InFile("Email"));
    EXPECT_EQ(Store().Password(), "");
    // The scrambling round-trips any bytes, and refuses what is not its alphabet.
    for (const std::string& plain : {std::string(), std::string("a"), std::string(1000, '\xff')})
        EXPECT_EQ(EncDec::UnscrambleToken(EncDec::ScrambleToken(plain)), plain);
    // The asterisk is not in the base64 alphabet. A damaged value must fail loudly and not come
    // back as a wrong token.
    EXPECT_THROW(EncDec::UnscrambleToken("no*base64"), ms::EInOutError);
}

} // namespace
