/*
 * Drives TmsClientSocket over real loopback connections and checks what it reads, sends, reports
 * and leaves behind. A typical test starts a ScriptedServer, makes a client for its port, sets
 * options, connects, exchanges lines and disconnects; the server's transcript then shows what
 * arrived. Tests on the SocketTest fixture run once per Mode, so an expectation that differs
 * between blocking and non-blocking operation asks GetParam. Host, read-ahead, trace and early
 * connection are set before Connect, while a deadline may be set before it or between operations.
 * The plain tests at the end cover cancellation, worker threads, host parsing and defaults.
 */
#include "net/mssocket.h"

#include "net/mswsock.h"
#include "support/qtapp.h"
#include "support/scriptedserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <sys/ioctl.h>
#include <thread>

using namespace ms;
using namespace std::string_literals;
using testsupport::ScriptedServer;

namespace {

// The parameter of the fixture, handed to SetBlocking. A new TmsClientSocket is non-blocking, as
// DefaultsAndBaseReplyCode checks.
enum class Mode { Blocking, NonBlocking };

// Becomes the last part of the test name, so it may hold only letters, digits and underscores and
// must differ between the parameters.
std::string ModeName(const testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::Blocking ? "Blocking" : "NonBlocking";
}

// Processor time used by all threads of this process, not wall time: a thread asleep in a wait
// adds nothing, a polling loop adds nearly its whole running time. Only the difference of two
// calls means anything.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A port on which nothing listens.
std::uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero from the initialisation, which makes bind pick a free one; getsockname
    // then tells which. Since listen is never called, a connect to it is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

using testsupport::FullListener;

// Runs each TEST_P in both modes. Client returns a configured but unconnected socket, so that a
// test can still set time-outs, handlers or read-ahead before it calls Connect.
class SocketTest : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override { testsupport::EnsureApp(); }

    std::unique_ptr<TmsClientSocket> Client(std::uint16_t port) {
        auto c = std::make_unique<TmsClientSocket>();
        c->SetBlocking(GetParam() == Mode::Blocking);
        // The port travels in the host text because SetPort takes a signed 16-bit number, in which
        // ports above 32767 would need a cast.
        c->SetHost("127.0.0.1:" + std::to_string(port));
        return c;
    }
};

} // namespace

// Runs each case with the bytes sent whole or one at a time and with read-ahead off or on. The
// lines must not depend on how the stream was cut into receives.
TEST_P(SocketTest, ReadLineCases) {
    // 4092 characters and the LF make 4093 bytes, the longest line that is accepted; LineLimit
    // shows that 4094 are refused.
    const std::string long4093 = std::string(4092, 'x') + "\n";
    const struct {
        std::string Raw;
        std::vector<std::string> Lines; // what successive ReadLine calls return
        bool PeerClosed;
    } cases[] = {
        {"+OK\r\n", {"+OK"}, false},
        {"+OK\n", {"+OK"}, false},
        {"a\rb\r\n", {"ab\r"}, false},               // only the first CR goes
        {"+OK", {"+OK"}, true},                      // closed without a line end
        {"", {""}, true},                            // closed before anything came
        {"one\r\ntwo\r\n", {"one", "two"}, false},   // nothing read ahead
        {"a\0b\r\nnext\r\n"s, {"a", "next"}, false}, // a zero byte cuts the text, not the line
        {long4093, {std::string(4092, 'x')}, false},
    };
    for (const auto& c : cases) {
        for (const auto& [oneByte, readAhead] :
             {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
            // The long line is sent whole only; byte by byte it would take 4093 separate sends.
            if (oneByte && c.Raw.size() > 100)
                continue;
            // The server closes at once where the peer's close is the point of the case.
            ScriptedServer server({"<raw>" + c.Raw, c.PeerClosed ? "<now><close>" : "<close>"},
                                  {.OneByte = oneByte});
            auto client = Client(server.Port());
            client->SetReadAhead(readAhead);
            client->Connect();
            for (const auto& expected : c.Lines) {
                // Filled beforehand so that a ReadLine that leaves its argument untouched is
                // noticed, above all where an empty line is expected.
                std::string line = "junk";
                client->ReadLine(line);
                EXPECT_EQ(line, expected) << "raw " << testing::PrintToString(c.Raw);
            }
            // A script step without the now mark waits for a line from the client, so this line is
            // what lets the server go on to its close.
            if (!c.PeerClosed)
                client->SendLine("bye");
            // Tells whether a read has met the end of the stream. In the open cases nothing is
            // read after the farewell, so the server's close that follows it must not show here.
            EXPECT_EQ(client->PeerClosed(), c.PeerClosed) << testing::PrintToString(c.Raw);
            client->Disconnect();
        }
    }
}

TEST_P(SocketTest, LineLimit) {
    // 4094 bytes without LF, and a line whose LF is the 4094th byte, are too much.
    for (const std::string& raw : {std::string(4094, 'x'), std::string(4093, 'x') + "\n"}) {
        ScriptedServer server({"<raw>" + raw});
        auto client = Client(server.Port());
        client->Connect();
        std::string line;
        try {
            client->ReadLine(line);
            ADD_FAILURE() << "no error for " << raw.size() << " bytes";
        } catch (const EmsTooMuchDataError& e) {
            EXPECT_EQ(e.Message(), "Buffer is full. Will disconnect.");
        }
        EXPECT_NE(client->Socket(), INVALID_SOCKET); // the connection stays open
    }
}

namespace {

// Waits, bounded, until Count bytes from the peer wait in the socket, so that one receive can
// take them all.
void AwaitBytes(TSocket S, int Count) {
    // Looks about once a millisecond, 2000 times, so it gives up after two seconds or a little
    // more. FIONREAD only counts the bytes and takes none. On failure the test is marked and goes
    // on.
    for (int i = 0; i < 2000; ++i) {
        int available = 0;
        if (::ioctl(S, FIONREAD, &available) == 0 && available >= Count)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "fewer than " << Count << " bytes arrived";
}

// Counts what the kernel still holds for the socket. Bytes that the client has moved into its own
// read-ahead buffer no longer appear, which is how the tests tell the two places apart.
int Waiting(TSocket S) {
    int available = 0;
    ::ioctl(S, FIONREAD, &available);
    return available;
}

// Lines of Length bytes with CR LF, numbered, as many as fill Total bytes at least.
std::vector<std::string> NumberedLines(std::size_t Length, std::size_t Total) {
    std::vector<std::string> lines;
    // The 2 stands for CR LF, which the caller appends. Length 10 and Total 30 give the sums 0, 12
    // and 24, so three lines with 36 bytes on the wire.
    for (std::size_t sum = 0; sum < Total; sum += Length + 2) {
        std::string l = std::to_string(lines.size()) + ":";
        // Pads the number with a letter that changes from line to line, 0:aaa, 1:bbb and so on, so
        // that a lost, repeated or shifted block shows in the comparison. A number longer than
        // Length would be cut.
        l.resize(Length, static_cast<char>('a' + lines.size() % 26));
        lines.push_back(l);
    }
    return lines;
}

} // namespace

TEST_P(SocketTest, ReadAheadTakesWholeBlocksAndKeepsWhatFollowsTheLine) {
    // Off, the rest waits in the socket after a line; on, one receive took it along.
    for (bool readAhead : {false, true}) {
        const std::string raw = "+OK one\r\n+OK two\r\n+OK three\r\n";
        ScriptedServer server({"<raw>" + raw, "<close>"});
        auto client = Client(server.Port());
        client->SetReadAhead(readAhead);
        EXPECT_EQ(client->ReadAhead(), readAhead);
        client->Connect();
        // All bytes must have arrived before the first read. Otherwise one receive could take only
        // a part, and the count checked after it would depend on timing.
        AwaitBytes(client->Socket(), static_cast<int>(raw.size()));
        std::string line;
        client->ReadLine(line);
        EXPECT_EQ(line, "+OK one");
        // The first line takes 7 characters and CR LF, 9 bytes. Of the 29 bytes sent, 20 are still
        // in the socket without read-ahead and none with it.
        EXPECT_EQ(Waiting(client->Socket()), readAhead ? 0 : static_cast<int>(raw.size()) - 9);
        client->ReadLine(line);
        EXPECT_EQ(line, "+OK two");
        // A data read takes what was kept first.
        char data[4] = {};
        // Takes three bytes out of the middle of a line. The next ReadLine must continue at the
        // fourth, so line reads and data reads have to share one buffer and one position.
        EXPECT_EQ(client->ReceiveBuffer(data, 3), 3);
        EXPECT_EQ(std::string(data, 3), "+OK");
        client->ReadLine(line);
        EXPECT_EQ(line, " three");
        client->SendLine("bye");
        client->Disconnect();
    }
}

TEST_P(SocketTest, ReadAheadEdgesOfTheBuffer) {
    // Four lines of the longest length a line may have fill all but 12 bytes of the first block.
    const std::vector<std::string> longest(4, std::string(TmsSocket::MaxLineBytes - 2, 'l'));
    // The cases below depend on these 12 spare bytes, so a change of either constant must stop the
    // build. The text of 10 characters with CR LF fills them exactly; the one of 11 characters
    // with its CR does too, and its LF opens the next block.
    static_assert(4 * TmsSocket::MaxLineBytes + 12 == TmsSocket::ReadAheadSize);
    // Puts the given lines behind the four longest ones, so that they start just before the edge
    // of the block.
    const auto with = [&](std::vector<std::string> Tail) {
        std::vector<std::string> lines = longest;
        lines.insert(lines.end(), Tail.begin(), Tail.end());
        return lines;
    };
    // The first block ends exactly after a line's LF, or between its CR and LF; lines that run
    // across several refills of the buffer.
    const std::vector<std::vector<std::string>> cases = {
        with({"ten bytes.", "next", "last"}),
        with({"eleven byte", "after"}),
        NumberedLines(1000, 3 * TmsSocket::ReadAheadSize),
        NumberedLines(4091, 3 * TmsSocket::ReadAheadSize),
    };
    for (const auto& lines : cases) {
        std::string raw;
        for (const auto& l : lines)
            raw += l + "\r\n";
        // The run without read-ahead shows that the expected lines hold for plain reading as well.
        for (bool readAhead : {false, true}) {
            ScriptedServer server({"<raw>" + raw, "<close>"});
            auto client = Client(server.Port());
            client->SetReadAhead(readAhead);
            client->Connect();
            AwaitBytes(client->Socket(), static_cast<int>(raw.size()));
            std::vector<std::string> got;
            std::string line;
            // Reads as many lines as were sent and no more: the server closes only after the
            // farewell, so one further read would wait for the time-out.
            for (std::size_t i = 0; i < lines.size(); ++i) {
                client->ReadLine(line);
                got.push_back(line);
            }
            EXPECT_EQ(got, lines) << lines.front().size() << " read-ahead " << readAhead;
            client->SendLine("bye");
            client->Disconnect();
        }
    }
}

TEST_P(SocketTest, ReadAheadReadsDataLargerThanTheBufferAndTooLongLinesAlike) {
    // A line, data more than twice the buffer taken by data reads, and a line again; then a
    // line past the limit, whose rest is read as it is without read-ahead.
    std::string data(2 * TmsSocket::ReadAheadSize + 1234, '\0');
    // 7 and 251 have no common factor, so the values 0 to 250 each occur once before the pattern
    // repeats. Zero, CR and LF are among them and must pass through a data read unchanged, and a
    // shifted block would not match.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 % 251);
    // The layout is an announcing line, the data, a closing line, and a line of 4094 x whose tail
    // follows without a break.
    const std::string raw = "* 1 FETCH {" + std::to_string(data.size()) + "}\r\n" + data + ")\r\n" +
                            std::string(4094, 'x') + "tail\r\nend\r\n";
    for (bool readAhead : {false, true}) {
        ScriptedServer server({"<raw>" + raw, "<close>"});
        auto client = Client(server.Port());
        client->SetReadAhead(readAhead);
        client->Connect();
        std::string line;
        client->ReadLine(line);
        EXPECT_EQ(line, "* 1 FETCH {" + std::to_string(data.size()) + "}");
        std::string got;
        std::vector<char> piece(5000);
        while (got.size() < data.size()) {
            // Never asks for more than is left of the data, or the read would also take the
            // closing parenthesis that the next ReadLine expects.
            const int want = static_cast<int>(std::min(piece.size(), data.size() - got.size()));
            const int n = client->ReceiveBuffer(piece.data(), want);
            // Must end the test at once: with nothing received the loop condition would never
            // change.
            ASSERT_GT(n, 0);
            got.append(piece.data(), static_cast<std::size_t>(n));
        }
        // Compared as a truth value so that a mismatch does not print both blocks of binary data.
        EXPECT_TRUE(got == data) << "read-ahead " << readAhead;
        client->ReadLine(line);
        EXPECT_EQ(line, ")");
        // The failed read uses up exactly the 4094 bytes it looked at and drops them. The stream
        // therefore continues at the tail, with read-ahead as without.
        EXPECT_THROW(client->ReadLine(line), EmsTooMuchDataError);
        client->ReadLine(line);
        EXPECT_EQ(line, "tail");
        client->ReadLine(line);
        EXPECT_EQ(line, "end");
        client->SendLine("bye");
        client->Disconnect();
    }
}

TEST_P(SocketTest, ReadAheadKeepsTheDeadlineAndTheTrace) {
    using namespace std::chrono_literals;
    // A line whose end never comes meets the deadline, after what was read ahead was served.
    ScriptedServer server({"<raw>+OK hi\r\n+OK par", "<silent>"});
    auto client = Client(server.Port());
    client->SetReadAhead(true);
    std::vector<std::string> trace;
    // The second argument tells the direction, true for what the client sent. The tests turn it
    // into a C or S prefix.
    client->OnTrace = [&](QObject*, bool out, const std::string& line) {
        trace.push_back((out ? "C: " : "S: ") + line);
    };
    client->Connect();
    std::string line;
    client->ReadLine(line);
    EXPECT_EQ(line, "+OK hi");
    // Set after the first line was read, as an absolute point in time. The server stays silent but
    // connected, so only the deadline can end the read.
    client->SetDeadline(std::chrono::steady_clock::now() + 300ms);
    EXPECT_THROW(client->ReadLine(line), EmsTimedOutError);
    // The unfinished text is not traced; a received line is reported once it is complete.
    EXPECT_EQ(trace, std::vector<std::string>{"S: +OK hi"});
}

TEST_P(SocketTest, BytesReadAheadBeforeTlsAreRefused) {
    // The reply that lets TLS start, with plain text behind it: nothing goes to the server.
    ScriptedServer server({"<raw>+OK go\r\n+OK injected\r\n", "<silent>"});
    auto client = Client(server.Port());
    client->SetReadAhead(true);
    client->Connect();
    // The first reply has 8 bytes and the second 14. Waiting for all 22 makes sure that the first
    // ReadLine also takes the second reply into the buffer, which is the state StartTLS has to
    // refuse.
    AwaitBytes(client->Socket(), 22);
    std::string line;
    client->ReadLine(line);
    EXPECT_EQ(line, "+OK go");
    try {
        // Must fail before the handshake begins. If the buffered text were kept, it would later be
        // taken for a reply that came through the encrypted connection.
        client->StartTLS("127.0.0.1");
        ADD_FAILURE() << "TLS started";
    } catch (const EmsTlsError& e) {
        EXPECT_EQ(e.Message(), "TLS handshake failed: the server sent data before TLS started");
    }
    EXPECT_FALSE(client->TLSActive());
    // Dropped, never read as a reply either.
    EXPECT_EQ(Waiting(client->Socket()), 0);
    client->Disconnect();
    // Empty because not even the first handshake message was sent. Looked at after Disconnect,
    // when the client can send nothing more.
    EXPECT_EQ(server.Transcript(), std::vector<std::string>{});
}

TEST_P(SocketTest, ReadResponseFollowsContinuationLines) {
    ScriptedServer server({"<raw>250-first\r\n250-second\r\n250 last\r\nafter\r\n"});
    auto client = Client(server.Port());
    client->Connect();
    // The result comes from ReplyCode, which gives 1 in the base class whatever the text, so the 1
    // says nothing about the 250.
    EXPECT_EQ(client->ReadResponse(), 1);
    EXPECT_EQ(client->LastReply(), "250 last");
    std::string line;
    // Shows that reading stopped at the line with a blank in fourth place and left the next one
    // alone.
    client->ReadLine(line);
    EXPECT_EQ(line, "after");
}

TEST_P(SocketTest, ReadResponseReadsOneLineWithoutMinusInFourthPlace) {
    // The minus is in sixth place, absent from a text of only three characters, and in third
    // place. None of these may be taken for a continuation.
    for (const std::string& first : {"+OK a-b"s, "+OK"s, "25-x"s}) {
        ScriptedServer server({"<raw>" + first + "\r\nsecond\r\n"});
        auto client = Client(server.Port());
        client->Connect();
        EXPECT_EQ(client->ReadResponse(), 1);
        EXPECT_EQ(client->LastReply(), first);
        std::string line;
        client->ReadLine(line);
        EXPECT_EQ(line, "second");
    }
}

TEST_P(SocketTest, ReadResponseBoundsTheContinuationLines) {
    const int bound = TmsClientSocket::MaxContinuationLines;
    // Counts the lines that follow the first one, the final line included. The loop adds more - 1
    // continuation lines and the last line makes up the number, so bound is just accepted and
    // bound + 1 is one too many.
    for (const int more : {bound, bound + 1}) {
        std::string raw = "250-first\r\n";
        for (int i = 1; i < more; ++i)
            raw += "250-line " + std::to_string(i) + "\r\n";
        raw += "250 last\r\n";
        ScriptedServer server({"<raw>" + raw});
        auto client = Client(server.Port());
        client->Connect();
        std::string error;
        try {
            EXPECT_EQ(client->ReadResponse(), 1);
            EXPECT_EQ(client->LastReply(), "250 last");
        } catch (const Exception& e) {
            error = e.Message();
        }
        // An empty text means that no exception came, so one comparison covers both outcomes.
        EXPECT_EQ(error, more > bound ? "Error receiving data - server has misbehaved" : "")
            << more << " lines after the first";
    }
}

TEST_P(SocketTest, ReadResponseEmptyContinuationIsAnError) {
    ScriptedServer server({"<raw>250-first\r\n", "<now><close>"});
    auto client = Client(server.Port());
    client->Connect();
    try {
        // After the close ReadLine gives an empty line instead of an error. ReadResponse has to
        // treat that as a failure while it expects a continuation, or a broken reply would pass as
        // a complete one.
        client->ReadResponse();
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Error receiving data - server has misbehaved");
    }
}

TEST_P(SocketTest, ConnectRefused) {
    auto client = Client(ClosedPort());
    try {
        client->Connect();
        ADD_FAILURE() << "connected";
    } catch (const EWinsockError& e) {
        // The system's own error number is translated to its Winsock counterpart, which stands in
        // brackets before the text.
        EXPECT_EQ(e.Message(), "[10061] Connection refused");
        EXPECT_EQ(e.ErrorCode(), wsa::WSAECONNREFUSED);
    }
}

TEST_P(SocketTest, ConnectTimesOut) {
    // The listener leaves a connect pending, neither completed nor refused, so that only the
    // client's own time-out can end it.
    FullListener listener;
    auto client = Client(listener.Port());
    client->SetTimeOut(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->Connect(), EmsTimedOutError);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_P(SocketTest, TheDeadlineEndsEveryWait) {
    using namespace std::chrono_literals;
    // A server that drips a byte every 200 ms and never reads: no silence reaches the time-out
    // of 3 s, yet every operation that has to wait ends at the deadline.
    const std::function<void(TmsClientSocket&)> operations[] = {
        [](TmsClientSocket& c) {
            std::string line;
            c.ReadLine(line);
        },
        [](TmsClientSocket& c) {
            const std::string big(16 << 20, 'x'); // more than the buffers of both ends hold
            c.SendBuffer(big.data(), static_cast<int>(big.size()));
        },
    };
    for (const auto& operation : operations) {
        ScriptedServer server({"<drip>+OK slow"}, {.DripMs = 200});
        auto client = Client(server.Port());
        client->SetTimeOut(3);
        client->Connect();
        // Set after Connect so that the whole 1500 ms belong to the operation. The limits checked
        // below leave some room on both sides for timers and a loaded machine.
        client->SetDeadline(std::chrono::steady_clock::now() + 1500ms);
        const auto start = std::chrono::steady_clock::now();
        try {
            operation(*client);
            ADD_FAILURE() << "no time-out";
        } catch (const EmsTimedOutError& e) {
            EXPECT_EQ(e.Message(), "Operation timed out");
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 1300ms);
        EXPECT_LT(took, 3500ms);
        // A deadline that has passed ends the next wait at once.
        const auto again = std::chrono::steady_clock::now();
        // The deadline stays in force after it has struck. Until it is cleared or moved, an
        // operation that has to wait fails without a new period of grace.
        EXPECT_THROW(operation(*client), EmsTimedOutError);
        EXPECT_LT(std::chrono::steady_clock::now() - again, 900ms);
    }

    // The connect wait too, long before its own time-out.
    FullListener listener;
    auto client = Client(listener.Port());
    client->SetTimeOut(30);
    // Set before Connect, which must keep it: the attempt has to end after one second although the
    // time-out allows thirty.
    client->SetDeadline(std::chrono::steady_clock::now() + 1s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->Connect(), EmsTimedOutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_P(SocketTest, AClearedDeadlineNoLongerCounts) {
    ScriptedServer server({"+OK one", "+OK two"});
    auto client = Client(server.Port());
    client->Connect();
    // The largest time point means that there is no deadline, so comparisons with the current time
    // need no special case.
    EXPECT_EQ(client->Deadline(), std::chrono::steady_clock::time_point::max());
    // Already over, so a deadline that ClearDeadline left in place would end the first read below
    // at once.
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    client->SetDeadline(past);
    EXPECT_EQ(client->Deadline(), past);
    client->ClearDeadline();
    EXPECT_EQ(client->Deadline(), std::chrono::steady_clock::time_point::max());
    std::string line;
    client->ReadLine(line);
    EXPECT_EQ(line, "+OK one");
    client->SendLine("NEXT");
    client->ReadLine(line);
    EXPECT_EQ(line, "+OK two");
}

TEST_P(SocketTest, SilentServerTimesOutWithoutSpinning) {
    ScriptedServer server({"<silent>"});
    auto client = Client(server.Port());
    client->SetTimeOut(1);
    client->Connect();
    // Taken after Connect, so that neither clock includes the work of connecting.
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::string line;
    try {
        client->ReadLine(line);
        ADD_FAILURE() << "no time-out";
    } catch (const EmsTimedOutError& e) {
        EXPECT_EQ(e.Message(), "Operation timed out");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Only blocking mode is held to a lower limit, a little under the one second set; non-blocking
    // mode need only raise the error before the upper one.
    EXPECT_GE(took, std::chrono::milliseconds(GetParam() == Mode::Blocking ? 900 : 0));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_LT(CpuSeconds() - cpu, 0.3); // waited, did not poll in a loop
    if (GetParam() == Mode::NonBlocking) {
        // The expired flag stays until progress or the next connect.
        EXPECT_TRUE(client->TimedOut());
        EXPECT_THROW(client->ReadLine(line), EmsTimedOutError);
    }
}

TEST_P(SocketTest, VeryLongTimeOutStillWaits) {
    // 4294968 s is just over 2^32 ms: a wait computed in 32 bits would end after about 0.7 s.
    std::uint16_t port = 0;
    // Made by hand because the reply has to come late, at a chosen moment. The chosen port is
    // handed back through the second argument.
    const int listener = testsupport::ListenOnLoopback(1, port);
    std::thread late([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        // 4294968 s are 4294968000 ms, 704 more than 2^32. A wait cut to 32 bits would be over
        // after 704 ms, well before this reply at 1200 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        ::send(fd, "+OK\r\n", 5, MSG_NOSIGNAL);
        // The client's close makes the socket readable, which ends the poll. Until then the
        // connection stays open, so the client cannot mistake a close for the end of its wait.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5000); // until the client goes
        ::close(fd);
    });
    auto client = Client(port);
    client->SetTimeOut(4294968);
    client->Connect();
    std::string line;
    EXPECT_NO_THROW(client->ReadLine(line));
    EXPECT_EQ(line, "+OK");
    // Comes before the join because the thread waits for the client to go; in the other order the
    // join would last until the poll gives up after five seconds.
    client->Disconnect();
    late.join();
    ::close(listener);
}

TEST_P(SocketTest, PeerResetGivesTheResetTextAndNoSignal) {
    ScriptedServer server({"+OK", "<reset>"});
    auto client = Client(server.Port());
    client->Connect();
    std::string line;
    client->ReadLine(line);
    // Lets the script move on to its reset step.
    client->SendLine("ping");
    server.Transcript(); // the reset has happened
    // A write to a reset connection raises SIGPIPE by default, which would end the whole test
    // program. That this block reaches its handler shows that the signal is held off and the
    // failure arrives as an error.
    try {
        // Whichever call notices first: a send gets EPIPE/ECONNRESET, a receive ECONNRESET.
        for (int i = 0; i < 100; ++i)
            client->SendLine(std::string(1000, 'z'));
        client->ReadLine(line);
        ADD_FAILURE() << "no error after a reset";
    } catch (const EWinsockError& e) {
        EXPECT_EQ(e.Message(), "[10054] Connection reset by peer");
        EXPECT_EQ(e.ErrorCode(), wsa::WSAECONNRESET);
    }
    client->Disconnect(); // "not connected" from shutdown is not an error
    EXPECT_EQ(client->Socket(), INVALID_SOCKET);
}

TEST_P(SocketTest, SocketIsCloseOnExec) {
    ScriptedServer server({"+OK"});
    auto client = Client(server.Port());
    client->Connect();
    // With this flag the descriptor closes when the process runs another program, which would
    // otherwise inherit the connection and keep it open.
    const int flags = ::fcntl(client->Socket(), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST_P(SocketTest, EventsAndDisconnect) {
    ScriptedServer server({"+OK"});
    auto client = Client(server.Port());
    int connecting = 0, connected = 0, disconnected = 0;
    client->OnConnecting = [&](QObject* s) {
        // The handler gets the socket object itself, so one handler can serve several clients.
        EXPECT_EQ(s, client.get());
        ++connecting;
    };
    client->OnConnected = [&](QObject*) { ++connected; };
    client->OnDisconnected = [&](QObject*) { ++disconnected; };
    client->Disconnect(); // nothing to do, no event
    EXPECT_EQ(disconnected, 0);
    client->Connect();
    EXPECT_EQ(connecting, 1);
    // The connect notification and the end of Connect both report it in non-blocking mode.
    EXPECT_EQ(connected, GetParam() == Mode::Blocking ? 1 : 2);
    client->Disconnect();
    EXPECT_EQ(disconnected, 1);
    EXPECT_EQ(client->Socket(), INVALID_SOCKET);
    // Disconnect closes the connection without sending a line of its own; a farewell is up to the
    // caller.
    EXPECT_EQ(server.Transcript().size(), 0u);
}

TEST_P(SocketTest, TimeOutFollowsTheCounter) {
    ScriptedServer server({"+OK"});
    auto client = Client(server.Port());
    // Before Connect the counter exists in both modes, since a new socket is non-blocking until it
    // is told otherwise and SetTimeOut has to reach it here.
    ASSERT_NE(client->TimeCounter(), nullptr);
    client->SetTimeOut(7);
    EXPECT_EQ(client->TimeCounter()->Limit(), 7);
    client->Connect();
    if (GetParam() == Mode::Blocking) {
        EXPECT_EQ(client->TimeCounter(), nullptr); // blocking mode keeps no counter
        // Without a counter the value must still be stored and reported, not written through a
        // null pointer.
        client->SetTimeOut(9);
        EXPECT_EQ(client->TimeOut(), 9);
    } else {
        ASSERT_NE(client->TimeCounter(), nullptr);
        client->SetTimeOut(9);
        EXPECT_EQ(client->TimeCounter()->Limit(), 9);
    }
}

TEST_P(SocketTest, TraceSeesBothDirections) {
    ScriptedServer server({"+OK hi", "+OK"});
    auto client = Client(server.Port());
    std::vector<std::string> trace;
    client->OnTrace = [&](QObject*, bool out, const std::string& line) {
        trace.push_back((out ? "C: " : "S: ") + line);
    };
    client->Connect();
    std::string line;
    client->ReadLine(line);
    client->SendLine("HELLO");
    client->ReadLine(line);
    // The lines appear without CR LF and in the order in which they passed, whichever direction
    // they took.
    EXPECT_EQ(trace, (std::vector<std::string>{"S: +OK hi", "C: HELLO", "S: +OK"}));
}

namespace {

// Tells over which protocol the connection runs; -1 if the socket is not connected. The storage
// type has room for the addresses of both families.
int PeerFamily(TSocket S) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    return ::getpeername(S, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? a.ss_family : -1;
}

// Linux lists the open descriptors of the process here. The listing itself opens one, which is
// counted each time, so comparing two results remains exact.
int OpenDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

} // namespace

TEST_P(SocketTest, ConnectsOnEitherLoopbackFamily) {
    const struct {
        int Family;
        std::string Host; // the port follows after a colon, or goes in through SetPort
        bool PortInHost;
    } cases[] = {
        {AF_INET, "127.0.0.1", true},
        {AF_INET6, "[::1]", true},
        {AF_INET6, "::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Host);
        ScriptedServer::Options options;
        options.Family = c.Family;
        ScriptedServer server({"+OK hi"}, options);
        // Made directly because Client would always fill in the IPv4 address.
        TmsClientSocket client;
        client.SetBlocking(GetParam() == Mode::Blocking);
        client.SetHost(c.PortInHost ? c.Host + ":" + std::to_string(server.Port()) : c.Host);
        // A bare IPv6 address has colons of its own, so a port cannot be appended and goes in
        // separately. SetPort takes a signed number: port 40000 is passed as -25536 and has to be
        // read back as unsigned when connecting.
        if (!c.PortInHost)
            client.SetPort(static_cast<std::int16_t>(server.Port()));
        client.Connect();
        EXPECT_EQ(PeerFamily(client.Socket()), c.Family);
        std::string line;
        client.ReadLine(line);
        EXPECT_EQ(line, "+OK hi");
        client.Disconnect();
    }
}

// A name that resolves to ::1 and then 127.0.0.1, given by dualstack.sh through a hosts file of
// a private mount namespace.
const char* DualStackHost() {
    // Null when the variable is not set; the tests that need the name then skip themselves.
    return std::getenv("POSTWATCH_DUAL_HOST");
}

TEST_P(SocketTest, DualStackNameTriesTheAddressesInTurn) {
    using namespace std::chrono_literals;
    if (DualStackHost() == nullptr)
        GTEST_SKIP() << "needs POSTWATCH_DUAL_HOST (run through tests/net/dualstack.sh)";
    const auto addresses = Winsock.GetHostAddresses(DualStackHost(), 1);
    // The rest relies on ::1 being tried first, so a different list or order ends the test here.
    ASSERT_EQ(addresses.size(), 2u);
    ASSERT_EQ(addresses[0].Text(), "::1");
    ASSERT_EQ(addresses[1].Text(), "127.0.0.1");

    enum class V6 { BlackHole, Refuses };
    for (const V6 first : {V6::BlackHole, V6::Refuses}) {
        SCOPED_TRACE(first == V6::BlackHole ? "::1 black-holed" : "::1 refuses");
        // Counted before server, listener and client exist. The inner block destroys them all
        // before the second count, so a difference is a descriptor left open by a connect attempt.
        const int before = OpenDescriptors();
        {
            ScriptedServer server({"+OK v4"});
            // Filled only for the black hole. Left empty, nothing listens on ::1 at that port and
            // the attempt is refused at once. Both can use one port number because the server is
            // on the other family.
            std::optional<FullListener> hole;
            if (first == V6::BlackHole)
                hole.emplace(AF_INET6, server.Port());
            auto client = Client(server.Port());
            client->SetHost(std::string(DualStackHost()) + ":" + std::to_string(server.Port()));
            client->SetTimeOut(10);
            const auto start = std::chrono::steady_clock::now();
            client->Connect();
            const auto took = std::chrono::steady_clock::now() - start;
            // Only the IPv4 side answers, so this shows that the client went on to the second
            // address and kept that connection.
            EXPECT_EQ(PeerFamily(client->Socket()), AF_INET);
            if (first == V6::BlackHole) {
                // The head start of the first address, then one loopback round trip (with room
                // for a loaded machine), far below the time-out.
                EXPECT_GE(took, TmsClientSocket::AttemptDelay);
                EXPECT_LT(took, TmsClientSocket::AttemptDelay + 1s);
            }
            std::string line;
            client->ReadLine(line);
            EXPECT_EQ(line, "+OK v4");
            client->Disconnect();
            server.Transcript();
        }
        // The attempt that lost was closed.
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

TEST_P(SocketTest, DualStackNameFailsWithTheLastErrorOrTheTimeOut) {
    using namespace std::chrono_literals;
    if (DualStackHost() == nullptr)
        GTEST_SKIP() << "needs POSTWATCH_DUAL_HOST (run through tests/net/dualstack.sh)";
    const std::uint16_t port = ClosedPort();
    auto client = Client(port);
    client->SetHost(std::string(DualStackHost()) + ":" + std::to_string(port));
    try {
        client->Connect();
        ADD_FAILURE() << "connected";
    } catch (const EWinsockError& e) {
        EXPECT_EQ(e.Message(), "[10061] Connection refused");
    }

    // Both black-holed: the time-out is that of the whole connect, not one per address.
    FullListener v4;
    // Uses the port of the IPv4 listener, so that one host text with one port leads to a dead end
    // on both addresses.
    FullListener v6(AF_INET6, v4.Port());
    client->SetHost(std::string(DualStackHost()) + ":" + std::to_string(v4.Port()));
    client->SetTimeOut(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->Connect(), EmsTimedOutError);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
}

// The scripted server serves only the first connection it accepts, so its greeting shows that
// the client talks on the one started early.
TEST_P(SocketTest, AnEarlyConnectionIsTakenOverForItsOwnServerOnly) {
    // Covers both blocks below, so the early connection must be closed whether it was taken over
    // or turned down.
    const int before = OpenDescriptors();
    {
        ScriptedServer server({"+OK early", "+OK"});
        auto client = Client(server.Port());
        // The attempt starts here, before Connect, and is handed to the client. Connect may use it
        // only if it was made for the same host and port.
        client->SetEarlyConnection(TmsEarlyConnection::Start("127.0.0.1", server.Port()));
        client->Connect();
        std::string line;
        client->ReadLine(line);
        EXPECT_EQ(line, "+OK early");
        client->SendLine("QUIT");
        client->Disconnect();
        EXPECT_EQ(server.Transcript(), std::vector<std::string>{"QUIT\r\n"});
    }
    {
        // One started for another port is closed unused, and the client connects as always.
        ScriptedServer other({"+OK other"});
        ScriptedServer server({"+OK own"});
        auto client = Client(server.Port());
        client->SetEarlyConnection(TmsEarlyConnection::Start("127.0.0.1", other.Port()));
        client->Connect();
        std::string line;
        client->ReadLine(line);
        EXPECT_EQ(line, "+OK own");
        client->Disconnect();
        // The server for the other port received no bytes: the early connection was closed without
        // a line being sent on it.
        EXPECT_TRUE(other.Transcript().empty());
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_P(SocketTest, AnEarlyConnectionFailsAsConnectWouldHave) {
    const std::uint16_t port = ClosedPort();
    const struct {
        std::string Host; // as the client is given it; resolved early without the port
        std::string Early;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(port), "127.0.0.1"},   // refused
        {"no-such-host.invalid:110", "no-such-host.invalid"}, // does not resolve
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Host);
        // Connects once, with or without an early attempt, and returns the error text, or a fixed
        // word if the connect worked. A different kind of exception is not caught and fails the
        // test.
        const auto failure = [&](bool early) {
            auto client = Client(port);
            client->SetHost(c.Host);
            // Port gives back what SetHost parsed from the text as a signed number; the cast
            // restores the unsigned port for Start.
            if (early)
                client->SetEarlyConnection(
                    TmsEarlyConnection::Start(c.Early, static_cast<std::uint16_t>(client->Port())));
            try {
                client->Connect();
            } catch (const EWinsockError& e) {
                return e.Message();
            }
            return "connected"s;
        };
        // The plain connect sets the standard. An early attempt must hold its failure back until
        // Connect and then report it in the same words.
        const std::string plain = failure(false);
        EXPECT_NE(plain, "connected");
        EXPECT_EQ(failure(true), plain);
    }
}

// Doubles each TEST_P and puts the mode at the end of its name, as in
// Modes/SocketTest.LineLimit/Blocking.
INSTANTIATE_TEST_SUITE_P(Modes, SocketTest, testing::Values(Mode::Blocking, Mode::NonBlocking),
                         ModeName);

TEST(SocketNonBlocking, CancelFromAnotherThreadEndsTheWait) {
    testsupport::EnsureApp();
    for (bool readAhead : {false, true}) {
        ScriptedServer server({"<silent>"});
        TmsClientSocket client;
        client.SetReadAhead(readAhead);
        client.SetHost(server.HostPort());
        client.Connect();
        // Cancels after 100 ms, when the read is expected to be waiting. SetCancelRequested is the
        // one call made from outside the thread that uses the client.
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            client.SetCancelRequested(true);
        });
        const auto start = std::chrono::steady_clock::now();
        std::string line;
        try {
            client.ReadLine(line);
            ADD_FAILURE() << "not canceled";
        } catch (const EmsCanceledError& e) {
            EXPECT_EQ(e.Message(), "Operation has been canceled");
        }
        // Joined before the client goes out of scope, since the thread holds a reference to it.
        canceller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    }
}

TEST(SocketNonBlocking, WorksOnAThreadWithoutAnEventLoopYet) {
    // A plain thread has no event dispatcher until something makes one; Connect makes it.
    testsupport::EnsureApp();
    ScriptedServer server({"+OK hi", "+OK"});
    // Written by the worker and read only after the join, so they need no lock.
    std::string error, line;
    std::thread worker([&] {
        try {
            // Created inside the worker because a QObject belongs to the thread that makes it, and
            // its events are delivered there.
            TmsClientSocket client;
            client.SetHost(server.HostPort());
            client.Connect();
            client.ReadLine(line);
            client.SendLine("BYE");
            client.Disconnect();
        } catch (const Exception& e) {
            error = e.Message();
        }
    });
    worker.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(line, "+OK hi");
    EXPECT_EQ(server.Transcript(), std::vector<std::string>{"BYE\r\n"});
}

TEST(ClientSocket, SetHost) {
    // Ports are signed 16-bit numbers here. 70000 keeps its lower 16 bits, which is 4464, and
    // 40000 becomes -25536. Where the text after the colon is no number the default is used, even
    // if it is 0; with no colon and no default the earlier port stays.
    const struct {
        std::int16_t DefaultPort;
        const char* Text;
        const char* Host;
        std::int16_t Port;
    } cases[] = {
        {110, "pop.example:995", "pop.example", 995},
        {110, "pop.example:", "pop.example", 110},
        {110, "pop.example:abc", "pop.example", 110},
        {110, "pop.example", "pop.example", 110},
        {110, "pop.example:70000", "pop.example", static_cast<std::int16_t>(70000 & 0xFFFF)},
        {110, "pop.example:40000", "pop.example", static_cast<std::int16_t>(40000 - 65536)},
        {110, "a:1:2", "a", 110},                // "1:2" is no number
        {0, "pop.example", "pop.example", 4242}, // no default: the port stays
        {0, "pop.example:x", "pop.example", 0},
        // IPv6: in brackets with or without a port, or bare (then it has no port of its own).
        {110, "[::1]:995", "[::1]", 995},
        {110, "[2001:db8::1]", "[2001:db8::1]", 110},
        {110, "[::1]:", "[::1]", 110},
        {110, "::1", "::1", 110},
        {110, "2001:db8::7", "2001:db8::7", 110},
        {0, "fe80::1", "fe80::1", 4242},
        {110, "127.0.0.1:2110", "127.0.0.1", 2110},
    };
    for (const auto& c : cases) {
        TmsClientSocket s;
        // A marker that shows whether SetHost left the port alone. It and the default are set
        // first because SetHost takes both into account.
        s.SetPort(4242);
        s.SetDefaultPort(c.DefaultPort);
        s.SetHost(c.Text);
        EXPECT_EQ(s.Host().str(), c.Host) << c.Text;
        EXPECT_EQ(s.Port(), c.Port) << c.Text;
    }
}

// Host keeps the brackets of an IPv6 address, while ServerName gives the bare address or name,
// without brackets or port.
TEST(ClientSocket, ServerNameDropsTheBracketsOnly) {
    const std::pair<const char*, const char*> cases[] = {{"[::1]:995", "::1"},
                                                         {"::1", "::1"},
                                                         {"pop.example:110", "pop.example"},
                                                         {"192.0.2.1", "192.0.2.1"}};
    for (const auto& [text, name] : cases) {
        TmsClientSocket s;
        s.SetHost(text);
        EXPECT_EQ(s.ServerName(), name) << text;
    }
}

TEST(ClientSocket, DefaultsAndBaseReplyCode) {
    TmsClientSocket s;
    EXPECT_EQ(s.Version(), "2.1");
    EXPECT_EQ(s.TimeOut(), 60);
    EXPECT_FALSE(s.Blocking());
    EXPECT_EQ(s.PollDelay(), -1);
    EXPECT_EQ(s.Socket(), INVALID_SOCKET);
    EXPECT_EQ(s.Port(), 0);
    // The base class has no notion of a failed reply and gives 1 even for an error or an empty
    // text, which is why the ReadResponse tests expect 1.
    EXPECT_EQ(s.ReplyCode("-ERR"), 1);
    EXPECT_EQ(s.ReplyCode(""), 1);
}
