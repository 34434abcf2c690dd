#include "appfixture.h"

#include "sys/mssharedmem.h"

#include <QProcess>

#include <csignal>

using apptest::PrivateHome;

namespace {

// Real processes on private folders, offscreen: the helper is the program's own start-up that
// reports when its window shows; the second start is the postwatch binary itself.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::EnsureApplication();
        Env = QProcessEnvironment::systemEnvironment();
        Env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const char* name :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"})
            Env.insert(name, qEnvironmentVariable(name));
    }
    void TearDown() override {
        for (auto& p : Processes) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    QProcess& Start(const char* Program) {
        Processes.push_back(std::make_unique<QProcess>());
        QProcess& p = *Processes.back();
        p.setProcessEnvironment(Env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QString::fromLatin1(Program), {});
        EXPECT_TRUE(p.waitForStarted(5000));
        return p;
    }
    // Reads the helper's output until Word shows, at most 10 s.
    static bool WaitFor(QProcess& P, const QByteArray& Word, QByteArray& Seen) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Seen.contains(Word)) {
            if (std::chrono::steady_clock::now() > end || P.state() == QProcess::NotRunning)
                return false;
            P.waitForReadyRead(200);
            Seen += P.readAllStandardOutput();
        }
        return true;
    }
    // A second start: must hand over and end with 0 quickly, showing nothing itself.
    void SecondStartHandsOver(QProcess& First, QByteArray& Seen) {
        QProcess& second = Start(POSTWATCH_BINARY);
        ASSERT_TRUE(second.waitForFinished(10000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_TRUE(WaitFor(First, "SHOWN", Seen)) << Seen.toStdString();
    }

    PrivateHome Home;
    QProcessEnvironment Env;
    std::vector<std::unique_ptr<QProcess>> Processes;
};

TEST_F(SingleInstanceTest, SecondStartShowsTheFirstAndExitsZero) {
    QProcess& first = Start(POSTWATCH_INSTANCE_HELPER);
    QByteArray seen;
    ASSERT_TRUE(WaitFor(first, "READY", seen)) << seen.toStdString();
    EXPECT_FALSE(seen.contains("SHOWN")); // hidden at start
    SecondStartHandsOver(first, seen);
    EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(SingleInstanceTest, AfterTheFirstWasKilledANewStartRunsNormally) {
    QProcess& first = Start(POSTWATCH_INSTANCE_HELPER);
    QByteArray seen;
    ASSERT_TRUE(WaitFor(first, "READY", seen));
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished(5000));
    // Its block is still there and names it.
    EXPECT_NE(SingleInstance::FindInstanceWindow(SingleInstance::InstanceBlockName()), 0u);

    QProcess& next = Start(POSTWATCH_INSTANCE_HELPER);
    QByteArray nextSeen;
    ASSERT_TRUE(WaitFor(next, "READY", nextSeen)) << nextSeen.toStdString();
    SecondStartHandsOver(next, nextSeen);
}

} // namespace
