// The tray's texts as a table: the tip and picture for one mailbox and for several, stopped,
// waiting for the network, failed with advice, with new messages.

#include "service/TrayText.h"

#include <gtest/gtest.h>

using P = TTrayPicture;
using B = TBoxStatus;

TEST(TrayText, TipAndPictureOfEachState) {
    const std::string advice = "Check the user name and password.";
    const struct {
        TTrayState State;
        const char* Tip;
        P Picture;
    } cases[] = {
        // One mailbox: its result alone, no name; before any round there is no box yet.
        {{{}, false, 600}, "No messages\rNext check: 9 minutes", P::Idle},
        {{{{"Email", false, 3}}, false, 600}, "3 messages\rNext check: 9 minutes", P::Mail},
        {{{{"", false, 1}}, false, 60}, "1 message\rNext check: less than a minute", P::Mail},
        {{{{"", false, 0}}, false, std::nullopt}, "No messages", P::Idle},
        {{{{"", false, 0}}, false, -120}, "No messages\rNext check: -3 minutes", P::Idle},
        // Under way: the start of a check says so by itself, the tip keeps the last result.
        {{{{"", true, 2}}, false, 600}, "2 messages\rNext check: 9 minutes", P::Mail},
        {{{{"", false, 2, 0, true}}, false, 600}, "2 unread\rNext check: 9 minutes", P::Mail},
        {{{{"", false, 0, 0, true}}, false, std::nullopt}, "No unread messages", P::Idle},
        // New messages not looked at yet, only after a count.
        {{{{"", false, 2, 1, true}}, false, 600},
         "2 unread (1 new)\rNext check: 9 minutes",
         P::Mail},
        {{{{"", false, 4, 2}}, false, std::nullopt}, "4 messages (2 new)", P::Mail},
        {{{{"", false, 0, 2}}, false, std::nullopt}, "No messages", P::Idle},
        {{{{"", false, -1, 2}}, false, std::nullopt}, "Error... See log", P::Idle},
        // Failed, with advice on a line of its own; advice without a failure is not shown.
        {{{{"", false, -1, 0, false, advice}}, false, 600},
         "Error... See log\rCheck the user name and password.\rNext check: 9 minutes",
         P::Idle},
        {{{{"", false, -1}}, false, 300}, "Error... See log\rNext check: 4 minutes", P::Idle},
        {{{{"", false, 3, 0, false, advice}}, false, std::nullopt}, "3 messages", P::Mail},
        // Stopped, or waiting for the network: that line instead of the countdown's.
        {{{{"", false, 3}}, false, std::nullopt, true},
         "3 messages\rNot checking: choose Start",
         P::Mail},
        {{{{"", false, -1, 0, false, advice}}, false, std::nullopt, true},
         "Error... See log\rCheck the user name and password.\rNot checking: choose Start",
         P::Idle},
        {{{{"", false, 0}}, false, std::nullopt, false, true},
         "No messages\rNetwork unavailable, waiting",
         P::Idle},
        // Several: a line per mailbox under its name, advice indented below it.
        {{{{"Work", false, 3}, {"Home", false, 0}}, true, 600},
         "Work: 3 messages\rHome: No messages\rNext check: 9 minutes",
         P::Mail},
        {{{{"Work", true, 5}, {"Home", false, -1, 0, false, advice}}, true, std::nullopt},
         "Work: Checking...\rHome: Error... See log\r  Check the user name and password.",
         P::Checking},
        {{{{"Work", false, 2, 1, true}, {"Home", false, 5, 3}}, true, 120},
         "Work: 2 unread (1 new)\rHome: 5 messages (3 new)\rNext check: 1 minute",
         P::Mail},
        {{{{"Work", false, 0}, {"Home", false, 0}}, true, std::nullopt, true},
         "Work: No messages\rHome: No messages\rNot checking: choose Start",
         P::Idle},
        {{{{"Work", false, 1}, {"Home", true, 0}}, true, std::nullopt, false, true},
         "Work: 1 message\rHome: Checking...\rNetwork unavailable, waiting",
         P::Mail},
        {{{}, true, 600}, "Next check: 9 minutes", P::Idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Tip);
        const TTrayStatus status = c.State.Status();
        EXPECT_EQ(status.Tip, c.Tip);
        EXPECT_EQ(status.Picture, c.Picture);
    }
}
