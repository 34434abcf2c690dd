#include "appfixture.h"
#include "childprocess.h"

#include "sys/mssharedmem.h"

#include <csignal>

using apptest::PrivateHome;
using apptest::TChildProcess;

namespace {

// Real processes on private folders, offscreen: the helper is the program's own start-up that
// reports when its window shows; the second start is the postwatch binary itself.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { apptest::EnsureApplication(); }

    TChildProcess& Start(const char* Program) {
        // The private folders of Home are in this process's environment already.
        Processes.push_back(
            std::make_unique<TChildProcess>(Program, std::vector<std::string>{},
                                            std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"}));
        TChildProcess& p = *Processes.back();
        EXPECT_TRUE(p.Started()) << Program;
        return p;
    }
    // Reads the helper's output until Word shows, at most 10 s.
    static bool WaitFor(TChildProcess& P, const std::string& Word) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (P.Output().find(Word) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !P.Running())
                return false;
            P.Read(200);
        }
        return true;
    }
    // A second start: must hand over and end with 0 quickly, showing nothing itself.
    void SecondStartHandsOver(TChildProcess& First) {
        TChildProcess& second = Start(POSTWATCH_BINARY);
        const std::optional<int> code = second.WaitForExit(10000);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0); // -1 when a signal ended it
        EXPECT_TRUE(WaitFor(First, "SHOWN")) << First.Output();
    }

    PrivateHome Home;
    // Declared after Home: a helper still running is killed before its folders go.
    std::vector<std::unique_ptr<TChildProcess>> Processes;
};

TEST_F(SingleInstanceTest, SecondStartShowsTheFirstAndExitsZero) {
    TChildProcess& first = Start(POSTWATCH_INSTANCE_HELPER);
    ASSERT_TRUE(WaitFor(first, "READY")) << first.Output();
    EXPECT_EQ(first.Output().find("SHOWN"), std::string::npos); // hidden at start
    SecondStartHandsOver(first);
    EXPECT_TRUE(first.Running());
}

TEST_F(SingleInstanceTest, AfterTheFirstWasKilledANewStartRunsNormally) {
    TChildProcess& first = Start(POSTWATCH_INSTANCE_HELPER);
    ASSERT_TRUE(WaitFor(first, "READY"));
    ::kill(first.Pid(), SIGKILL);
    ASSERT_EQ(first.WaitForExit(5000), std::optional<int>(-1));
    // Its block is still there and names it.
    EXPECT_NE(SingleInstance::FindInstanceWindow(SingleInstance::InstanceBlockName()), 0u);

    TChildProcess& next = Start(POSTWATCH_INSTANCE_HELPER);
    ASSERT_TRUE(WaitFor(next, "READY")) << next.Output();
    SecondStartHandsOver(next);
}

TEST_F(SingleInstanceTest, ALookUpNeverHidesABlockAboutToBePublished) {
    // A first start has opened its block but not yet written its value when a second looks.
    const std::string name = SingleInstance::InstanceBlockName();
    ms::TSharedMemory first(name, 4);
    EXPECT_EQ(SingleInstance::FindInstanceWindow(name), 0u);
    first.WriteValue(4242);
    // Every later start must still find what the first published.
    EXPECT_EQ(SingleInstance::FindInstanceWindow(name), 4242u);
    first.WriteValue(0);
    first.Unlink();
}

} // namespace
