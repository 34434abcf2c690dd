/*
 * Tests the tray icon against its owner window: which clicks run the menu's default item, how a
 * tip is cut, and how closing and minimising are turned into hiding. Whether a tray exists is
 * decided by the TrayThere flag instead of the desktop. Tests call Loaded or SetNoClose(true)
 * before they close or minimise the window. CheckTray looks for the tray again and is called by
 * hand, so no test has to wait.
 */
#include "ui/msTi.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>

using ms::TmsTrayIcon;

// The event classes let this one name mark an event as coming from the window system (QtTest
// uses the same door).
class QSpontaneKeyEvent {
public:
    static void setSpontaneous(QEvent* Event) { Event->setSpontaneous(); }
};

namespace {

// A close that comes from the window system (the close box), not from the program.
struct CloseBox : QCloseEvent {
    CloseBox() { QSpontaneKeyEvent::setSpontaneous(this); }
};

class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        Owner = std::make_unique<QWidget>();
        Tray = new TmsTrayIcon(Owner.get());
        // Reads the flag on each call, so a test can make the tray come and go by changing
        // TrayThere.
        Tray->TrayProbe = [this] { return TrayThere; };
        Menu = new QMenu(Owner.get());
        Show = Menu->addAction("&Show");
        Menu->addSeparator();
        Other = Menu->addAction("E&xit");
        QObject::connect(Show, &QAction::triggered, [this] { ++ShowRuns; });
        QObject::connect(Other, &QAction::triggered, [this] { ++OtherRuns; });
    }
    // True when the window accepted the close.
    bool CloseFromWindowSystem() {
        CloseBox e;
        // sendEvent would clear the mark; notify delivers the event as it is.
        QCoreApplication::instance()->notify(Owner.get(), &e);
        // Lets work queued by the close finish before the caller looks at the window.
        QCoreApplication::processEvents();
        return e.isAccepted();
    }

    std::unique_ptr<QWidget> Owner;
    TmsTrayIcon* Tray = nullptr;
    QMenu* Menu = nullptr;
    QAction* Show = nullptr;
    QAction* Other = nullptr;
    bool TrayThere = true;
    int ShowRuns = 0;
    int OtherRuns = 0;
};

TEST_F(TrayIconTest, DefaultsAndTip) {
    EXPECT_TRUE(Tray->HideMainForm());
    EXPECT_TRUE(Tray->NoClose());
    EXPECT_TRUE(Tray->Icon().isNull());
    EXPECT_EQ(Tray->Tip(), "");

    Tray->SetTip("No messages\rNext check: 9 minutes");
    EXPECT_EQ(Tray->Tip(), "No messages\rNext check: 9 minutes");
    // The tray gets a real line break.
    EXPECT_EQ(Tray->SystemTrayIcon()->toolTip(), QString("No messages\nNext check: 9 minutes"));

    const std::string exact(63, 'x');
    Tray->SetTip(exact);
    EXPECT_EQ(Tray->Tip(), exact);
    // 65 characters go in and the limit is 63, so the last two are lost.
    Tray->SetTip(exact + "yz");
    EXPECT_EQ(Tray->Tip(), exact);
}

// A character that would cross the limit is left out whole. In a, euro, b the sign fills bytes 2
// to 4: limits 2 and 3 both give only a, and 4 is the first that keeps it. The result may thus be
// shorter than the limit.
TEST(TrayTipCut, NeverInsideAUtf8Character) {
    struct Case {
        std::string Text;
        std::size_t Limit;
        std::string Cut;
    };
    const std::string e = "\xC3\xA9";            // 2 bytes
    const std::string euro = "\xE2\x82\xAC";     // 3 bytes
    const std::string clef = "\xF0\x9D\x84\x9E"; // 4 bytes
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"ab" + e, 3, "ab"},
        {"ab" + e, 4, "ab" + e},
        {"a" + euro + "b", 2, "a"},
        {"a" + euro + "b", 3, "a"},
        {"a" + euro + "b", 4, "a" + euro},
        {"a" + clef, 4, "a"},
        {"a" + clef, 5, "a" + clef},
        {"ab\x80\x80", 3, "ab\x80"}, // stray continuation bytes start no character
    };
    for (const Case& c : cases)
        EXPECT_EQ(ms::TmsTrayIcon::CutText(c.Text, c.Limit), c.Cut) << c.Text << " " << c.Limit;
}

TEST_F(TrayIconTest, TheTipLimitCanBeLiftedAndACutKeepsCharactersWhole) {
    // 62 single bytes and a two-byte character make 64, one over the limit of 63, so the character
    // goes and 62 bytes remain.
    std::string tip(62, 'x');
    tip += "\xC3\xA9z";
    Tray->SetTip(tip);
    EXPECT_EQ(Tray->Tip(), std::string(62, 'x'));
    EXPECT_EQ(Tray->SystemTrayIcon()->toolTip(), QString(62, 'x'));
    // A limit of 0 means no limit; the tip below is longer than 63 bytes.
    Tray->SetTipLimit(0);
    const std::string lines = "Work: 3 messages\rHome: No messages\rClub: Error... See log\r"
                              "Next check: 9 minutes";
    Tray->SetTip(lines);
    EXPECT_EQ(Tray->Tip(), lines);
    EXPECT_EQ(Tray->SystemTrayIcon()->toolTip(),
              QString::fromStdString(lines).replace(QLatin1Char('\r'), QLatin1Char('\n')));
}

TEST_F(TrayIconTest, IconIsCopiedAndEmptyIconAllowed) {
    QPixmap pm(16, 16);
    pm.fill(Qt::red);
    QIcon icon(pm);
    Tray->SetIcon(icon);
    EXPECT_EQ(Tray->Icon().cacheKey(), icon.cacheKey());
    EXPECT_FALSE(Tray->SystemTrayIcon()->icon().isNull());
    Tray->SetIcon(QIcon());
    EXPECT_TRUE(Tray->SystemTrayIcon()->icon().isNull());
}

TEST_F(TrayIconTest, DoubleClickRunsTheDefaultItemOnly) {
    Tray->LeftDoubleClick(); // no menu
    Tray->SetPopUpMenu(Menu);
    Tray->LeftDoubleClick(); // no default item
    EXPECT_EQ(ShowRuns + OtherRuns, 0);
    Menu->setDefaultAction(Show);
    Tray->LeftDoubleClick();
    EXPECT_EQ(ShowRuns, 1);
    EXPECT_EQ(OtherRuns, 0);
    // The tray's own activation signal takes the same way.
    emit Tray->SystemTrayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(ShowRuns, 2);
    // Trigger is a single click and must not run the item, so the count stays at 2.
    emit Tray->SystemTrayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(ShowRuns, 2);
}

TEST_F(TrayIconTest, RemovedMenuIsForgotten) {
    Tray->SetPopUpMenu(Menu);
    EXPECT_EQ(Tray->PopUpMenu(), Menu);
    EXPECT_EQ(Tray->SystemTrayIcon()->contextMenu(), Menu);
    // Deleting the menu also takes it off Owner's list of children, so it is not deleted twice.
    delete Menu;
    Menu = nullptr;
    EXPECT_EQ(Tray->PopUpMenu(), nullptr);
    // Nothing is checked after these calls: the test passes if they leave the deleted menu alone.
    Tray->RightButtonDown();
    Tray->LeftDoubleClick();
}

TEST_F(TrayIconTest, CloseBoxAndMinimiseHideTheOwnerWhileATrayExists) {
    Tray->Loaded();
    Owner->show();
    CloseFromWindowSystem();
    EXPECT_FALSE(Owner->isVisible());

    Owner->show();
    Owner->setWindowState(Qt::WindowMinimized);
    QCoreApplication::processEvents();
    EXPECT_FALSE(Owner->isVisible());
    // The minimised state is cleared as well, so the next show brings up a normal window.
    EXPECT_FALSE(Owner->windowState() & Qt::WindowMinimized);

    // A close by the program itself is not affected.
    Owner->show();
    EXPECT_TRUE(Owner->close());
    EXPECT_FALSE(Owner->isVisible());
}

TEST_F(TrayIconTest, WithoutATrayTheCloseBoxMinimisesInsteadOfHiding) {
    TrayThere = false;
    Tray->Loaded();
    Owner->show();
    // Refused but not hidden: without a tray icon there would be nothing to bring a hidden window
    // back, so it stays reachable, minimised.
    EXPECT_FALSE(CloseFromWindowSystem());
    EXPECT_TRUE(Owner->isVisible());
    EXPECT_TRUE(Owner->windowState() & Qt::WindowMinimized);
}

TEST_F(TrayIconTest, SetNoCloseTwiceHooksOnceAndFalseUnhooks) {
    Tray->SetNoClose(true);
    Tray->SetNoClose(true);
    Owner->show();
    EXPECT_FALSE(CloseFromWindowSystem());
    EXPECT_FALSE(Owner->isVisible());
    // One false undoes both calls above; a second hook left in place would still refuse the close.
    Tray->SetNoClose(false);
    EXPECT_FALSE(Tray->NoClose());
    Owner->show();
    // The close goes through to the window.
    EXPECT_TRUE(CloseFromWindowSystem());
    Owner->show();
    Tray->SetNoClose(false);
    Owner->setWindowState(Qt::WindowMinimized);
    QCoreApplication::processEvents();
    EXPECT_TRUE(Owner->windowState() & Qt::WindowMinimized);
}

TEST_F(TrayIconTest, AHiddenOwnerIsShownWhenNoTrayAppearsInTime) {
    TrayThere = false;
    // No grace at all, so the first CheckTray already counts as too late.
    Tray->SetNoTrayGrace(0);
    Tray->Loaded();
    // The owner was never shown, and Loaded by itself does not show it.
    EXPECT_FALSE(Owner->isVisible());
    Tray->CheckTray();
    EXPECT_TRUE(Owner->isVisible());
}

TEST_F(TrayIconTest, ATrayThatAppearsKeepsTheOwnerHiddenAndGetsTheIcon) {
    TrayThere = false;
    // Far longer than the test runs, so the first check falls within the grace and the owner stays
    // hidden.
    Tray->SetNoTrayGrace(60000);
    Tray->Loaded();
    Tray->CheckTray();
    EXPECT_FALSE(Owner->isVisible());
    TrayThere = true;
    Tray->CheckTray();
    EXPECT_FALSE(Owner->isVisible());
    EXPECT_TRUE(Tray->SystemTrayIcon()->isVisible());
    // The tray goes away again: after the grace the owner comes back.
    TrayThere = false;
    Tray->SetNoTrayGrace(0);
    Tray->CheckTray();
    EXPECT_TRUE(Owner->isVisible());
}

} // namespace
