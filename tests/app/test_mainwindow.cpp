/*
 * Drives the program's main window through its actions, handlers and check service, then compares
 * what the user would meet: menus, tray tip and picture, log view, log files and message boxes.
 * The window usually comes from the fixture's Create(), after any settings that start-up reads
 * have been set; a few tests construct TForm1 themselves. A check finishes through the event loop,
 * so WaitChecksDone() has to run before its outcome is read, and Settle() before an action's
 * updated state is relied on. Application-wide font and palette are shared by the tests, so
 * whoever changes them puts them back.
 */
#include "appfixture.h"
#include "core/msexcept.h"
#include "ui/TrayPicture.h"

#include "ui/msTi.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QFontMetrics>
#include <QMenu>
#include <QMenuBar>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolBar>

#include <ctime>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>

using apptest::FormTest;
using apptest::LogMessages;
using apptest::Settle;

namespace {

// Turns a menu or bar into its captions in order, with "-" for a separator, so one comparison
// covers order, grouping and missing or extra entries. Mnemonic ampersands stay in the text.
std::vector<std::string> Layout(const QList<QAction*>& Actions) {
    std::vector<std::string> out;
    for (QAction* a : Actions)
        out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    return out;
}

// Takes the calendar year and a month from 1 to 12, while std::tm counts years from 1900 and
// months from 0: March 2024 becomes 124 and 2.
std::chrono::system_clock::time_point LocalTime(int Year, int Month, int Day, int H, int M, int S) {
    std::tm t{};
    t.tm_year = Year - 1900;
    t.tm_mon = Month - 1;
    t.tm_mday = Day;
    t.tm_hour = H;
    t.tm_min = M;
    t.tm_sec = S;
    // A negative value lets mktime work out whether daylight saving applies on that date. With 0,
    // a summer time would come out an hour off where clocks change.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Gives the bytes unchanged: without QIODevice::Text no line ending is translated, so the "\r\n"
// of the log files can be compared. A file that cannot be opened gives "<missing>", which keeps it
// apart from an empty one.
std::string FileText(const std::string& Path) {
    QFile f(QString::fromStdString(Path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<missing>";
}

using MainWindow = FormTest;

TEST_F(MainWindow, LayoutOfTheWindow) {
    TForm1& f = Create();
    EXPECT_EQ(f.windowTitle(), "Kestrava Postwatch");
    EXPECT_EQ(f.size(), QSize(696, 480));
    EXPECT_FALSE(f.isVisible());

    // One action and its expected properties. An empty Key means that no shortcut is assigned.
    struct Row {
        QAction* Action;
        const char* Caption;
        const char* Hint;
        bool HasImage;
        bool Enabled;
        const char* Key;
    };
    // States as created, before the first update has run.
    TForm1 fresh;
    // The rows look at the second window, constructed without Create(). There Start is disabled
    // and Stop enabled, the reverse of what the update handler sets for a stopped service, so
    // reading these from an updated window would fail.
    const Row rows[] = {
        {fresh.StartAction, "&Start", "Start", true, false, ""},
        {fresh.StopAction, "S&top", "Stop", true, true, ""},
        {fresh.ExitAction, "E&xit", "Exit", true, true, "Ctrl+Q"},
        {fresh.OptionsAction, "&Options", "Options", true, true, "Ctrl+,"},
        {fresh.CheckNowAction, "Check &Now", "Check Now", true, true, "F5"},
        {fresh.AboutAction, "&About", "About", false, true, ""},
        {fresh.ShowAction, "&Show", "Show", true, true, ""},
        {fresh.OpenMailReaderAction, "Open &Mail Reader", "Open Mail Reader", false, true, ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.Action->text().toStdString(), r.Caption);
        EXPECT_EQ(r.Action->toolTip().toStdString(), r.Hint);
        EXPECT_EQ(!r.Action->icon().isNull(), r.HasImage) << r.Caption;
        EXPECT_EQ(r.Action->isEnabled(), r.Enabled) << r.Caption;
        EXPECT_EQ(r.Action->shortcut().toString().toStdString(), r.Key) << r.Caption;
    }

    EXPECT_EQ(Layout(f.ActionMainMenuBar1->actions()),
              (std::vector<std::string>{"&File", "&Tools", "&Help"}));
    EXPECT_EQ(Layout(f.FileMenu->actions()),
              (std::vector<std::string>{"&Start", "S&top", "-", "E&xit"}));
    EXPECT_EQ(Layout(f.ToolsMenu->actions()),
              (std::vector<std::string>{"&Options", "Check &Now", "Open &Mail Reader"}));
    EXPECT_EQ(Layout(f.HelpMenu->actions()), (std::vector<std::string>{"&About"}));
    EXPECT_EQ(Layout(f.ActionToolBar1->actions()),
              (std::vector<std::string>{"&Start", "S&top", "-", "&Options", "Check &Now"}));
    EXPECT_EQ(f.ActionToolBar1->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(Layout(f.PopupMenu1->actions()),
              (std::vector<std::string>{"&Show", "Open &Mail Reader", "-", "&Start", "S&top", "-",
                                        "&Options", "Check &Now", "-", "E&xit"}));
    EXPECT_EQ(f.PopupMenu1->defaultAction(), f.ShowAction);
    EXPECT_EQ(f.msTrayIcon1->PopUpMenu(), f.PopupMenu1);
    // #E2E1DB is 226, 225, 219 in decimal, the colour that the palette test below reads back from
    // the drawn bar.
    EXPECT_NE(f.ActionMainMenuBar1->styleSheet().indexOf("#E2E1DB"), -1);

    EXPECT_TRUE(f.LogEdit->isReadOnly());
    // Long lines wrap: none is cut off.
    EXPECT_EQ(f.LogEdit->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(f.LogEdit->font().pixelSize(), 12);
    // A narrow and a wide letter with equal advance mean a fixed-pitch font, whichever family the
    // system supplies.
    const QFontMetrics metrics(f.LogEdit->font());
    EXPECT_EQ(metrics.horizontalAdvance('i'), metrics.horizontalAdvance('W'));
    EXPECT_EQ(f.centralWidget(), f.LogEdit);
    EXPECT_EQ(f.statusBar(), f.StatusBar1);
    EXPECT_EQ(f.Service()->Timer()->interval(), 1000);
    EXPECT_FALSE(f.Service()->Timer()->isActive());

    // The three tray pictures are distinct and sharp at the panel's sizes.
    for (const QIcon* icon :
         {&f.Picture(TCheckService::TPicture::Idle), &f.Picture(TCheckService::TPicture::Mail),
          &f.Picture(TCheckService::TPicture::Checking)}) {
        // Each size has to be present in the icon itself; a missing one would be scaled from
        // another size and look blurred.
        for (int size : {16, 22, 24, 32})
            EXPECT_TRUE(icon->availableSizes().contains(QSize(size, size))) << size;
    }
    // Compared as pixels, because separately made icons have different cache keys even when they
    // look the same.
    EXPECT_NE(f.Picture(TCheckService::TPicture::Idle).pixmap(22).toImage(),
              f.Picture(TCheckService::TPicture::Mail).pixmap(22).toImage());
    EXPECT_NE(f.Picture(TCheckService::TPicture::Idle).pixmap(22).toImage(),
              f.Picture(TCheckService::TPicture::Checking).pixmap(22).toImage());
    // Not started: the tray says so, in its tip and with the stopped emblem.
    EXPECT_EQ(f.msTrayIcon1->Tip(), "Kestrava Postwatch\rNot checking: choose Start");
    // The look's three values are stopped, trouble and count, so this expects the stopped emblem
    // alone. A decorated icon is built anew by each call, which leaves the rendered image as the
    // thing to compare.
    EXPECT_EQ(f.msTrayIcon1->Icon().pixmap(22).toImage(),
              DecorateTrayIcon(f.Picture(TCheckService::TPicture::Idle), {true, false, 0})
                  .pixmap(22)
                  .toImage());
}

TEST_F(MainWindow, TheMenuBarFollowsADarkPalette) {
    // The bar's empty area, right of the last title, as drawn.
    const auto barColour = [](TForm1& f) {
        f.resize(696, 480);
        f.ActionMainMenuBar1->resize(600, f.ActionMainMenuBar1->sizeHint().height());
        const QImage shot = f.ActionMainMenuBar1->grab().toImage();
        // With the bar 600 wide and no display scaling this reads x = 596 at half height, well
        // past the three titles, so neither text nor highlight can be hit.
        return shot.pixelColor(shot.width() - 4, shot.height() / 2);
    };
    {
        TForm1& light = Create();
        EXPECT_EQ(barColour(light), QColor(226, 225, 219));
    }
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    QApplication::setPalette(dark);
    // Constructed only after the dark palette is set, so this window takes its colours from it
    // from the start.
    TForm1 f;
    const QColor shown = barColour(f);
    // Put back as soon as the bar has been grabbed: the palette belongs to the whole process, and
    // later tests would otherwise draw dark.
    QApplication::setPalette(before);
    // Lightness runs from 0 to 255. The dark window colour has 43 and the light bar about 222, so
    // 100 separates them without demanding an exact shade.
    EXPECT_LT(shown.lightness(), 100) << shown.name().toStdString();
    // A title under the mouse is highlighted with the palette's colour.
    EXPECT_NE(f.ActionMainMenuBar1->styleSheet().indexOf("palette(highlight)"), -1);
}

TEST_F(MainWindow, ALongLogLineWrapsWithinTheWindow) {
    TForm1& f = Create();
    // Laid out as it would show, without being drawn: no events are processed while it is
    // visible, as drawing starts Qt's own threads, which the thread sanitizer cannot follow.
    f.setAttribute(Qt::WA_DontShowOnScreen);
    f.resize(696, 480);
    f.show();
    // 137 characters with few places to break. Even at 6 pixels each they need 822, more than the
    // 696 of the window, while one run of 60 takes 360 and fits on a line by itself.
    const QString line = QString(60, QLatin1Char('x')) + QStringLiteral(" ") +
                         QString(60, QLatin1Char('y')) + QStringLiteral(" end of the line");
    f.LogEdit->appendPlainText(line);
    const QTextBlock block = f.LogEdit->document()->lastBlock();
    f.LogEdit->document()->documentLayout()->blockBoundingRect(block); // lays the block out
    ASSERT_NE(block.layout(), nullptr);
    EXPECT_GT(block.layout()->lineCount(), 1);
    // Every line of it within the view's width.
    for (int i = 0; i < block.layout()->lineCount(); ++i)
        EXPECT_LE(block.layout()->lineAt(i).naturalTextWidth(), f.LogEdit->viewport()->width())
            << i;
    // Hidden again before the test returns, so that no event loop run afterwards finds a visible
    // window to draw.
    f.hide();
}

TEST_F(MainWindow, TheLogFollowsTheDesktopFontSize) {
    const QFont saved = QApplication::font();
    // Starts from the saved font on each call, so sizes do not build on one another and only the
    // point size differs.
    const auto desktop = [&saved](double Points) {
        QFont font = saved;
        font.setPointSizeF(Points);
        QApplication::setFont(font);
    };
    // Runs on any way out of the test, a failed assertion in a helper included, so the next test
    // finds the original font.
    const auto restore = qScopeGuard([&saved] { QApplication::setFont(saved); });
    // Points against expected pixels. From 11 points up it is 1.5 pixels per point: 11 gives 16.5,
    // rounded to 17, and 14 gives 21. 8 and 9 points both give 12, although 9 would be 13.5 at
    // that ratio, so the small sizes need rows of their own.
    for (auto [points, pixels] :
         {std::pair{8.0, 12}, {9.0, 12}, {11.0, 17}, {14.0, 21}, {20.0, 30}}) {
        SCOPED_TRACE(points);
        desktop(points);
        TForm1 f;
        EXPECT_EQ(f.LogEdit->font().pixelSize(), pixels);
        const QFontMetrics metrics(f.LogEdit->font());
        EXPECT_EQ(metrics.horizontalAdvance('i'), metrics.horizontalAdvance('W'));
    }
    desktop(9);
    // The loop above covers the size taken when a window is made; this window stays alive while
    // the desktop font changes under it.
    TForm1 f;
    EXPECT_EQ(f.LogEdit->font().pixelSize(), 12);
    // The change reaches the window through the event loop.
    desktop(14);
    Settle();
    EXPECT_EQ(f.LogEdit->font().pixelSize(), 21);
    // Going down again shows that the size is worked out from the desktop font anew, not only ever
    // raised.
    desktop(9);
    Settle();
    EXPECT_EQ(f.LogEdit->font().pixelSize(), 12);
}

TEST_F(MainWindow, TheTrayPictureShowsStopTroubleAndTheCount) {
    TForm1& f = Create();
    Settle();
    // Decorated pictures are compared as pixels. Where no emblem or count is expected, the test
    // compares cache keys instead, which shows that the service's own icon is in the tray and not
    // a decorated copy.
    const auto shown = [&f] { return f.msTrayIcon1->Icon().pixmap(22).toImage(); };
    const auto look = [&f](TCheckService::TPicture Which, TTrayLook Look) {
        return DecorateTrayIcon(f.Picture(Which), Look).pixmap(22).toImage();
    };
    using P = TCheckService::TPicture;
    // Started: the service's own pictures again; a failed check (no server) has its emblem.
    f.StartAction->trigger();
    ASSERT_TRUE(WaitChecksDone());
    EXPECT_EQ(shown(), look(P::Idle, {false, true, 0}));
    // Stopped: both emblems, and the tip says what to do.
    Settle();
    // QAction::trigger() does nothing on a disabled action, so the update has to have enabled Stop
    // first; hence the Settle() before it, as before the next Start.
    f.StopAction->trigger();
    EXPECT_EQ(shown(), look(P::Idle, {true, true, 0}));
    EXPECT_EQ(f.msTrayIcon1->Tip(), "Error... See log\rNot checking: choose Start");

    // Mail kept on a POP3 server: the count of new messages only, and with the option the mail
    // picture only while some are new.
    Settle();
    f.StartAction->trigger();
    ASSERT_TRUE(WaitChecksDone());
    // Puts a result of three messages in place of the failed check, so no server is needed.
    // UpdateTrayStatus() is called after each change below to make the tray reflect it.
    f.Service()->SetLastResult(3);
    f.Service()->UpdateTrayStatus();
    EXPECT_EQ(f.msTrayIcon1->Icon().cacheKey(), f.Picture(P::Mail).cacheKey());
    Settings().SetCountOnIcon(true);
    f.Service()->UpdateTrayStatus();
    EXPECT_EQ(f.msTrayIcon1->Icon().cacheKey(), f.Picture(P::Mail).cacheKey()); // none new
    // Three messages are kept but none is new, so with this option the idle picture returns,
    // although the result is still 3.
    Settings().SetMailPictureOnlyForNew(true);
    f.Service()->UpdateTrayStatus();
    EXPECT_EQ(f.msTrayIcon1->Icon().cacheKey(), f.Picture(P::Idle).cacheKey());
    // An IMAP folder counts its unread messages.
    f.Service()->SetLastUnread(true);
    f.Service()->UpdateTrayStatus();
    // Once the result counts unread messages, all 3 appear on the icon, and the mail picture is
    // back even with the option for new mail still on.
    EXPECT_EQ(shown(), look(P::Mail, {false, false, 3}));
    Settings().SetCountOnIcon(false);
    f.Service()->UpdateTrayStatus();
    EXPECT_EQ(f.msTrayIcon1->Icon().cacheKey(), f.Picture(P::Mail).cacheKey());
    // The end of a check starts the countdown again; stopped here so that no tick of this window
    // follows.
    f.Service()->Timer()->stop();
}

TEST_F(MainWindow, StartUpWithoutAutoStartIsStoppedAndSilent) {
    Settings().SetTickCount(7);
    TForm1& f = Create();
    Settle();
    EXPECT_FALSE(f.Service()->Checking());
    EXPECT_FALSE(f.Service()->Timer()->isActive());
    // The countdown is already filled from the setting, 7 minutes or 420 seconds, though nothing
    // counts it down until Start.
    EXPECT_EQ(f.Service()->SecondsLeft(), 7 * 60);
    EXPECT_EQ(f.Service()->LastResult(), 0);
    EXPECT_TRUE(LogMessages(f).empty());
    EXPECT_TRUE(f.StartAction->isEnabled());
    EXPECT_FALSE(f.StopAction->isEnabled());
    EXPECT_FALSE(f.CheckNowAction->isEnabled());
    // The log folder exists, no file in it.
    struct stat st {};
    EXPECT_EQ(::stat(Home.LogFolder().c_str(), &st), 0);
    EXPECT_TRUE(QDir(QString::fromStdString(Home.LogFolder())).entryList(QDir::Files).isEmpty());
}

TEST_F(MainWindow, ActionUpdateTable) {
    TForm1& f = Create();
    // The first three fields set up the state before the update, the last three are what it must
    // leave.
    struct Case {
        bool Checking;
        bool TimerOn;
        bool CheckNowBefore;
        bool Start, Stop, CheckNow;
    };
    // The rule behind the rows: Start is enabled only with no check and no countdown, Stop only
    // with a countdown and no check. Check Now goes on with the countdown and off when stopped,
    // but during a check it keeps the value it had, which is why the first two rows differ only in
    // that.
    const Case cases[] = {
        {true, false, true, false, false, true},  {true, false, false, false, false, false},
        {false, true, false, false, true, true},  {false, false, true, true, false, false},
        {true, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        // A check with no server set: it stays running until its end is handled below.
        if (c.Checking)
            f.Service()->StartCheck();
        ASSERT_EQ(f.Service()->Checking(), c.Checking);
        // Set after StartCheck(), since starting or ending a check changes the timer too. This
        // also allows the last row's pair, a check with the timer on.
        c.TimerOn ? f.Service()->Timer()->start() : f.Service()->Timer()->stop();
        f.CheckNowAction->setEnabled(c.CheckNowBefore);
        f.OptionsAction->setEnabled(true);
        // Starts as true so that false afterwards proves the handler wrote it.
        bool handled = true;
        f.ActionManager1Update(f.StartAction, handled);
        EXPECT_FALSE(handled);
        EXPECT_EQ(f.StartAction->isEnabled(), c.Start);
        EXPECT_EQ(f.StopAction->isEnabled(), c.Stop);
        EXPECT_EQ(f.CheckNowAction->isEnabled(), c.CheckNow);
        for (QAction* a : {f.OptionsAction, f.AboutAction, f.ShowAction, f.ExitAction})
            EXPECT_TRUE(a->isEnabled());
        // The check has to end before the next row, whose assertion on Checking() would otherwise
        // see this one still running.
        if (c.Checking) {
            ASSERT_TRUE(WaitChecksDone());
        }
    }
    f.Service()->Timer()->stop();
}

TEST_F(MainWindow, ServiceStatesThroughTheActions) {
    TForm1& f = Create();
    Settle();
    // Stopped -> Start: logged, a check at once; Check Now stays disabled during that check.
    f.StartAction->trigger();
    // The check counts as running as soon as the action returns, and the countdown rests
    // meanwhile.
    EXPECT_TRUE(f.Service()->Checking());
    EXPECT_FALSE(f.Service()->Timer()->isActive());
    // Only the window's own update: the check may already have ended on its worker, and the
    // service must not hear of it before the states during the check are seen.
    QCoreApplication::sendPostedEvents(&f, QEvent::MetaCall);
    ASSERT_TRUE(f.Service()->Checking());
    EXPECT_FALSE(f.StartAction->isEnabled());
    EXPECT_FALSE(f.StopAction->isEnabled());
    EXPECT_FALSE(f.CheckNowAction->isEnabled());
    ASSERT_TRUE(WaitChecksDone());
    // The check ended (no server set): waiting, full countdown.
    EXPECT_TRUE(f.Service()->Timer()->isActive());
    EXPECT_EQ(f.Service()->SecondsLeft(), 600);
    // -1 stands for a failed check, as distinct from 0 for no messages.
    EXPECT_EQ(f.Service()->LastResult(), -1);
    EXPECT_FALSE(f.StartAction->isEnabled());
    EXPECT_TRUE(f.StopAction->isEnabled());
    EXPECT_TRUE(f.CheckNowAction->isEnabled());
    EXPECT_EQ(LogMessages(f), (std::vector<std::string>{
                                  "Service started", "Error checking mail: Server is not specified",
                                  "Checking terminated"}));
    // Waiting -> Stop: the countdown stays as it is; the tip says nothing is checked.
    f.Service()->SetSecondsLeft(333);
    // Setting the seconds does not redraw the tip: it still shows the text from the end of the
    // check, 600 / 60 - 1 = 9 minutes, and not one for 333 seconds.
    EXPECT_EQ(f.msTrayIcon1->Tip(), "Error... See log\rNext check: 9 minutes");
    f.StopAction->trigger();
    Settle();
    EXPECT_FALSE(f.Service()->Timer()->isActive());
    EXPECT_EQ(f.Service()->SecondsLeft(), 333);
    EXPECT_EQ(f.msTrayIcon1->Tip(), "Error... See log\rNot checking: choose Start");
    EXPECT_EQ(LogMessages(f).back(), "Service stopped");
    EXPECT_TRUE(f.StartAction->isEnabled());
    EXPECT_FALSE(f.StopAction->isEnabled());
    // A failure in a check started by the service goes to the log and the tip only; no box
    // interrupts the user.
    EXPECT_TRUE(Boxes.Texts.empty());
}

TEST_F(MainWindow, AutoStartLogsFirstAndKeepsCheckNowEnabled) {
    Settings().SetAutoStart(true);
    TForm1& f = Create();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(LogMessages(f).front(), "Service started");
    EXPECT_TRUE(f.Service()->Checking());
    Settle();
    // Start-up began the check before any update had disabled Check Now, and an update during a
    // check leaves it as it was. After a Start from the stopped state it is disabled instead, as
    // the test above shows.
    EXPECT_TRUE(f.CheckNowAction->isEnabled());
    EXPECT_FALSE(f.StartAction->isEnabled());
    ASSERT_TRUE(WaitChecksDone());
}

TEST_F(MainWindow, CheckNowRefusesIncompleteSettingsInTheErrorBox) {
    TForm1& f = Create();
    // A running countdown at a known value lets each row prove that a refused check neither stops
    // nor resets it.
    f.Service()->Timer()->start();
    f.Service()->SetSecondsLeft(123);
    struct Case {
        const char* Server;
        const char* User;
        const char* Password;
        const char* Box;
    };
    const Case cases[] = {
        {"", "u", "p", "Server is not specified."},
        {"pop.example", "", "p", "User name is not specified."},
        {"pop.example", "u", "", "Password is not specified."},
    };
    for (const Case& c : cases) {
        Settings().SetServer(c.Server);
        Settings().SetUserName(c.User);
        Settings().SetPassword(c.Password);
        Boxes.Texts.clear();
        // The handler is called directly, so the action's enabled state plays no part, and it runs
        // inside Guard, which turns the exception for the missing setting into the recorded box.
        f.Guard([&] { f.CheckNowActionExecute(f.CheckNowAction); });
        ASSERT_EQ(Boxes.Texts.size(), 1u);
        EXPECT_EQ(Boxes.Texts[0], c.Box);
        EXPECT_EQ(Boxes.Captions[0], ErrorBox::ApplicationTitle().toStdString());
        EXPECT_FALSE(f.Service()->Checking());
        EXPECT_TRUE(f.Service()->Timer()->isActive());
        EXPECT_EQ(f.Service()->SecondsLeft(), 123);
    }
    EXPECT_TRUE(LogMessages(f).empty());
    f.Service()->Timer()->stop();
}

// The cases fix the edge of the rule by the last character. Space, '!', '-' and '.' (codes 0x20,
// 0x21, 0x2D, 0x2E) get no stop added, while '/' (0x2F), the very next code, and a letter do. An
// empty text stays empty.
TEST(ErrorBoxText, FullStopRule) {
    EXPECT_EQ(ErrorBox::BoxText("Server is not specified"), "Server is not specified.");
    EXPECT_EQ(ErrorBox::BoxText("Done."), "Done.");
    EXPECT_EQ(ErrorBox::BoxText("Wow!"), "Wow!");
    EXPECT_EQ(ErrorBox::BoxText("trailing "), "trailing ");
    EXPECT_EQ(ErrorBox::BoxText("dash-"), "dash-");
    EXPECT_EQ(ErrorBox::BoxText("slash/"), "slash/.");
    EXPECT_EQ(ErrorBox::BoxText(""), "");
}

// The one guard of the window and the dialogs: the handler runs once, and whatever escapes it is
// shown and reported, never passed on.
TEST(ErrorBoxGuard, ShowsWhatEscapesAndSaysWhetherSomethingDid) {
    // One row for each way out of a handler: a plain return, the program's own exception, a
    // standard one, and a thrown value that is no exception class and so has no message to show.
    const struct {
        std::function<void()> Throw; // nullptr: the handler returns
        const char* Shown;           // nullptr: no box
    } cases[] = {
        {nullptr, nullptr},
        {[] { throw ms::Exception("Server is not specified"); }, "Server is not specified."},
        {[] { throw std::runtime_error("disk full"); }, "disk full."},
        {[] { throw 42; }, "Unknown error."},
    };
    for (const auto& c : cases) {
        apptest::BoxRecorder boxes;
        int runs = 0;
        const bool ok = ErrorBox::Guard([&] {
            ++runs;
            // Calling an empty std::function throws std::bad_function_call, which Guard would show
            // as a box and spoil the row that expects none.
            if (c.Throw)
                c.Throw();
        });
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(ok, c.Shown == nullptr);
        if (c.Shown == nullptr) {
            EXPECT_TRUE(boxes.Texts.empty());
        } else {
            ASSERT_EQ(boxes.Texts.size(), 1U);
            EXPECT_EQ(boxes.Texts[0], c.Shown);
        }
    }
}

// The tip and picture after a check, and as the countdown runs, all through TimerTimer ticks.
TEST_F(MainWindow, TipAndPictureTable) {
    TForm1& f = Create();
    struct Case {
        int TickCount;
        bool ShowNextCheck;
        int LastResult;
        const char* After; // tip right after the check
        const char* Later; // tip 60 ticks later, or nullptr when a check starts then
        const QIcon* Picture;
    };
    // The minutes shown are one less than the whole minutes left: 600 seconds give 9, 120 give 1,
    // and 60 give "less than a minute". At or below zero the same sum goes negative: 0 gives -1,
    // and -120 gives -3.
    const Case cases[] = {
        {10, true, 0, "No messages\rNext check: 9 minutes", "No messages\rNext check: 8 minutes",
         &f.Picture(TCheckService::TPicture::Idle)},
        {1, true, 0, "No messages\rNext check: less than a minute", nullptr,
         &f.Picture(TCheckService::TPicture::Idle)},
        {2, true, 1, "1 message\rNext check: 1 minute", "1 message\rNext check: less than a minute",
         &f.Picture(TCheckService::TPicture::Mail)},
        {10, false, 0, "No messages", "No messages", &f.Picture(TCheckService::TPicture::Idle)},
        {5, true, -1, "Error... See log\rNext check: 4 minutes",
         "Error... See log\rNext check: 3 minutes", &f.Picture(TCheckService::TPicture::Idle)},
        {10, true, 3, "3 messages\rNext check: 9 minutes", "3 messages\rNext check: 8 minutes",
         &f.Picture(TCheckService::TPicture::Mail)},
        {0, true, 0, "No messages\rNext check: -1 minutes", nullptr,
         &f.Picture(TCheckService::TPicture::Idle)},
        {-2, true, 0, "No messages\rNext check: -3 minutes", nullptr,
         &f.Picture(TCheckService::TPicture::Idle)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.After);
        Settings().SetTickCount(c.TickCount);
        Settings().SetShowNextCheck(c.ShowNextCheck);
        f.Service()->SetLastResult(c.LastResult);
        // One tick before the refresh a check's end would give.
        f.Service()->SetSecondsLeft(c.TickCount * 60 + 1);
        f.Service()->Timer()->start();
        // Called directly, so no real second passes. The tick takes 601 to 600 for a TickCount of
        // 10, and the tip is refreshed at a whole minute. With 0 or -2 it reaches 0 or -120, where
        // a check starts.
        f.Service()->TimerTimer();
        if (c.TickCount <= 0) {
            // The refresh at 0 is replaced by the check that starts in the same tick; the
            // refresh a check's end makes shows the negative count.
            EXPECT_TRUE(f.Service()->Checking());
            ASSERT_TRUE(WaitChecksDone());
            f.Service()->Timer()->stop();
            // The check just made failed for want of a server and left -1, so the row's own result
            // and countdown are put back before the tip is compared.
            f.Service()->SetLastResult(c.LastResult);
            f.Service()->SetSecondsLeft(c.TickCount * 60);
            f.Service()->UpdateTrayStatus();
            EXPECT_EQ(f.msTrayIcon1->Tip(), c.After);
            f.Service()->Timer()->start();
            f.Service()->TimerTimer(); // the next tick starts another check
            EXPECT_TRUE(f.Service()->Checking());
            ASSERT_TRUE(WaitChecksDone());
            f.Service()->Timer()->stop();
            continue;
        }
        EXPECT_EQ(f.msTrayIcon1->Tip(), c.After);
        // The trouble emblem makes a new icon, so this row needs the pixel comparison; the others
        // must show the service's icon itself.
        if (c.LastResult == -1) {
            // A failed check: the idle picture with the trouble emblem.
            EXPECT_EQ(f.msTrayIcon1->Icon().pixmap(22).toImage(),
                      DecorateTrayIcon(*c.Picture, {false, true, 0}).pixmap(22).toImage());
        } else {
            EXPECT_EQ(f.msTrayIcon1->Icon().cacheKey(), c.Picture->cacheKey());
        }
        // From 600 these ticks reach 541 without meeting a whole minute, so the tip must not
        // change.
        for (int i = 0; i < 59; ++i)
            f.Service()->TimerTimer();
        EXPECT_EQ(f.msTrayIcon1->Tip(), c.After); // a text stays for 60 seconds
        // The sixtieth tick reaches 540, which reads as 8 minutes. A row that began with 60
        // seconds reaches 0 here and starts a check instead.
        f.Service()->TimerTimer();
        if (c.Later != nullptr) {
            EXPECT_EQ(f.msTrayIcon1->Tip(), c.Later);
            EXPECT_FALSE(f.Service()->Checking());
        } else {
            EXPECT_TRUE(f.Service()->Checking());
            EXPECT_EQ(f.msTrayIcon1->Tip(), "Checking...");
            EXPECT_EQ(f.msTrayIcon1->Icon().cacheKey(),
                      f.Picture(TCheckService::TPicture::Checking).cacheKey());
            EXPECT_FALSE(f.Service()->Timer()->isActive());
            ASSERT_TRUE(WaitChecksDone());
        }
        f.Service()->Timer()->stop();
    }
}

TEST_F(MainWindow, LogLineFormatAndTheChangeOfFileAtMidnight) {
    Settings().SetLogToFile(true);
    TForm1& f = Create();
    auto now = LocalTime(2024, 3, 9, 23, 59, 59);
    // Captures the variable by reference, so assigning to now moves the log's clock without
    // installing a new function.
    f.Log()->Now = [&] { return now; };
    f.Log()->LogMessage("Before midnight");
    now = LocalTime(2024, 3, 10, 0, 0, 1);
    f.Log()->LogMessage("After midnight");
    // The expected stamp comes from the log's own formatter, so the test does not depend on how
    // date and time are written. What it fixes is the rest of the line, "\r\n" in the file and
    // plain line breaks in the view, and the file chosen by local date.
    const std::string before = TActivityLog::FormatDateTime(LocalTime(2024, 3, 9, 23, 59, 59));
    const std::string after = TActivityLog::FormatDateTime(now);
    EXPECT_NE(before.find("59"), std::string::npos);
    EXPECT_EQ(FileText(Home.LogFolder() + "20240309.txt"), before + " - Before midnight\r\n");
    EXPECT_EQ(FileText(Home.LogFolder() + "20240310.txt"), after + " - After midnight\r\n");
    EXPECT_EQ(f.LogEdit->toPlainText().toStdString(),
              before + " - Before midnight\n" + after + " - After midnight");
    EXPECT_EQ(f.Log()->GetLogFileName(), Home.LogFolder() + "20240310.txt");

    // Appended, also by the next run of the program.
    Form.reset();
    // The first window is destroyed before this one is made, which stands for ending and
    // restarting the program. The new log has a clock of its own, so Now has to be set again.
    TForm1& g = Create();
    g.Log()->Now = [&] { return now; };
    g.Log()->LogMessage("Next run");
    EXPECT_EQ(FileText(Home.LogFolder() + "20240310.txt"),
              after + " - After midnight\r\n" + after + " - Next run\r\n");
    struct stat st {};
    ASSERT_EQ(::stat((Home.LogFolder() + "20240310.txt").c_str(), &st), 0);
    // The mask covers the group and other bits, so only the owner may read or write the log.
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(MainWindow, ALineStampedBeforeMidnightGoesToThatDaysFile) {
    Settings().SetLogToFile(true);
    TForm1& f = Create();
    // The clock passes midnight between two readings of one line.
    const auto late = LocalTime(2024, 3, 9, 23, 59, 59);
    const auto early = LocalTime(2024, 3, 10, 0, 0, 0);
    int reads = 0;
    // Only the first reading is before midnight. The line lands in the file of the 9th with a
    // matching stamp only if one reading serves both; a second one for the file name would pick
    // the 10th.
    f.Log()->Now = [&] { return reads++ == 0 ? late : early; };
    f.Log()->LogMessage("Last line of the day");
    EXPECT_EQ(FileText(Home.LogFolder() + "20240309.txt"),
              TActivityLog::FormatDateTime(late) + " - Last line of the day\r\n");
    EXPECT_EQ(FileText(Home.LogFolder() + "20240310.txt"), "<missing>");
}

TEST_F(MainWindow, LogToFileOffWritesNoFileAndTakesEffectWithTheNextLine) {
    TForm1& f = Create();
    f.Log()->LogMessage("view only");
    EXPECT_TRUE(QDir(QString::fromStdString(Home.LogFolder())).entryList(QDir::Files).isEmpty());
    Settings().SetLogToFile(true);
    // Lines logged while the option was off are not written later: the file holds this one but not
    // "view only".
    f.Log()->LogMessage("to the file");
    EXPECT_NE(FileText(f.Log()->GetLogFileName()).find("to the file"), std::string::npos);
    EXPECT_EQ(FileText(f.Log()->GetLogFileName()).find("view only"), std::string::npos);
}

TEST_F(MainWindow, AFailingLogFileStopsStartAndStopBeforeTheyChangeAnything) {
    Settings().SetLogToFile(true);
    TForm1& f = Create();
    Settle();
    // With its folder gone the log file cannot be opened, so the logging call in the Start handler
    // throws.
    QDir(QString::fromStdString(Home.LogFolder())).removeRecursively();
    f.StartAction->trigger();
    Settle();
    ASSERT_EQ(Boxes.Texts.size(), 1u);
    EXPECT_EQ(Boxes.Texts[0], "No such file or directory.");
    EXPECT_FALSE(f.Service()->Timer()->isActive());
    EXPECT_FALSE(f.Service()->Checking());
    // The line reaches the view before the file is tried, so it stays there although the start was
    // abandoned. Logging comes ahead of the change of state, which keeps timer and check
    // untouched.
    EXPECT_EQ(LogMessages(f), (std::vector<std::string>{"Service started"}));

    // Stop with the file failing leaves the service running.
    f.Service()->Timer()->start();
    // Only the timer was started, with no update of the actions, so the handler is called through
    // Guard instead of by a trigger on an action that may be disabled.
    f.Guard([&] { f.StopActionExecute(f.StopAction); });
    EXPECT_EQ(Boxes.Texts.size(), 2u);
    EXPECT_TRUE(f.Service()->Timer()->isActive());
    f.Service()->Timer()->stop();
}

TEST_F(MainWindow, AFailedStartUpLeavesNothingRunningAgainstAMissingStore) {
    // A file where the log folder should be: FormCreate fails before the store exists.
    QDir().mkpath(QString::fromStdString(Home.Root + "/data/Kestrava/Postwatch"));
    QFile blocker(QString::fromStdString(Home.Root + "/data/Kestrava/Postwatch/logs"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Built by hand instead of with Create(), so that the exception from FormCreate arrives at the
    // expectation below and the half-started window stays available.
    Form = std::make_unique<TForm1>();
    EXPECT_THROW(Form->FormCreate(Form.get()), ms::EInOutError);
    EXPECT_EQ(Form->Registry(), nullptr);
    // No service was made, so there is no countdown; the actions do nothing.
    EXPECT_EQ(Form->Service(), nullptr);
    EXPECT_EQ(Form->CheckerContext(), nullptr);
    // Enabled by force, because a trigger on a disabled action would return early and prove
    // nothing about the handler without a service.
    Form->StartAction->setEnabled(true);
    Form->StartAction->trigger();
    Form->Guard([&] { Form->CheckNowActionExecute(nullptr); });
    Settle();
    EXPECT_TRUE(LogMessages(*Form).empty());
    EXPECT_TRUE(Boxes.Texts.empty());
}

TEST_F(MainWindow, ShowAndTheHandOverMessageShowTheWindow) {
    TForm1& f = Create();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(f.WMShowInstance(), 0);
    EXPECT_TRUE(f.isVisible());
    f.hide();
    f.PopupMenu1->defaultAction()->trigger();
    EXPECT_TRUE(f.isVisible());
    // A minimised window still counts as visible to Qt, so Show has to restore it as well as show
    // it.
    f.showMinimized();
    f.ShowAction->trigger();
    EXPECT_FALSE(f.isMinimized());
}

TEST_F(MainWindow, ClosingReportsOnceAndLeavesLaterEventLoopsWorking) {
    TForm1& f = Create();
    int closes = 0;
    f.OnClosed = [&closes] { ++closes; };
    f.ExitActionExecute(f.ExitAction);
    // A second close, after the one made by Exit, must not call OnClosed again.
    f.FormClose(&f);
    EXPECT_TRUE(f.Closed());
    EXPECT_EQ(closes, 1);
    // A loop started later in this process (a modal dialog's) runs until it is ended.
    QEventLoop loop;
    bool ended = false;
    QTimer::singleShot(20, &loop, [&] {
        ended = true;
        // The code 7 can only come from this call. Had closing left the thread set to quit, exec()
        // would return something else before the timer fired, and ended would stay false.
        loop.exit(7);
    });
    EXPECT_EQ(loop.exec(), 7);
    EXPECT_TRUE(ended);
}

} // namespace
