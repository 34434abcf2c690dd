#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The tray's picture.
enum class TTrayPicture { Idle, Mail, Checking };

// One mailbox as the tray sums it up.
struct TBoxStatus {
    std::string Name;
    bool Checking = false;
    std::int32_t LastResult = 0;
    // New messages not looked at yet.
    std::int32_t New = 0;
    // LastResult counts unread messages (an IMAP folder).
    bool Unread = false;
    // After a failed check (LastResult -1): one sentence on what to do, when there is one.
    std::string Advice = {};
};

// The tip and the picture the tray shows.
struct TTrayStatus {
    std::string Tip;
    TTrayPicture Picture = TTrayPicture::Idle;
};

// What the tray says about the service: a plain value, no clock and no settings, so every text
// the tip can show is one table away. The lines are joined by CR.
//
// With one mailbox (Several false) the tip is that mailbox's result alone, with no name, and its
// advice on a line of its own; whether it is under way is not shown (the start of a check says
// "Checking..." by itself). With several, each mailbox has a line "Name: " and its text, its
// advice indented below it. Then the next-check line when NextCheckSeconds is given, or the line
// for a stopped service or one waiting for the network.
struct TTrayState {
    std::vector<TBoxStatus> Boxes;
    bool Several = false;
    std::optional<std::int32_t> NextCheckSeconds;
    bool Stopped = false;
    bool WaitingForNetwork = false;

    TTrayStatus Status() const;

    // The line the tip ends with while the service is stopped.
    static constexpr const char* StoppedText = "Not checking: choose Start";
    static constexpr const char* WaitingText = "Network unavailable, waiting";

    // Several mailboxes' lines, then the next-check line when NextCheckSeconds is given. Mail
    // waiting anywhere shows the mail picture; otherwise a check under way shows the checking
    // picture.
    static TTrayStatus SumUp(const std::vector<TBoxStatus>& Boxes,
                             std::optional<std::int32_t> NextCheckSeconds);
    // The first line of the tip and the picture for a result.
    static std::string ResultText(std::int32_t Result, bool Unread, TTrayPicture& Picture);
    // " (%d new)" after the count of a mailbox with mail that has new messages not looked at.
    static std::string NewText(const TBoxStatus& Box);
    static std::string NextCheckText(std::int32_t SecondsLeft);
};
