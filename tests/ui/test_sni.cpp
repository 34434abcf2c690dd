/*
 * Tests the tray icon's status notifier side: how icons, tips and menus are turned into the data a
 * desktop shell reads, and how clicks come back. Static conversions are tried with tables; the
 * menu tests take ids from Layout and hand them to MenuEvent, which queues the action, so the
 * event loop must run before a counter is read. Later fixtures go through TmsTrayIcon and through
 * an icon theme built in a temporary folder.
 */
#include "ui/msSni.h"
#include "ui/msTi.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

using ms::SniMenuNode;
using ms::TmsStatusNotifierItem;
using ms::TmsTrayIcon;

namespace {

// An underscore marks the mnemonic in the label, so a literal one is doubled, as in snake__case. A
// doubled ampersand stands for one plain ampersand, and a single one at the very end marks no
// character and is dropped.
TEST(StatusNotifierItem, MenuLabelsTurnMnemonicsIntoUnderscores) {
    const struct {
        const char* Text;
        const char* Label;
    } cases[] = {
        {"&Show", "_Show"},
        {"Check &Now", "Check _Now"},
        {"S&top", "S_top"},
        {"Fish && Chips", "Fish & Chips"},
        {"snake_case", "snake__case"},
        {"End&", "End"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TmsStatusNotifierItem::MenuLabel(QString::fromUtf8(c.Text)),
                  QString::fromUtf8(c.Label))
            << c.Text;
}

// Only the first line break splits: a\nb\nc gives the title a and keeps b\nc as text. A tip that
// starts with a break has an empty title, and one without a break has an empty text.
TEST(StatusNotifierItem, TheFirstLineOfTheTipIsTheTitle) {
    const struct {
        const char* Tip;
        const char* Title;
        const char* Text;
    } cases[] = {
        {"3 messages\nNext check: 9 minutes", "3 messages", "Next check: 9 minutes"},
        {"No messages", "No messages", ""},
        {"", "", ""},
        {"a\nb\nc", "a", "b\nc"},
        {"\nonly text", "", "only text"},
    };
    for (const auto& c : cases) {
        const auto [title, text] = TmsStatusNotifierItem::SplitTip(QString::fromUtf8(c.Tip));
        EXPECT_EQ(title, QString::fromUtf8(c.Title)) << c.Tip;
        EXPECT_EQ(text, QString::fromUtf8(c.Text)) << c.Tip;
    }
}

// Each pixel becomes four bytes, alpha first and then red, green and blue, whatever the byte order
// of the machine. The first one, red 12, green 34, blue 56 and opaque, gives ff 12 34 56; three
// pixels give 12 bytes.
TEST(StatusNotifierItem, PixelsGoOutAsArgbInNetworkOrder) {
    QImage image(3, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(0x12, 0x34, 0x56, 0xff));
    image.setPixel(1, 0, qRgba(0xfe, 0x01, 0x80, 0xff));
    image.setPixel(2, 0, qRgba(0, 0, 0, 0));
    const auto pixmaps = TmsStatusNotifierItem::PixmapsOf(QIcon(QPixmap::fromImage(image)));
    ASSERT_EQ(pixmaps.size(), 1);
    EXPECT_EQ(pixmaps[0].Width, 3);
    EXPECT_EQ(pixmaps[0].Height, 1);
    EXPECT_EQ(pixmaps[0].Data, QByteArray::fromHex("ff123456fffe018000000000"));
    EXPECT_TRUE(TmsStatusNotifierItem::PixmapsOf(QIcon()).isEmpty());
}

// Menu rows by index: 0 Show, 1 separator, 2 Start (disabled), 3 the More submenu holding Inner.
// The tests address the layout's children by these positions, so a new row in SetUp can shift
// them.
class SniMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        Menu = std::make_unique<QMenu>();
        Show = Menu->addAction("&Show");
        Menu->addSeparator();
        Start = Menu->addAction("&Start");
        Start->setEnabled(false);
        Sub = Menu->addMenu("&More");
        Inner = Sub->addAction("&Inner");
        Item.SetMenu(Menu.get());
        QObject::connect(Show, &QAction::triggered, [this] { ++ShowRuns; });
        QObject::connect(Start, &QAction::triggered, [this] { ++StartRuns; });
    }
    static QString Label(const SniMenuNode& Node) {
        return Node.Properties.value("label").toString();
    }

    // Declared before Item, so it is destroyed after it: the item does not outlive the menu it was
    // given, except where a test resets Menu on purpose.
    std::unique_ptr<QMenu> Menu;
    QAction* Show = nullptr;
    QAction* Start = nullptr;
    QMenu* Sub = nullptr;
    QAction* Inner = nullptr;
    TmsStatusNotifierItem Item{nullptr, QDBusConnection(QString())};
    int ShowRuns = 0;
    int StartRuns = 0;
};

TEST_F(SniMenuTest, TheLayoutFollowsTheMenu) {
    // Id 0 is the root, depth -1 sets no limit and the empty list asks for all properties.
    const SniMenuNode root = Item.Layout(0, -1, {});
    EXPECT_EQ(root.Id, 0);
    EXPECT_EQ(root.Properties.value("children-display").toString(), "submenu");
    ASSERT_EQ(root.Children.size(), 4u);
    EXPECT_EQ(Label(root.Children[0]), "_Show");
    EXPECT_TRUE(root.Children[0].Properties.value("enabled").toBool());
    EXPECT_EQ(root.Children[1].Properties.value("type").toString(), "separator");
    EXPECT_FALSE(root.Children[1].Properties.contains("label"));
    EXPECT_EQ(Label(root.Children[2]), "_Start");
    EXPECT_FALSE(root.Children[2].Properties.value("enabled").toBool());
    EXPECT_EQ(root.Children[3].Properties.value("children-display").toString(), "submenu");
    ASSERT_EQ(root.Children[3].Children.size(), 1u);
    EXPECT_EQ(Label(root.Children[3].Children[0]), "_Inner");

    // Ids stay with their actions and differ from each other.
    const SniMenuNode again = Item.Layout(0, -1, {});
    for (size_t i = 0; i < root.Children.size(); ++i)
        EXPECT_EQ(again.Children[i].Id, root.Children[i].Id);
    EXPECT_NE(root.Children[0].Id, root.Children[2].Id);
    EXPECT_NE(root.Children[0].Id, 0);

    // Depth and the property names limit what comes back.
    EXPECT_TRUE(Item.Layout(0, 0, {}).Children.empty());
    const SniMenuNode shallow = Item.Layout(0, 1, {"label"});
    ASSERT_EQ(shallow.Children.size(), 4u);
    EXPECT_TRUE(shallow.Children[3].Children.empty());
    EXPECT_EQ(shallow.Children[0].Properties.keys(), QStringList{"label"});
    // Asking by the submenu's id makes it the root of the answer, so Inner is a direct child and
    // keeps the id it had in the full layout.
    const SniMenuNode sub = Item.Layout(root.Children[3].Id, -1, {});
    ASSERT_EQ(sub.Children.size(), 1u);
    EXPECT_EQ(sub.Children[0].Id, root.Children[3].Children[0].Id);
}

TEST_F(SniMenuTest, ClickedRunsAnEnabledItemLaterAndOnlyThat) {
    const SniMenuNode root = Item.Layout(0, -1, {});
    const int show = root.Children[0].Id;
    const int start = root.Children[2].Id;
    EXPECT_TRUE(Item.MenuEvent(show, "clicked"));
    // Queued: a handler that opens a modal dialog must not hold up the reply.
    EXPECT_EQ(ShowRuns, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(ShowRuns, 1);

    // True says that the id is known, not that something ran: a disabled item and an event other
    // than clicked are answered the same way and leave the counters alone.
    EXPECT_TRUE(Item.MenuEvent(start, "clicked"));
    EXPECT_TRUE(Item.MenuEvent(show, "hovered"));
    QCoreApplication::processEvents();
    EXPECT_EQ(StartRuns, 0);
    EXPECT_EQ(ShowRuns, 1);

    EXPECT_FALSE(Item.MenuEvent(9999, "clicked"));
    // An action that went away is an unknown item, and its id is not handed out again.
    delete Start;
    Start = nullptr;
    EXPECT_FALSE(Item.MenuEvent(start, "clicked"));
    for (const SniMenuNode& n : Item.Layout(0, -1, {}).Children)
        EXPECT_NE(n.Id, start);
}

TEST_F(SniMenuTest, AMenuThatGoesAwayIsForgotten) {
    const int show = Item.Layout(0, -1, {}).Children[0].Id;
    // Destroys the actions too, so Show dangles from here on and only the counter may be used.
    Menu.reset();
    EXPECT_TRUE(Item.Layout(0, -1, {}).Children.empty());
    EXPECT_FALSE(Item.MenuEvent(show, "clicked"));
    QCoreApplication::processEvents();
    EXPECT_EQ(ShowRuns, 0);
}

TEST_F(SniMenuTest, AChangedItemGivesANewRevision) {
    // SetUp's own menu changes may still have an update waiting; it has to be counted before the
    // starting value is read.
    QCoreApplication::processEvents();
    const unsigned before = Item.Revision();
    Start->setEnabled(true);
    Show->setText("&Open");
    QCoreApplication::processEvents();
    // One update for the burst.
    EXPECT_EQ(Item.Revision(), before + 1);
    EXPECT_TRUE(Item.Layout(0, -1, {}).Children[2].Properties.value("enabled").toBool());
}

// Tray and Menu are children of Owner, which deletes them; the plain pointers here own nothing.
// Unlike a click on a menu row, Activate and SecondaryActivate take effect at once, so the
// counters are read without running the event loop.
class SniTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        Owner = std::make_unique<QWidget>();
        Tray = new TmsTrayIcon(Owner.get());
        Menu = new QMenu(Owner.get());
        Show = Menu->addAction("&Show");
        Exit = Menu->addAction("E&xit");
        QObject::connect(Show, &QAction::triggered, [this] { ++ShowRuns; });
        QObject::connect(Exit, &QAction::triggered, [this] { ++ExitRuns; });
        QObject::connect(Tray, &TmsTrayIcon::MiddleClick, [this] { ++MiddleClicks; });
    }
    std::unique_ptr<QWidget> Owner;
    TmsTrayIcon* Tray = nullptr;
    QMenu* Menu = nullptr;
    QAction* Show = nullptr;
    QAction* Exit = nullptr;
    int ShowRuns = 0;
    int ExitRuns = 0;
    int MiddleClicks = 0;
};

TEST_F(SniTrayTest, ALeftClickRunsTheDefaultItemAndAMiddleClickSignals) {
    Tray->SetPopUpMenu(Menu);
    Tray->Activate(); // no default item yet
    EXPECT_EQ(ShowRuns + ExitRuns, 0);
    Menu->setDefaultAction(Show);
    Tray->Activate();
    EXPECT_EQ(ShowRuns, 1);
    // A disabled default item stays the default but does not run, so the count remains 1.
    Show->setEnabled(false);
    Tray->Activate();
    EXPECT_EQ(ShowRuns, 1);
    EXPECT_EQ(MiddleClicks, 0);
    Tray->SecondaryActivate();
    EXPECT_EQ(MiddleClicks, 1);
    EXPECT_EQ(ExitRuns, 0);
}

// A tip may break its lines with a lone carriage return or with a return and a line feed; both
// count as one break, so no stray character reaches the title or the text.
TEST_F(SniTrayTest, TheItemGetsTheTipAsTitleAndTextAndTheMenu) {
    const struct {
        const char* Tip;
        const char* Title;
        const char* Text;
    } cases[] = {
        {"3 messages\rNext check: 9 minutes", "3 messages", "Next check: 9 minutes"},
        {"1 message\r\nNext check: 1 minute", "1 message", "Next check: 1 minute"},
        {"Checking...", "Checking...", ""},
    };
    for (const auto& c : cases) {
        Tray->SetTip(c.Tip);
        const ms::SniToolTip tip = Tray->StatusNotifierItem()->ToolTip();
        EXPECT_EQ(tip.Title, QString::fromUtf8(c.Title)) << c.Tip;
        EXPECT_EQ(tip.Text, QString::fromUtf8(c.Text)) << c.Tip;
    }
    Tray->SetPopUpMenu(Menu);
    const SniMenuNode root = Tray->StatusNotifierItem()->Layout(0, -1, {});
    ASSERT_EQ(root.Children.size(), 2u);
    EXPECT_EQ(root.Children[1].Properties.value("label").toString(), "E_xit");
}

// A theme of one picture, the current theme while the test runs.
class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the first ASSERT: a failure there leaves SetUp early, but TearDown still
        // runs and must put back the real values.
        SavedPaths = QIcon::themeSearchPaths();
        SavedName = QIcon::themeName();
        const QString dir = Root.path() + "/icons/pwtest";
        ASSERT_TRUE(QDir().mkpath(dir + "/22x22/status"));
        QFile index(dir + "/index.theme");
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=pwtest\nDirectories=22x22/status\n\n"
                    "[22x22/status]\nSize=22\nContext=Status\nType=Fixed\n");
        index.close();
        QImage blue(22, 22, QImage::Format_ARGB32);
        blue.fill(Qt::blue);
        ASSERT_TRUE(blue.save(dir + "/22x22/status/pwtest-mail.png"));
        QIcon::setThemeSearchPaths({Root.path() + "/icons"});
        QIcon::setThemeName("pwtest");
    }
    void TearDown() override {
        QIcon::setThemeSearchPaths(SavedPaths);
        QIcon::setThemeName(SavedName);
    }
    QTemporaryDir Root;
    QStringList SavedPaths;
    QString SavedName;
};

// The icon is red and the theme's picture of the same name is blue, so the colour of a pixel tells
// which of the two was drawn.
TEST_F(ThemeTest, ANamedIconKeepsItsOwnPixelsAndTheNameOnlyWhenTheThemeHasIt) {
    QPixmap red(22, 22);
    red.fill(Qt::red);
    const QIcon pixels(red);

    const QIcon named = TmsTrayIcon::NamedIcon(pixels, "pwtest-mail");
    EXPECT_EQ(named.name(), "pwtest-mail");
    EXPECT_EQ(named.pixmap(22).toImage().pixel(5, 5), QColor(Qt::red).rgb());

    const QIcon unknown = TmsTrayIcon::NamedIcon(pixels, "pwtest-nothing");
    EXPECT_TRUE(unknown.name().isEmpty());
    // An equal cache key means the icon came back as it was, with no name attached.
    EXPECT_EQ(unknown.cacheKey(), pixels.cacheKey());

    TmsStatusNotifierItem item(nullptr, QDBusConnection(QString()));
    item.SetIcon(named);
    EXPECT_EQ(item.IconName(), "pwtest-mail");
    EXPECT_EQ(item.ToolTip().IconName, "pwtest-mail");
    const auto out = item.IconPixmap();
    ASSERT_EQ(out.size(), 1);
    // Opaque red in network order: ff ff 00 00 for every pixel.
    EXPECT_EQ(out[0].Data.left(4), QByteArray::fromHex("ffff0000"));
}

} // namespace
