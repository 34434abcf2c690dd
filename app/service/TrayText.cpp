/*
 * Builds the tray's tip and picture from the plain fields of TTrayState. Status takes one of two
 * ways, the single mailbox's result or SumUp over several, and then adds the line for a stopped or
 * waiting service. Both ways word a mailbox through ResultText and NewText, so a result reads the
 * same in each.
 */
#include "service/TrayText.h"

namespace {

std::string Joined(const std::vector<std::string>& Lines) {
    std::string out;
    for (std::size_t i = 0; i < Lines.size(); ++i) {
        if (i > 0)
            out += '\r';
        out += Lines[i];
    }
    return out;
}

} // namespace

TTrayStatus TTrayState::Status() const {
    TTrayStatus status;
    if (Several) {
        status = SumUp(Boxes, NextCheckSeconds);
    } else {
        // Before the first round there is no mailbox yet: its result is none so far.
        const TBoxStatus box = Boxes.empty() ? TBoxStatus{} : Boxes.front();
        // ResultText also sets status.Picture through its reference. The default box has result 0
        // and gives "No messages" with the idle picture.
        std::vector<std::string> lines{ResultText(box.LastResult, box.Unread, status.Picture) +
                                       NewText(box)};
        if (box.LastResult == -1 && !box.Advice.empty())
            lines.push_back(box.Advice);
        if (NextCheckSeconds)
            lines.push_back(NextCheckText(*NextCheckSeconds));
        status.Tip = Joined(lines);
    }
    // Stopped goes before waiting, so at most one of these lines is added, below the next-check
    // line if there is one.
    if (Stopped)
        status.Tip += std::string("\r") + StoppedText;
    else if (WaitingForNetwork)
        status.Tip += std::string("\r") + WaitingText;
    return status;
}

TTrayStatus TTrayState::SumUp(const std::vector<TBoxStatus>& Boxes,
                              std::optional<std::int32_t> NextCheckSeconds) {
    TTrayStatus status;
    bool mail = false;
    bool checking = false;
    std::vector<std::string> lines;
    for (const TBoxStatus& box : Boxes) {
        // A box being checked adds neither its old result nor its advice. If A is checking with an
        // old result of 3 and B has 0, the picture is Checking; if B has 2, it is Mail.
        if (box.Checking) {
            checking = true;
            lines.push_back(box.Name + ": Checking...");
        } else {
            // A result from before the check under way is no longer news.
            mail = mail || box.LastResult > 0;
            // Filled only because ResultText needs a target: the shared picture is chosen below
            // from all boxes.
            TTrayPicture picture = TTrayPicture::Idle;
            lines.push_back(box.Name + ": " + ResultText(box.LastResult, box.Unread, picture) +
                            NewText(box));
            if (box.LastResult == -1 && !box.Advice.empty())
                lines.push_back("  " + box.Advice);
        }
    }
    if (NextCheckSeconds)
        lines.push_back(NextCheckText(*NextCheckSeconds));
    status.Tip = Joined(lines);
    status.Picture = mail       ? TTrayPicture::Mail
                     : checking ? TTrayPicture::Checking
                                : TTrayPicture::Idle;
    return status;
}

std::string TTrayState::ResultText(std::int32_t Result, bool Unread, TTrayPicture& Picture) {
    Picture = Result == -1 || Result == 0 ? TTrayPicture::Idle : TTrayPicture::Mail;
    if (Result == -1)
        return "Error... See log";
    if (Unread)
        return Result == 0 ? "No unread messages" : std::to_string(Result) + " unread";
    if (Result == 0)
        return "No messages";
    if (Result == 1)
        return "1 message";
    return std::to_string(Result) + " messages";
}

std::string TTrayState::NewText(const TBoxStatus& Box) {
    // A failed or empty result shows no new count, even when New is still above 0.
    if (Box.LastResult <= 0 || Box.New <= 0)
        return {};
    return " (" + std::to_string(Box.New) + " new)";
}

std::string TTrayState::NextCheckText(std::int32_t SecondsLeft) {
    // Whole minutes, less one: 119 s gives 1 and "less than a minute", 150 s gives 2 and "1
    // minute", 300 s gives 5 and "4 minutes".
    const std::int32_t n = SecondsLeft / 60;
    if (n == 1)
        return "Next check: less than a minute";
    if (n == 2)
        return "Next check: 1 minute";
    return "Next check: " + std::to_string(static_cast<std::int64_t>(n) - 1) + " minutes";
}
