/*
 * Exercises a tick counter with a limit and the timer it holds. The counter tests call Tick by
 * hand, so expiry depends on the number of calls and not on real time. The timer tests pump Qt's
 * event loop until enough ticks arrive or five seconds pass. EnsureApp comes first in those tests
 * because ticks need an event dispatcher; the last one uses a bare thread to get the failure
 * instead.
 */
#include "net/mstimer.h"

#include "core/msexcept.h"
#include "support/qtapp.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace ms;

TEST(TimeCounter, CountsDownAndStaysExpiredUntilReset) {
    testsupport::EnsureApp();
    TmsTimeCounter c;
    EXPECT_EQ(c.Limit(), 60);
    EXPECT_FALSE(c.Timer().Enabled());
    c.SetLimit(2);
    c.Start();
    EXPECT_TRUE(c.Timer().Enabled());
    EXPECT_EQ(c.Remaining(), 2);
    c.Tick();
    EXPECT_FALSE(c.TimedOut());
    c.Tick();
    EXPECT_TRUE(c.TimedOut());
    c.Start(); // leaves an expired counter expired
    EXPECT_TRUE(c.TimedOut());
    // Remaining shows the full limit again while the counter is still expired, so TimedOut alone
    // tells whether time ran out.
    EXPECT_EQ(c.Remaining(), 2);
    c.Stop();
    EXPECT_FALSE(c.Timer().Enabled());
    c.Reset(); // clears and enables again
    EXPECT_FALSE(c.TimedOut());
    EXPECT_TRUE(c.Timer().Enabled());
    c.Stop();
}

// A limit of 0 does not mean "no limit": one Tick is enough to expire.
TEST(TimeCounter, ZeroLimitExpiresOnFirstTick) {
    testsupport::EnsureApp();
    TmsTimeCounter c;
    c.SetLimit(0);
    c.Start();
    c.Tick();
    EXPECT_TRUE(c.TimedOut());
    c.Stop();
}

TEST(Timer, TicksThroughTheEventLoop) {
    testsupport::EnsureApp();
    TmsTimer t;
    int ticks = 0;
    t.SetInterval(20);
    t.SetOnTimer([&](TmsTimer* sender) {
        EXPECT_EQ(sender, &t);
        ++ticks;
    });
    QElapsedTimer clock;
    clock.start();
    while (ticks < 3 && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_GE(ticks, 3);
    t.SetEnabled(false);
    const int before = ticks;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 60);
    EXPECT_EQ(ticks, before);
}

TEST(Timer, HandlerExceptionDoesNotEscapeTheLoop) {
    testsupport::EnsureApp();
    TmsTimer t;
    int ticks = 0;
    t.SetInterval(10);
    t.SetOnTimer([&](TmsTimer*) {
        ++ticks;
        throw Exception("boom");
    });
    QElapsedTimer clock;
    clock.start();
    while (ticks < 2 && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // A second tick proves that the exception neither left processEvents nor stopped the timer.
    EXPECT_GE(ticks, 2);
}

TEST(Timer, NoEventLoopMeansNoTimers) {
    // A plain thread has no event dispatcher, so no tick could ever arrive.
    std::string message;
    bool enabled = true;
    // The join orders the writes to message and enabled before the checks below.
    std::thread([&] {
        TmsTimer t;
        try {
            t.SetOnTimer([](TmsTimer*) {});
        } catch (const EOutOfResources& e) {
            message = e.Message();
        }
        enabled = t.Enabled();
    }).join();
    EXPECT_EQ(message, "Not enough timers");
    EXPECT_TRUE(enabled); // SetOnTimer does not touch Enabled
}
