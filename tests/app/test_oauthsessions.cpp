// The sign-ins of the mailboxes for one run: when the access token is refreshed, what a refused
// refresh token does to later checks, and the checks of a mailbox whose sign-in has expired
// beside one that logs in with a password.

#include "service/OAuthSessions.h"

#include "appfixture.h"
#include "support/scriptedserver.h"

#include <atomic>

using apptest::PrivateHome;
using apptest::WaitUntil;
using testsupport::ScriptedServer;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// A provider in memory: counts the refreshes and answers as told.
struct TFakeProvider {
    // Counts attempts, not successes: the call raises it before it can throw, so a failed refresh
    // uses up a number as well. It is atomic so that a check on another thread can raise it while
    // the test reads it.
    std::atomic<int> Refreshes{0};
    std::string Refused; // this refresh token is refused (revoked)
    bool Down = false;   // the token endpoint cannot be reached
    std::string Rotate;  // a new refresh token handed out with each refresh
    std::chrono::seconds Lifetime{3600};
    // A clock the test moves by hand. The tests that build their own sessions hand this value to
    // them, so expiry is reckoned against the same time that ExpiresAt is made from.
    std::chrono::steady_clock::time_point Now{100000s};
    std::string LastConfigClient;

    // The installed function keeps a pointer to this provider, so the provider must outlive every
    // refresh the sessions may make. The tests declare it before their own sessions for that
    // reason.
    void Attach(TOAuthSessions& Sessions) {
        Sessions.Refresh = [this](const TOAuthConfig& Config, const std::string& Refresh) {
            ++Refreshes;
            LastConfigClient = Config.ClientId;
            if (Down)
                throw EOAuthError("The token endpoint could not be reached: refused");
            if (Refresh == Refused)
                throw EOAuthGrantRefused("The sign-in provider refused: invalid_grant");
            TOAuthTokens tokens;
            // The number in the token is the attempt that made it. After one failed attempt the
            // first token given out is therefore at-2, which lets a test tell a fresh token from a
            // kept one.
            tokens.AccessToken = "at-" + std::to_string(Refreshes.load());
            // Rotate is unset unless a test fills it, and the answer then carries no new refresh
            // token. The sessions must leave the stored one alone in that case.
            tokens.RefreshToken = Rotate;
            tokens.HasExpiry = true;
            tokens.ExpiresAt = Now + Lifetime;
            return tokens;
        };
    }
};

// One mailbox's sign-in with its refresh token in a plain string.
struct TFakeSource {
    std::string RefreshToken = "rt-1";
    int Writes = 0;
    // The functions read and write this object's own fields, so it must outlive the source and its
    // copies. A test that changes RefreshToken later is seen at the next call, as if the store had
    // changed. The key is the same for each source made here; a test that needs a second mailbox
    // sets another.
    TOAuthSessions::TSource Source(const std::string& Name = "Work") {
        TOAuthSessions::TSource source;
        source.Key = "Mailbox2";
        source.Name = Name;
        source.Settings = [] { return TOAuthSettings{"Google", "", "cid", "", ""}; };
        source.ReadRefreshToken = [this] { return RefreshToken; };
        source.WriteRefreshToken = [this](const std::string& Token) {
            RefreshToken = Token;
            ++Writes;
        };
        return source;
    }
};

// What AccessToken did: the token, or the error's text and whether it was the first to tell.
struct TTry {
    std::string Token;
    std::string Error;
    bool Expired = false;
    bool FirstTime = false;
};
// Turns the outcome into values that can be compared. ESignInExpired is caught ahead of the
// general exception, since a general handler that also matched it would lose Expired and
// FirstTime. Anything outside these two types goes on to the test framework and fails the test.
TTry Try(TOAuthSessions& Sessions, const TOAuthSessions::TSource& Source) {
    TTry t;
    try {
        t.Token = Sessions.AccessToken(Source);
    } catch (const ESignInExpired& e) {
        t.Error = e.Message();
        t.Expired = true;
        t.FirstTime = e.FirstTime();
    } catch (const ms::Exception& e) {
        t.Error = e.Message();
    }
    return t;
}

} // namespace

TEST(OAuthSessions, TheAccessTokenIsRefreshedOnlyWhenItIsAboutToRunOut) {
    TFakeProvider provider;
    TOAuthSessions sessions([&provider] { return provider.Now; });
    provider.Attach(sessions);
    TFakeSource box;
    const auto source = box.Source();
    // With a lifetime of 3600 s, at-1 taken at 100000 runs out at 103600. At 103530 it has 70 s
    // left and is still used; at 103540 it has 60 s left and is replaced. at-2 then lasts until
    // 107140, and the step of 4000 s lands at 107540, past its end.
    const struct {
        std::chrono::seconds Advance; // of the clock before the call
        std::string Token;
        int Refreshes; // so far
    } steps[] = {
        {0s, "at-1", 1},  {10s, "at-1", 1}, {3520s, "at-1", 1},
        {10s, "at-2", 2}, {0s, "at-2", 2},  {4000s, "at-3", 3},
    };
    for (const auto& step : steps) {
        provider.Now += step.Advance;
        EXPECT_EQ(Try(sessions, source).Token, step.Token);
        EXPECT_EQ(provider.Refreshes, step.Refreshes);
    }
    EXPECT_EQ(provider.LastConfigClient, "cid");
    // A login that refused the token asks for a new one at once.
    sessions.Refused("at-3");
    EXPECT_EQ(Try(sessions, source).Token, "at-4");
    // A refusal that names another token than the one held changes nothing, so a late answer about
    // an older token does not throw away a newer one.
    sessions.Refused("someone else's");
    EXPECT_EQ(Try(sessions, source).Token, "at-4");
    EXPECT_EQ(box.Writes, 0);

    // A provider that hands out a new refresh token has it kept.
    provider.Rotate = "rt-2";
    // The held token has to be dropped first: at-4 is still good by the clock, and without this no
    // refresh would take place to hand out rt-2.
    sessions.Refused("at-4");
    EXPECT_EQ(Try(sessions, source).Token, "at-5");
    EXPECT_EQ(box.RefreshToken, "rt-2");
    EXPECT_EQ(box.Writes, 1);
}

TEST(OAuthSessions, ARefusedRefreshTokenIsToldOnceAndNotTriedAgainUntilANewSignIn) {
    TFakeProvider provider;
    TOAuthSessions sessions([&provider] { return provider.Now; });
    provider.Attach(sessions);
    TFakeSource box;
    const auto source = box.Source();
    provider.Refused = "rt-1";
    const std::string expired = "Sign-in of Work has expired: sign in again in Options";

    TTry t = Try(sessions, source);
    EXPECT_EQ(t.Error, expired);
    EXPECT_TRUE(t.FirstTime);
    EXPECT_TRUE(sessions.Expired("Mailbox2"));
    // Each hour would have used up an access token's lifetime, so the clock gives every reason to
    // refresh. The refused token must still not be sent again, which the count of 1 after the loop
    // shows.
    for (int i = 0; i < 3; ++i) {
        provider.Now += 1h;
        t = Try(sessions, source);
        EXPECT_EQ(t.Error, expired);
        EXPECT_TRUE(t.Expired);
        EXPECT_FALSE(t.FirstTime);
    }
    EXPECT_EQ(provider.Refreshes, 1);

    // A new refresh token in the store (a sign-in elsewhere) is tried.
    box.RefreshToken = "rt-new";
    EXPECT_EQ(Try(sessions, source).Token, "at-2");
    EXPECT_FALSE(sessions.Expired("Mailbox2"));

    // A sign-in in this run takes its tokens as they are.
    provider.Refused = "rt-new";
    sessions.Refused("at-2");
    // FirstTime is true again because this refusal is of a different refresh token. It is attempt
    // 3, and the last one of the test.
    EXPECT_TRUE(Try(sessions, source).FirstTime);
    TOAuthTokens fresh;
    fresh.AccessToken = "at-signed";
    // The store still holds rt-new, which the provider refuses, so at-signed can come from nowhere
    // but the tokens given here. A refresh in its place would fail and raise the count above 3.
    sessions.SignedIn("Mailbox2", fresh);
    EXPECT_FALSE(sessions.Expired("Mailbox2"));
    EXPECT_EQ(Try(sessions, source).Token, "at-signed");
    EXPECT_EQ(provider.Refreshes, 3);
}

TEST(OAuthSessions, OtherFailuresAreTriedAgainAtTheNextCheck) {
    TFakeProvider provider;
    TOAuthSessions sessions([&provider] { return provider.Now; });
    provider.Attach(sessions);
    TFakeSource box;
    auto source = box.Source();
    provider.Down = true;
    TTry t = Try(sessions, source);
    // An unreachable endpoint says nothing about the refresh token, so it must not count as an
    // expired sign-in. The next call, with the clock unmoved, makes attempt 2 and gets at-2.
    EXPECT_FALSE(t.Expired);
    EXPECT_EQ(t.Error, "The token endpoint could not be reached: refused");
    provider.Down = false;
    EXPECT_EQ(Try(sessions, source).Token, "at-2");

    // Never signed in: said so, and the provider is not asked.
    TFakeSource none;
    none.RefreshToken.clear();
    auto other = none.Source("Home");
    // A key of its own keeps this mailbox apart from Mailbox2, for which the sessions hold at-2 by
    // now.
    other.Key = "Mailbox3";
    t = Try(sessions, other);
    EXPECT_EQ(t.Error, "Home has not signed in with its provider: sign in in Options");
    EXPECT_EQ(provider.Refreshes, 2);
    // Settings that name no provider fail before it is asked, too.
    other.Settings = [] { return TOAuthSettings{}; };
    // A refresh token is present this time, so the error comes from the empty settings and not
    // from the missing sign-in tested above.
    none.RefreshToken = "rt";
    EXPECT_EQ(Try(sessions, other).Error, "Sign-in provider is not specified");
    EXPECT_EQ(provider.Refreshes, 2);
}

namespace {

class OAuthService : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::EnsureApplication();
        Registry = std::make_shared<TServerRegistry>();
        Log = std::make_unique<TActivityLog>(Home.LogFolder(), nullptr);
        QObject::connect(Log.get(), &TActivityLog::LineAdded, [this](const QString& Line) {
            const std::string s = Line.toStdString();
            // Keeps what follows the first " - " of a line, so the expected texts need no lead-in
            // such as the log puts before each message.
            Messages.push_back(s.substr(s.find(" - ") + 3));
        });
    }
    void TearDown() override {
        if (Service) {
            // The context is taken while the service still exists, since it is needed after the
            // service has gone: the shutdown must end within five seconds. A test that has already
            // reset its service skips this part.
            auto context = Service->CheckerContext();
            Service.reset();
            EXPECT_TRUE(context->Shutdown(std::chrono::milliseconds(5000)));
        }
        apptest::Settle();
    }
    // Gives the messages that begin with the prefix, in order and without it. This separates the
    // lines of two mailboxes checked in the same round.
    Lines Of(const std::string& Prefix) const {
        Lines out;
        for (const std::string& m : Messages) {
            if (m.rfind(Prefix, 0) == 0)
                out.push_back(m.substr(Prefix.size()));
        }
        return out;
    }

    PrivateHome Home;
    std::shared_ptr<TServerRegistry> Registry;
    std::unique_ptr<TActivityLog> Log;
    std::unique_ptr<TCheckService> Service;
    Lines Messages;
    Lines Tips;
};

} // namespace

TEST_F(OAuthService, AnExpiredSignInIsLoggedOnceAndTheOtherMailboxGoesOn) {
    TFakeProvider provider;
    TOAuthSessions sessions([&provider] { return provider.Now; });
    provider.Attach(sessions);
    provider.Refused = "rt-1";
    TFakeSource box;
    const auto source = box.Source();
    // Each list is one whole POP3 session: greeting, user, password, message count and quit. Home
    // logs in to the first server in round 1 and to the second in round 2, so the counts 1 and 2
    // tell the rounds apart.
    ScriptedServer first({"+OK", "+OK", "+OK", "+OK 1 100", "+OK"});
    ScriptedServer second({"+OK", "+OK", "+OK", "+OK 2 200", "+OK"});
    std::atomic<int> homeChecks{0};
    const std::vector<std::string> servers{first.HostPort(), second.HostPort()};
    TMailboxList list = [&] {
        TMailbox work;
        work.Name = "Work";
        work.Key = "Mailbox2";
        work.Read = [&sessions, source] {
            ms::TmsMailbox mailbox{"imap.work.example", "ann", "", {}};
            mailbox.Authentication = ms::TmsAuthentication::OAuth2;
            // Throws while the mailbox is still being read, so Work gets no further than this and
            // no server is needed for its host name.
            mailbox.AccessToken = sessions.AccessToken(source);
            return mailbox;
        };
        TMailbox home;
        home.Name = "Home";
        home.Key = "Email";
        home.Read = [&homeChecks, servers] {
            return ms::TmsMailbox{
                servers.at(static_cast<std::size_t>(homeChecks++)), "user", "secret", {}};
        };
        return std::vector<TMailbox>{home, work};
    };
    Service = std::make_unique<TCheckService>(Registry, list, Log.get());
    QObject::connect(Service.get(), &TCheckService::TipChanged,
                     [this](const std::string& Tip) { Tips.push_back(Tip); });
    for (int round = 1; round <= 2; ++round) {
        Service->CheckNow();
        ASSERT_TRUE(WaitUntil([&] { return !Service->Checking(); }));
        // Home is read once in each round even though Work fails. It is an ASSERT because the
        // later checks index into the lines both rounds must have logged.
        ASSERT_EQ(homeChecks, round);
    }
    // Two rounds end with two closing lines, but the reason stands there once: the second failure
    // has FirstTime false and is left out of the log.
    EXPECT_EQ(Of("Work: "), (Lines{"Sign-in of Work has expired: sign in again in Options",
                                   "Checking terminated", "Checking terminated"}));
    EXPECT_EQ(Of("Home: ").size(), 10u);
    // Home logs five lines a round, so the message counts are at 1 and 6 of the ten.
    EXPECT_EQ(Of("Home: ")[1], "1 messages waiting");
    EXPECT_EQ(Of("Home: ")[6], "2 messages waiting");
    EXPECT_EQ(provider.Refreshes, 1);
    ASSERT_FALSE(Tips.empty());
    // The tip keeps showing the expired sign-in after round 2, though the log no longer repeats
    // it. Comparing from position 0 leaves open what may follow.
    EXPECT_EQ(Tips.back().rfind("Home: 2 messages\rWork: Error... See log\r  Sign-in has expired: "
                                "sign in again in Options.",
                                0),
              0u)
        << Tips.back();
    // The mailboxes refer to locals of this test, which are gone before TearDown ends the service.
    // A timed check in between would read them after their end.
    Service->Timer()->stop();
}

// A login that refuses the token gets one more try with a new one, and no more.
TEST_F(OAuthService, ARefusedTokenIsRefreshedAndTriedOnceMore) {
    const std::string challenge =
        "+ " + QByteArray(R"({"status":"invalid_token"})").toBase64().toStdString();
    const std::string capa = "<raw>+OK\r\nSASL OAUTHBEARER\r\n.\r\n";
    // The server offers OAUTHBEARER, answers the token with an encoded error as a challenge, and
    // sends the final -ERR after the client's reply to it. The status inside the challenge is what
    // the log shows in brackets.
    const Lines refuses{"+OK", capa, challenge, "-ERR [AUTH] no"};
    const Lines takes{"+OK", capa, "+OK", "+OK 3 1234", "+OK"};
    const struct {
        const char* Name;
        Lines First, Second;
        Lines Log;
    } cases[] = {
        {"second token taken",
         refuses,
         takes,
         {"Logging in to 127.0.0.1", "Logging in to 127.0.0.1", "3 messages waiting", "Logging out",
          "Disconnected", "Checking terminated"}},
        {"second token refused",
         refuses,
         refuses,
         {"Logging in to 127.0.0.1", "Logging in to 127.0.0.1",
          "Error checking mail: The server refused the access token (invalid_token): -ERR [AUTH] "
          "no",
          "Checking terminated"}},
    };
    TFakeProvider provider;
    TOAuthSessions& sessions = OAuthSessions();
    // The sessions used here are shared by the whole process, so the function found in them is put
    // back at the end. The one installed by Attach points to a local provider and must not stay
    // behind.
    const auto kept = sessions.Refresh;
    provider.Attach(sessions);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Messages.clear();
        provider.Refreshes = 0;
        ScriptedServer first(c.First);
        ScriptedServer second(c.Second);
        TFakeSource box;
        auto source = box.Source();
        // The shared sessions outlast each case. A key of its own makes the case start without a
        // token, where a common key could hand it the one kept from the case before.
        source.Key = std::string("Retry ") + c.Name;
        std::atomic<int> reads{0};
        const std::vector<std::string> servers{first.HostPort(), second.HostPort()};
        TMailbox work;
        work.Name = "Work";
        work.Read = [&reads, servers, source] {
            // The retry reads the mailbox again, which moves it on to the second server and asks
            // for the token anew. A third read would run past the list and throw.
            ms::TmsMailbox mailbox{servers.at(static_cast<std::size_t>(reads++)), "ann", "", {}};
            mailbox.Authentication = ms::TmsAuthentication::OAuth2;
            mailbox.AccessToken = OAuthSessions().AccessToken(source);
            return mailbox;
        };
        work.Validate = [] {};
        Service = std::make_unique<TCheckService>(Registry, work, Log.get());
        Service->CheckNow();
        ASSERT_TRUE(WaitUntil([&] { return !Service->Checking(); }));
        // With a single mailbox the lines carry no name in front, unlike the "Work: " and "Home: "
        // lines of the test with two.
        EXPECT_EQ(Messages, c.Log);
        // One refresh for the first login and one after the refusal. In the second case the new
        // token is refused too, and both counts still stop at 2.
        EXPECT_EQ(provider.Refreshes, 2);
        EXPECT_EQ(reads, 2);
        Service->Timer()->stop();
        // The service must be finished inside the loop, because its mailbox refers to the reads
        // counter, the box and the servers of this round.
        auto context = Service->CheckerContext();
        Service.reset();
        EXPECT_TRUE(context->Shutdown(std::chrono::milliseconds(5000)));
    }
    sessions.Refresh = kept;
}
