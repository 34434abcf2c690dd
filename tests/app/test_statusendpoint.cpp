// Status requests through the single-instance endpoint, in process: the answers, the followers,
// and what a reader that does not read costs the instance.

#include "appfixture.h"

#include "sys/mssharedmem.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using apptest::PrivateHome;
using apptest::WaitUntil;
using SingleInstance::TRequest;
using SingleInstance::TStatusAnswer;

namespace {

class StatusEndpointTest : public ::testing::Test {
protected:
    void SetUp() override { apptest::EnsureApplication(); }
    void TearDown() override {
        Endpoint.reset();
        Block.reset();
        apptest::Settle();
    }

    void Publish() {
        SingleInstance::Publish(Value, Block, Endpoint);
        ASSERT_TRUE(Endpoint);
        Endpoint->OnStatus = [](bool Json) {
            return Json ? std::string(R"({"state":"running"})") : "Home: 3 messages\nWork: error\n";
        };
    }

    struct TAsked {
        TStatusAnswer Answer;
        std::string Output;
    };
    // PrintStatus on a thread of its own, as the second process would; the endpoint answers on
    // this one. Until, when given, runs on this thread once the request is under way.
    TAsked Ask(TRequest Request, const std::function<void()>& Until = {}) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        std::atomic<bool> done{false};
        TStatusAnswer answer = TStatusAnswer::NoAnswer;
        std::thread asker([&] {
            answer = SingleInstance::PrintStatus(Request, out[1], 2000);
            ::close(out[1]);
            done = true;
        });
        if (Until)
            Until();
        EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
        asker.join();
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        return {answer, text};
    }

    // A connection that sent Line and reads only when told.
    int Connect(const char* Line) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = SingleInstance::EndpointPath(Value);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_GT(::send(fd, Line, std::strlen(Line), MSG_NOSIGNAL), 0);
        return fd;
    }
    // Reads what has come, letting the endpoint work meanwhile, until Done holds for it.
    static std::string ReadUntil(int Fd, const std::function<bool(const std::string&)>& Done,
                                 bool* Ended = nullptr) {
        std::string text;
        WaitUntil([&] {
            char buffer[65536];
            for (ssize_t n; (n = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT)) != 0;) {
                if (n < 0)
                    return Done(text);
                text.append(buffer, static_cast<std::size_t>(n));
            }
            if (Ended != nullptr)
                *Ended = true;
            return true;
        });
        return text;
    }

    PrivateHome Home;
    const std::uint32_t Value = static_cast<std::uint32_t>(::getpid());
    std::unique_ptr<ms::TSharedMemory> Block;
    std::unique_ptr<TInstanceEndpoint> Endpoint;
};

TEST_F(StatusEndpointTest, EachFormIsAnsweredAndNoInstanceIsTold) {
    EXPECT_EQ(Ask(TRequest::Status).Answer, TStatusAnswer::NoInstance);
    Publish();
    const TAsked text = Ask(TRequest::Status);
    EXPECT_EQ(text.Answer, TStatusAnswer::Printed);
    EXPECT_EQ(text.Output, "Home: 3 messages\nWork: error\n");
    const TAsked json = Ask(TRequest::StatusJson);
    EXPECT_EQ(json.Answer, TStatusAnswer::Printed);
    EXPECT_EQ(json.Output, "{\"state\":\"running\"}\n");
    // A single answer leaves no reader behind.
    EXPECT_TRUE(WaitUntil([this] { return Endpoint->Pending() == 0; }));
    EXPECT_EQ(Endpoint->Followers(), 0u);
    // An instance that cannot tell its state yet closes the request unanswered.
    Endpoint->OnStatus = nullptr;
    EXPECT_EQ(Ask(TRequest::Status).Answer, TStatusAnswer::NoAnswer);
    // The other requests are as they were.
    bool shown = false;
    Endpoint->OnShow = [&shown] { shown = true; };
    std::thread show([this] { SingleInstance::HandOver(Value, TRequest::Show, 2000); });
    EXPECT_TRUE(WaitUntil([&shown] { return shown; }));
    show.join();
}

TEST_F(StatusEndpointTest, AFollowerGetsTheStateAndEachChangeUntilTheInstanceEnds) {
    Publish();
    const TAsked followed = Ask(TRequest::FollowJson, [this] {
        ASSERT_TRUE(WaitUntil([this] { return Endpoint->Followers() == 1; }));
        Endpoint->Broadcast("{\"n\":1}\n");
        Endpoint->Broadcast("{\"n\":2}\n");
        // The end of the instance ends the follower, with everything sent before it.
        Endpoint.reset();
    });
    EXPECT_EQ(followed.Answer, TStatusAnswer::Printed);
    EXPECT_EQ(followed.Output, "{\"state\":\"running\"}\n{\"n\":1}\n{\"n\":2}\n");
}

TEST_F(StatusEndpointTest, AReaderThatDoesNotReadLosesWholeLinesAndHoldsUpNothing) {
    Publish();
    const int fd = Connect("FOLLOW JSON\n");
    ASSERT_TRUE(WaitUntil([this] { return Endpoint->Followers() == 1; }));
    // Far more than the socket and the reader's buffer hold: every call returns at once.
    constexpr int Lines = 20000;
    for (int i = 0; i < Lines; ++i) {
        char line[101];
        std::snprintf(line, sizeof line, "{\"n\":%06d,\"pad\":\"%-78s\"}\n", i, "");
        Endpoint->Broadcast(line);
        // The line on its way, and at most the buffer's worth behind it.
        ASSERT_LE(Endpoint->Pending(), TInstanceEndpoint::FollowerBuffer + 100);
    }
    // Reading again, it gets what waited, the newest state last.
    const std::string text =
        ReadUntil(fd, [this](const std::string&) { return Endpoint->Pending() == 0; });
    ::close(fd);

    ASSERT_EQ(text.rfind("{\"state\":\"running\"}\n", 0), 0u) << text.substr(0, 80);
    std::size_t at = text.find('\n') + 1, got = 0;
    int previous = -1;
    while (at < text.size()) {
        // Each line whole, in order, none twice.
        ASSERT_EQ(text.compare(at, 5, "{\"n\":"), 0) << text.substr(at, 100);
        ASSERT_EQ(text[at + 99], '\n');
        const int n = std::atoi(text.c_str() + at + 5);
        EXPECT_GT(n, previous);
        previous = n;
        at += 100;
        ++got;
    }
    EXPECT_EQ(previous, Lines - 1);
    EXPECT_LT(got, static_cast<std::size_t>(Lines));
    EXPECT_GT(got, 0u);
}

TEST_F(StatusEndpointTest, ReadersAreBoundedAndOneThatLeavesFreesItsPlace) {
    Publish();
    std::vector<int> followers;
    for (std::size_t i = 0; i < TInstanceEndpoint::MaxReaders; ++i) {
        followers.push_back(Connect("FOLLOW JSON\n"));
        EXPECT_EQ(
            ReadUntil(followers.back(), [](const std::string& Text) { return !Text.empty(); }),
            "{\"state\":\"running\"}\n");
    }
    // One more is closed unanswered.
    bool ended = false;
    const int refused = Connect("FOLLOW JSON\n");
    EXPECT_EQ(ReadUntil(
                  refused, [](const std::string&) { return false; }, &ended),
              "");
    EXPECT_TRUE(ended);
    ::close(refused);
    EXPECT_EQ(Endpoint->Followers(), TInstanceEndpoint::MaxReaders);

    ::close(followers.back());
    followers.pop_back();
    ASSERT_TRUE(
        WaitUntil([this] { return Endpoint->Followers() == TInstanceEndpoint::MaxReaders - 1; }));
    const TAsked text = Ask(TRequest::Status);
    EXPECT_EQ(text.Answer, TStatusAnswer::Printed);
    for (int fd : followers)
        ::close(fd);
}

} // namespace
