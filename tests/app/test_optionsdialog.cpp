/*
 * Exercises the options dialog from the widgets down to the files behind it: layout at several
 * font sizes, keyboard use, what is shown from the settings, what OK or Cancel leaves stored, and
 * the autostart entry. Some tests build a TOptionsDlg directly and inspect it. Others go through
 * the fixture's Run, which opens the dialog modally, hands it to a callback from a timer and keeps
 * the exception that ended the action. The same settings file is looked at through the
 * TServerRegistry object and through a separate QSettings, so a default can be told from a stored
 * value. A callback given to Run has to end the dialog itself, and results it wants to keep must
 * be copied out before the dialog is gone.
 */
#include "desktop/AutoLoad.h"
#include "ui/ConnectionTest.h"
#include "ui/OptionsDialog.h"

#include "appfixture.h"
#include "childprocess.h"

#include "core/msexcept.h"
#include "core/msstrutils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStyle>
#include <QTest>
#include <QToolButton>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace apptest;

namespace {

// Reads in binary so that before and after comparisons are byte for byte. A file that cannot be
// opened gives an empty string, just as an empty file does, so a test that cares about the
// difference has to check existence as well.
std::string ReadFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent directory first, because std::ofstream creates a file but no directories. Old
// content is replaced, and the temporary stream is closed at the end of its statement, so the next
// reader finds everything written.
void WriteFile(const std::string& Path, const std::string& Content) {
    QDir().mkpath(QFileInfo(QString::fromStdString(Path)).path());
    std::ofstream(Path, std::ios::binary) << Content;
}

// Googletest builds a new fixture for each test, so settings and recorded boxes start afresh. Home
// and Boxes are constructed before SetUp runs, and Settings only inside it.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApplication();
        // Created here and not in the member's declaration, so that the application exists first.
        // Home is already constructed by now as well.
        Settings = std::make_unique<TServerRegistry>();
    }

    // Runs before the fixture's members are destroyed, so anything still pending is handled while
    // Home and Settings exist.
    void TearDown() override { Settle(); }

    struct TRun {
        // Set only when the callback was really entered. Checks inside a callback prove nothing if
        // the dialog never appeared, which is why the tests look at this after Run.
        bool Shown = false;
        // The exception that escaped the action, or null when it returned normally.
        std::exception_ptr Error;
    };

    // Runs the Options action; Action gets the dialog once it shows (and has the focus) and must
    // end it. A dialog still open after five seconds is closed, so no test can hang.
    TRun Run(const std::function<void(TOptionsDlg&)>& Action) {
        TRun run;
        QElapsedTimer clock;
        clock.start();
        QTimer poll;
        poll.setInterval(10);
        // RunOptionsDialog does not return while its modal dialog is open, so the test's work has
        // to happen inside the dialog's own event loop. This timer is what gets it there.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<TOptionsDlg*>(QApplication::activeModalWidget());
            // Keyboard tests need a focus widget, so the callback waits for one. After one second
            // it goes ahead without, so a desktop that gives no focus does not block the tests
            // that do not need it.
            if (dialog && !run.Shown &&
                (QApplication::focusWidget() != nullptr || clock.elapsed() > 1000)) {
                // Set before the call, because the callback may process events itself, and a
                // further tick must not start it a second time.
                run.Shown = true;
                Action(*dialog);
            } else if (clock.elapsed() > 5000 && QApplication::activeModalWidget()) {
                // Closes whatever modal widget is on top, not just a TOptionsDlg. The timer keeps
                // ticking, so with several stacked up each goes in its turn. The five seconds
                // count from the start of Run, not from when the dialog appeared.
                QApplication::activeModalWidget()->close();
            }
        });
        poll.start();
        try {
            RunOptionsDialog(nullptr, *Settings);
        } catch (...) {
            // The exception_ptr keeps the exception alive after this handler ends, so the test can
            // examine it once Run has returned.
            run.Error = std::current_exception();
            // As the main window's guard does.
            ErrorBox::ShowException(run.Error);
        }
        return run;
    }

    // Every key of the settings file with its value.
    std::map<std::string, std::string> StoredValues() const {
        // Opens the file by its path and does not ask Settings, whose getters give a value whether
        // or not the key is there. Here an unstored key is simply missing from the map, which lets
        // tests tell "left at its default" from "written with the default".
        QSettings file(QString::fromStdString(Home.ConfigFile()), QSettings::IniFormat);
        std::map<std::string, std::string> out;
        // Keys come as "Group/Key", for example "Email/Server", and values are compared as text,
        // so a stored number 10 is "10" and a cleared box is "0".
        for (const QString& key : file.allKeys())
            out[key.toStdString()] = file.value(key).toString().toStdString();
        return out;
    }

    // What the dialog shows, for comparing openings.
    struct TShown {
        // Tests fill this struct with plain brace lists, so the field order is part of its use:
        // swapping two of these bools would still compile and silently change what is compared.
        bool AutoLoad, AutoStart, LogToFile, NextCheck;
        QString Frequency, Server, UserName, Password;
        // Kept beside the Frequency text because the two can differ: text that is not a valid
        // interval leaves the position where it was.
        int Position;
        bool operator==(const TShown&) const = default;
    };
    static TShown Shown(const TOptionsDlg& d) {
        return {d.AutoLoadCheckBox->isChecked(),  d.AutoStartCheckBox->isChecked(),
                d.LogToFileCheckBox->isChecked(), d.NextCheckCheckBox->isChecked(),
                d.FrequencyEdit->text(),          d.ServerEdit->text(),
                d.UserNameEdit->text(),           d.PasswordEdit->text(),
                d.FrequencyUpDown->Position()};
    }

    // Declared first and therefore destroyed last, after Settings and Boxes.
    PrivateHome Home;
    BoxRecorder Boxes;
    std::unique_ptr<TServerRegistry> Settings;
};

TEST_F(OptionsTest, LayoutCaptionsAndKeys) {
    TOptionsDlg d;
    EXPECT_EQ(d.windowTitle(), "Options");
    // One row taller for the connection security choice below the password, and wider for the
    // new-mail settings and the protocol choice to the right of everything else.
    EXPECT_EQ(d.size(), QSize(618, 350));
    // Equal minimum and maximum sizes are what make the dialog impossible to resize.
    EXPECT_EQ(d.minimumSize(), d.maximumSize());
    EXPECT_FALSE(d.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

    // Caption is compared only for buttons, which include check boxes, and for edit boxes. For the
    // up-down control and the frame it is left empty and not looked at.
    struct {
        QWidget* Control;
        QRect Geometry;
        QString Caption;
    } controls[] = {
        {d.AutoLoadCheckBox, {24, 24, 201, 17}, "Start at &login"},
        {d.AutoStartCheckBox, {24, 51, 209, 17}, "&Start Automatically"},
        {d.FrequencyEdit, {208, 74, 41, 21}, "1"},
        {d.FrequencyUpDown, {249, 74, 16, 21}, ""},
        {d.LogToFileCheckBox, {24, 105, 97, 17}, "Log to &File"},
        {d.NextCheckCheckBox, {23, 132, 266, 17}, "&Display Next Check Data in a Tray Icon Hint"},
        {d.ServerEdit, {128, 180, 169, 21}, ""},
        {d.UserNameEdit, {128, 210, 169, 21}, ""},
        {d.PasswordEdit, {128, 240, 169, 21}, ""},
        {d.OKBtn, {151, 314, 75, 25}, "OK"},
        {d.CancelBtn, {231, 314, 75, 25}, "Cancel"},
        {d.Bevel1, {8, 8, 297, 295}, ""},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.Control->objectName().toStdString());
        EXPECT_EQ(c.Control->geometry(), c.Geometry);
        if (auto* button = qobject_cast<QAbstractButton*>(c.Control)) {
            EXPECT_EQ(button->text(), c.Caption);
        }
        if (auto* edit = qobject_cast<QLineEdit*>(c.Control)) {
            EXPECT_EQ(edit->text(), c.Caption);
        }
    }
    EXPECT_EQ(d.Bevel2->frameShape(), QFrame::HLine);
    EXPECT_EQ(d.Bevel2->y(), 160);
    for (auto [label, caption, pos] :
         {std::tuple{d.Label1, "&Frequency of Checking (min):", QPoint(24, 78)},
          {d.Label2, "&POP3 Server:", QPoint(24, 184)},
          {d.Label3, "&User Name:", QPoint(24, 214)},
          {d.Label4, "&Password:", QPoint(24, 244)}}) {
        EXPECT_EQ(label->text(), caption);
        EXPECT_EQ(label->pos(), pos);
    }
    EXPECT_TRUE(d.OKBtn->isDefault());
    EXPECT_EQ(d.FrequencyUpDown->Min(), 1);
    EXPECT_EQ(d.FrequencyUpDown->Max(), 32767);
    EXPECT_EQ(d.FrequencyUpDown->Position(), 1);

    // No length limit, and the password shown as stars.
    const QString longText(40000, QLatin1Char('s'));
    // QLineEdit cuts text at 32767 characters unless its limit is raised, so 40000 characters come
    // back whole only if the dialog has raised it.
    d.ServerEdit->setText(longText);
    EXPECT_EQ(d.ServerEdit->text(), longText);
    d.PasswordEdit->setText("secret");
    // displayText() is what is painted. Six characters must give six asterisks, so this also pins
    // the mask character, which otherwise depends on the style.
    EXPECT_EQ(d.PasswordEdit->displayText(), "******");
}

// The desktop's font for the rest of a test (the platform theme sets it so).
class DesktopPoints {
public:
    // Saves the current font before changing it; the destructor puts it back. An object of this
    // class has to be declared before the dialog it is meant for, so that the dialog is built
    // under the new font and destroyed before the old one returns.
    explicit DesktopPoints(double Points) : FSaved(QApplication::font()) {
        QFont font = FSaved;
        font.setPointSizeF(Points);
        QApplication::setFont(font);
    }
    ~DesktopPoints() { QApplication::setFont(FSaved); }

private:
    QFont FSaved;
};

// What a control needs to show all it holds: a caption its size hint, a wrapped label the height
// for its width, an edit box or a list its hint's height. Empty when it has room. AsMade: the
// places made for 8 pt are a little lower than the style's hints ask (17 px for a check box, 21
// for an edit box, 75 for a button the style would make 80), so there the height need only hold
// the text, and a button's width its caption.
std::string Clipped(const QWidget* W, bool AsMade) {
    QSize hint = W->sizeHint();
    if (AsMade) {
        // Replaces the style's padded height by the bare text height. Without this a 17 pixel
        // check box could be reported even though its caption is fully visible.
        hint.setHeight(W->fontMetrics().height());
        if (const auto* button = qobject_cast<const QPushButton*>(W))
            hint.setWidth(W->fontMetrics().size(Qt::TextShowMnemonic, button->text()).width() +
                          2 * W->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, W));
    }
    // Stays true for kinds of widget not named below, such as plain frames, which have no text to
    // cut off. For edit boxes and lists only the height matters, because their content may be
    // longer than the box.
    bool fits = true;
    if (const auto* label = qobject_cast<const QLabel*>(W); label && label->wordWrap())
        fits = label->heightForWidth(W->width()) <= W->height();
    else if (qobject_cast<const QLabel*>(W) || qobject_cast<const QAbstractButton*>(W))
        fits = hint.width() <= W->width() && hint.height() <= W->height();
    else if (qobject_cast<const QLineEdit*>(W) || qobject_cast<const QComboBox*>(W))
        fits = hint.height() <= W->height();
    if (fits)
        return {};
    std::ostringstream out;
    out << W->objectName().toStdString() << " is " << W->width() << "x" << W->height() << ", needs "
        << hint.width() << "x" << hint.height();
    return out.str();
}

// Every pair of controls that overlap, but for a frame around what lies wholly inside it.
std::vector<std::string> Overlaps(const QWidget& Dialog) {
    // Only direct children are taken, because their geometries share the dialog's coordinates.
    // isHidden() is used since isVisible() is false for every child of a dialog that is not on
    // screen, while isHidden() is true only for those that would stay hidden when it opens.
    std::vector<QWidget*> shown;
    for (QWidget* w : Dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!w->isHidden())
            shown.push_back(w);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < shown.size(); ++i)
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            const QWidget* a = shown[i];
            const QWidget* b = shown[j];
            const auto* frame = qobject_cast<const QFrame*>(a);
            // Only a frame of shape Box may surround other controls. A separating line is a QFrame
            // too, but it gets no such exemption and is reported when something touches it.
            const auto* boxA = frame && frame->frameShape() == QFrame::Box ? frame : nullptr;
            frame = qobject_cast<const QFrame*>(b);
            const auto* boxB = frame && frame->frameShape() == QFrame::Box ? frame : nullptr;
            // Controls that merely adjoin do not intersect. The frequency box starts at x 208 and
            // is 41 wide, so its last column is 248, and the up-down control beginning at 249 is
            // clear of it.
            if (!a->geometry().intersects(b->geometry()))
                continue;
            // The frame has to contain the whole control. A Box at (8, 8) sized 297x295 covers x 8
            // to 304 and y 8 to 302, so an edit box at (128, 180) sized 169x21 is inside, while
            // one that stuck out past x 304 would be reported.
            if (boxA && boxA->geometry().contains(b->geometry()))
                continue;
            if (boxB && boxB->geometry().contains(a->geometry()))
                continue;
            out.push_back(a->objectName().toStdString() + " and " + b->objectName().toStdString());
        }
    return out;
}

// A desktop font above the design size: the dialog's font follows it and every place grows in
// proportion, so nothing overlaps, clips or leaves the dialog; up to the default size the dialog
// is as it was made.
TEST_F(OptionsTest, FollowsTheDesktopFontSize) {
    // The reference geometry is taken before any font is changed, keyed by object name. A control
    // whose name was not recorded here makes at() throw below, so the comparison cannot skip it.
    std::map<std::string, QRect> made;
    QSize madeSize;
    {
        TOptionsDlg d;
        madeSize = d.size();
        for (const QWidget* w : d.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            made[w->objectName().toStdString()] = w->geometry();
    }
    for (double points : {8.0, 11.0, 14.0, 20.0}) {
        SCOPED_TRACE(points);
        // Must come before the dialog, which has to be constructed under this font.
        DesktopPoints desktop(points);
        TOptionsDlg d;
        // The layout was made for 8 pt, so 11 pt gives 1.375, 14 pt 1.75 and 20 pt 2.5.
        const double ratio = points / 8;
        if (points <= 9) {
            EXPECT_EQ(d.size(), madeSize);
            EXPECT_EQ(d.font().pointSizeF(), 8);
            for (const QWidget* w : d.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                EXPECT_EQ(w->geometry(), made.at(w->objectName().toStdString()))
                    << w->objectName().toStdString();
        } else {
            EXPECT_NEAR(d.font().pointSizeF(), points, 1e-6);
            EXPECT_EQ(d.minimumSize(), d.maximumSize());
            // At 11 pt the least size is 850x481, from 618 and 350 times 1.375 rounded. Wider is
            // allowed because captions need not grow exactly with the point size, but the upper
            // bound below stops it at a quarter more, about 1062.
            EXPECT_GE(d.width(), std::lround(618 * ratio));
            EXPECT_GE(d.height(), std::lround(350 * ratio));
            // Grown no more than the captions need.
            EXPECT_LE(d.width(), 618 * ratio * 1.25);
            // The places keep their order: the OK button below the frames, right of Mailboxes.
            EXPECT_GT(d.OKBtn->y(), d.Bevel1->geometry().bottom());
            EXPECT_GT(d.OKBtn->x(), d.MailboxesBtn->geometry().right());
        }
        // Each protocol's caption of the server.
        for (int protocol : {0, 1}) {
            // Switching the protocol changes the text of the server's label, so fit and overlap
            // have to be checked once for each caption.
            d.ProtocolComboBox->setCurrentIndex(protocol);
            for (const QWidget* w : d.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (w->isHidden())
                    continue;
                EXPECT_EQ(Clipped(w, points <= 9), "");
                EXPECT_TRUE(d.rect().contains(w->geometry())) << w->objectName().toStdString();
            }
            std::vector<std::string> overlaps = Overlaps(d);
            // As made, the security caption reaches a few pixels under its list at 8 pt (more
            // in a wider family); that layout is kept as it was.
            if (points <= 9)
                std::erase(overlaps, "Label5 and SecurityComboBox");
            // Comparing the whole list, and not just its size, makes a failure print the names of
            // the controls that collide.
            EXPECT_EQ(overlaps, std::vector<std::string>{});
        }
        // The results below the buttons, in the room the dialog makes for them.
        d.ConnectionTest->ShowResults();
        const QRect results = d.ConnectionTest->ResultPanel->geometry();
        EXPECT_TRUE(d.rect().contains(results));
        EXPECT_GT(results.top(), d.OKBtn->geometry().bottom());
        EXPECT_GE(d.height(), std::lround(526 * std::max(1.0, points <= 9 ? 1.0 : ratio)));
    }
}

TEST_F(OptionsTest, TabOrderAndAccelerators) {
    // Tab and Alt shortcuts need a shown window with the focus, so this goes through Run and not
    // through a dialog that is only constructed.
    TRun run = Run([](TOptionsDlg& d) {
        // The list starts and ends with the same box, so the last step proves that Tab wraps
        // around. FolderEdit is absent because with POP3 it is disabled, and Tab skips disabled
        // widgets.
        const std::vector<QWidget*> order = {d.AutoLoadCheckBox,
                                             d.AutoStartCheckBox,
                                             d.FrequencyEdit,
                                             d.LogToFileCheckBox,
                                             d.NextCheckCheckBox,
                                             d.ServerEdit,
                                             d.UserNameEdit,
                                             d.PasswordEdit,
                                             d.SecurityComboBox,
                                             d.ProtocolComboBox,
                                             d.NotifyCheckBox,
                                             d.PlaySoundCheckBox,
                                             d.SenderSubjectCheckBox,
                                             d.MailReaderEdit,
                                             d.CountOnIconCheckBox,
                                             d.MailPictureCheckBox,
                                             d.OKBtn,
                                             d.CancelBtn,
                                             d.AutoLoadCheckBox};
        d.AutoLoadCheckBox->setFocus();
        for (std::size_t i = 1; i < order.size(); ++i) {
            // The key goes to whatever has the focus now and not to order[i - 1], so the walk
            // follows the dialog's real tab chain.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), order[i]) << i;
        }
        // Each label's accelerator moves the focus to its edit box.
        for (auto [key, edit] :
             {std::pair{Qt::Key_U, d.UserNameEdit}, {Qt::Key_F, d.FrequencyEdit}}) {
            // Puts the focus somewhere else first. Otherwise a key that does nothing could pass
            // because the target already had the focus.
            d.AutoLoadCheckBox->setFocus();
            QTest::keyClick(&d, key, Qt::AltModifier);
            EXPECT_EQ(QApplication::focusWidget(), edit) << char(key);
        }
        // "&POP3 Server:" and "&Password:" share their key: pressing it again moves on to the
        // other box.
        d.AutoLoadCheckBox->setFocus();
        // A set, because which of the two boxes answers first is not laid down. If the second
        // press stayed on the same box the set would hold one entry and the comparison would fail.
        std::set<QWidget*> reached;
        for (int i = 0; i < 2; ++i) {
            QTest::keyClick(&d, Qt::Key_P, Qt::AltModifier);
            reached.insert(QApplication::focusWidget());
        }
        EXPECT_EQ(reached, (std::set<QWidget*>{d.ServerEdit, d.PasswordEdit}));
        // A check box's accelerator moves the focus to it as well.
        QTest::keyClick(&d, Qt::Key_S, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), d.AutoStartCheckBox);
        // The login box's key belongs to it alone: one press reaches it from anywhere.
        std::multiset<QChar> keys;
        // Gathers the letter after the ampersand in each caption, in lower case so that "&login"
        // and "&Login" would clash. The search includes nested widgets, since a shortcut works
        // throughout the window and not just among direct children.
        for (const QAbstractButton* b : d.findChildren<QAbstractButton*>())
            if (const qsizetype at = b->text().indexOf(QLatin1Char('&')); at >= 0)
                keys.insert(b->text().at(at + 1).toLower());
        for (const QLabel* l : d.findChildren<QLabel*>())
            if (const qsizetype at = l->text().indexOf(QLatin1Char('&')); at >= 0)
                keys.insert(l->text().at(at + 1).toLower());
        EXPECT_EQ(keys.count(QLatin1Char('l')), 1u);
        d.ServerEdit->setFocus();
        QTest::keyClick(&d, Qt::Key_L, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), d.AutoLoadCheckBox);
        // The callback has to end the dialog, or Run would wait until its five seconds are up.
        d.reject();
    });
    EXPECT_TRUE(run.Shown);
}

// The protocol row beside the server's on the right-hand side: its own key, the server's caption
// following it, shown and written back as the settings have it, and left out for a user who never
// chose it.
TEST_F(OptionsTest, ProtocolChoiceCaptionAndStoring) {
    {
        TOptionsDlg d;
        EXPECT_EQ(d.ProtocolLabel->text(), "Pr&otocol:");
        EXPECT_EQ(d.ProtocolLabel->pos(), QPoint(329, 184));
        EXPECT_EQ(d.ProtocolLabel->buddy(), d.ProtocolComboBox);
        EXPECT_EQ(d.ProtocolComboBox->geometry(), QRect(433, 180, 161, 21));
        // Inside the right-hand frame, clear of the new-mail settings above it.
        EXPECT_TRUE(d.Bevel3->geometry().contains(d.ProtocolComboBox->geometry()));
        // The lower bound of the captions above it: the list has to start below the bottom edge of
        // Label7.
        EXPECT_GT(d.ProtocolComboBox->y(), d.Label7->y() + d.Label7->height());
        ASSERT_EQ(d.ProtocolComboBox->count(), 2);
        EXPECT_EQ(d.ProtocolComboBox->itemText(0), "POP3");
        EXPECT_EQ(d.ProtocolComboBox->itemText(1), "IMAP");

        // Shown as stored; a value this version does not know shows as POP3.
        for (auto [stored, shown, caption] : {std::tuple{"IMAP", 1, "&IMAP Server:"},
                                              {"", 0, "&POP3 Server:"},
                                              {"imap", 1, "&IMAP Server:"},
                                              {"X400", 0, "&POP3 Server:"}}) {
            // The temporary QSettings writes its change when it is destroyed at the end of the
            // statement, so the file is up to date before the dialog is filled from Settings.
            QSettings(QString::fromStdString(Home.ConfigFile()), QSettings::NativeFormat)
                .setValue("Email/Protocol", stored);
            FillOptionsDialog(d, *Settings, "/nonexistent/postwatch");
            // "imap" selects the second entry just as "IMAP" does, so letter case does not matter,
            // while an empty value and "X400" both fall back to the first.
            EXPECT_EQ(d.ProtocolComboBox->currentIndex(), shown) << stored;
            EXPECT_EQ(d.Label2->text(), caption) << stored;
            EXPECT_EQ(d.Label2->pos(), QPoint(24, 184));
        }
        // An unknown value is stored as what the dialog showed.
        StoreOptionsDialog(d, *Settings, "/nonexistent/postwatch");
        // The loop ended with "X400" in the file and POP3 in the dialog. Storing therefore
        // replaces the unknown value, although nobody touched the list.
        EXPECT_EQ(StoredValues().at("Email/Protocol"), "POP3");
        d.ProtocolComboBox->setCurrentIndex(1);
        StoreOptionsDialog(d, *Settings, "/nonexistent/postwatch");
        EXPECT_EQ(StoredValues().at("Email/Protocol"), "IMAP");
        d.ProtocolComboBox->setCurrentIndex(0);
        StoreOptionsDialog(d, *Settings, "/nonexistent/postwatch");
        EXPECT_EQ(StoredValues().at("Email/Protocol"), "POP3");
    }

    // The folder on the row below, in the same frame: typed for IMAP only, stored only when it
    // differs from what is read.
    {
        // Removes the protocol stored by the block above, so that this one starts as a first use
        // would, with POP3 and no folder.
        QFile::remove(QString::fromStdString(Home.ConfigFile()));
        TOptionsDlg d;
        EXPECT_EQ(d.FolderLabel->pos(), QPoint(329, 214));
        EXPECT_EQ(d.FolderLabel->buddy(), d.FolderEdit);
        EXPECT_EQ(d.FolderEdit->geometry(), QRect(433, 210, 161, 21));
        // The caption has 104 pixels between its start at 329 and the box at 433, and it must fit
        // them at its natural width.
        EXPECT_LE(d.FolderLabel->x() + d.FolderLabel->sizeHint().width(), d.FolderEdit->x());
        EXPECT_TRUE(d.Bevel3->geometry().contains(d.FolderEdit->geometry()));
        for (QWidget* w : d.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // Bevel3 is left out because it surrounds both controls, and the two themselves
            // because each would intersect its own geometry.
            if (w != d.FolderEdit && w != d.FolderLabel && w != d.Bevel3 && !w->isHidden()) {
                EXPECT_FALSE(w->geometry().intersects(d.FolderEdit->geometry()))
                    << w->objectName().toStdString();
                EXPECT_FALSE(w->geometry().intersects(d.FolderLabel->geometry()))
                    << w->objectName().toStdString();
            }
        }
        EXPECT_EQ(d.size(), QSize(618, 350));

        FillOptionsDialog(d, *Settings, "/nonexistent/postwatch");
        EXPECT_EQ(d.FolderEdit->text(), "INBOX");
        EXPECT_FALSE(d.FolderEdit->isEnabled());
        // POP3: what the box holds is not stored.
        d.FolderEdit->setText("Typed");
        // Stored while POP3 is still selected, so "Typed" must not reach the file. It does stay in
        // the box, and the checks after the switch to IMAP rely on that.
        StoreOptionsDialog(d, *Settings, "/nonexistent/postwatch");
        EXPECT_EQ(StoredValues().count("Email/Folder"), 0u);
        d.ProtocolComboBox->setCurrentIndex(1);
        EXPECT_TRUE(d.FolderEdit->isEnabled());
        // Mailbox() is expected to give what the dialog holds now, since neither the folder nor
        // the IMAP choice has been stored at this point.
        EXPECT_EQ(d.ConnectionTest->Mailbox().Folder, "Typed");
        EXPECT_EQ(d.ConnectionTest->Mailbox().Protocol, ms::TmsMailProtocol::Imap);
        // The pairs build on one another through the same file. With nothing stored, an empty box
        // and "INBOX" both equal what is read, so no key appears. "Lists/Qt" is then written, and
        // now the empty box means a change from it, so "INBOX" is written out. Reordering the
        // pairs would change the expected results.
        for (auto [typed, stored] : {std::pair{"", "<absent>"},
                                     {"INBOX", "<absent>"},
                                     {"Lists/Qt", "Lists/Qt"},
                                     {"", "INBOX"}}) {
            SCOPED_TRACE(typed);
            d.FolderEdit->setText(typed);
            StoreOptionsDialog(d, *Settings, "/nonexistent/postwatch");
            const auto values = StoredValues();
            EXPECT_EQ(values.count("Email/Folder") ? values.at("Email/Folder") : "<absent>",
                      stored);
        }
        QSettings(QString::fromStdString(Home.ConfigFile()), QSettings::NativeFormat)
            .setValue("Email/Folder", "Archive");
        // The stores above left IMAP in the file, which is why the refilled folder box is expected
        // to be enabled here, whereas it was disabled on the first filling.
        FillOptionsDialog(d, *Settings, "/nonexistent/postwatch");
        EXPECT_EQ(d.FolderEdit->text(), "Archive");
        EXPECT_TRUE(d.FolderEdit->isEnabled());
    }

    // Its key reaches it from anywhere and is no other control's.
    QFile::remove(QString::fromStdString(Home.ConfigFile()));
    TRun run = Run([](TOptionsDlg& d) {
        // Collected while the captions are still the POP3 ones; the letters counted below are
        // those of the protocol and folder labels, not of the server's caption.
        std::multiset<QChar> keys;
        for (const QAbstractButton* b : d.findChildren<QAbstractButton*>())
            if (const qsizetype at = b->text().indexOf(QLatin1Char('&')); at >= 0)
                keys.insert(b->text().at(at + 1).toLower());
        for (const QLabel* l : d.findChildren<QLabel*>())
            if (const qsizetype at = l->text().indexOf(QLatin1Char('&')); at >= 0)
                keys.insert(l->text().at(at + 1).toLower());
        EXPECT_EQ(keys.count(QLatin1Char('o')), 1u);
        d.ServerEdit->setFocus();
        QTest::keyClick(&d, Qt::Key_O, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), d.ProtocolComboBox);
        // The IMAP caption's key moves to the server box as the POP3 one did.
        d.ProtocolComboBox->setCurrentIndex(1);
        EXPECT_EQ(d.Label2->text(), "&IMAP Server:");
        QTest::keyClick(&d, Qt::Key_I, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), d.ServerEdit);
        // With IMAP the folder takes its turn after the protocol, and its key is its own.
        EXPECT_EQ(keys.count(QLatin1Char('w')), 1u);
        // Works only because IMAP has been selected above: a disabled box cannot take the focus.
        QTest::keyClick(&d, Qt::Key_W, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), d.FolderEdit);
        // With IMAP, Tab goes from the protocol to the folder and then to NotifyCheckBox. With
        // POP3 it goes straight from the protocol to NotifyCheckBox, as the tab order test has it.
        d.ProtocolComboBox->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), d.FolderEdit);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), d.NotifyCheckBox);
        d.reject();
    });
    EXPECT_TRUE(run.Shown);
}

TEST_F(OptionsTest, FirstUseShowsTheDefaultsAndCancelWritesNothing) {
    TShown seen{};
    TRun run = Run([&](TOptionsDlg& d) {
        // Copied out now, as the dialog no longer exists once Run has returned.
        seen = Shown(d);
        // The server is what there is to type first.
        EXPECT_EQ(d.focusWidget(), d.ServerEdit);
        d.CancelBtn->click();
    });
    ASSERT_TRUE(run.Shown);
    EXPECT_FALSE(run.Error);
    // Start Automatically is ticked at first use, so checking goes on after a restart.
    EXPECT_EQ(seen, (TShown{false, true, false, true, "10", "", "", "", 10}));
    // Neither opening the dialog nor cancelling it may store the defaults that were shown, or the
    // next opening would no longer count as a first use.
    EXPECT_TRUE(StoredValues().empty());
}

TEST_F(OptionsTest, StartAutomaticallyIsTickedOnlyWhenNothingIsSetUp) {
    const auto shownTicked = [this] {
        bool ticked = false;
        TRun run = Run([&](TOptionsDlg& d) {
            ticked = d.AutoStartCheckBox->isChecked();
            // Cancelling keeps the dialog from writing the file, so each case is judged on just
            // the content prepared for it.
            d.CancelBtn->click();
        });
        EXPECT_TRUE(run.Shown);
        return ticked;
    };
    // File is null for no file at all, which differs from an empty one. The cases show that a
    // server, a further mailbox or a stored choice each end the first use: "AutoStart=0" alone is
    // enough to leave the box clear, and with "AutoStart=1" the stored value is what ticks it.
    const struct {
        const char* Name;
        const char* File;
        bool Ticked;
    } cases[] = {
        {"no file", nullptr, true},
        {"empty file", "", true},
        {"a server, no choice stored", "[Email]\nServer=pop.example.org\n", false},
        {"no server, off stored", "[Options]\nAutoStart=0\n", false},
        {"a further mailbox", "[Mailbox2]\nServer=pop.example.org\n", false},
        {"a server, on stored", "[Options]\nAutoStart=1\n[Email]\nServer=h\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removed for each case, so that the one with a null File does not see what the case
        // before it wrote.
        QFile::remove(QString::fromStdString(Home.ConfigFile()));
        if (c.File != nullptr)
            WriteFile(Home.ConfigFile(), c.File);
        EXPECT_EQ(shownTicked(), c.Ticked);
    }
}

TEST_F(OptionsTest, OkWithoutChangesWritesAllSevenAndRemovesTheEntry) {
    SetAutoLoad(true, "/opt/other copy/postwatch");
    ASSERT_TRUE(QFile::exists(QString::fromStdString(AutoLoadEntryPath())));
    TRun run = Run([](TOptionsDlg& d) {
        EXPECT_FALSE(d.AutoLoadCheckBox->isChecked()); // another copy
        // The box is clear because the entry names another copy, and OK with a clear box removes
        // the entry all the same.
        d.OKBtn->click();
    });
    ASSERT_TRUE(run.Shown);
    EXPECT_FALSE(run.Error);
    // Nothing was set up, so Start Automatically and the count on the icon were ticked.
    const std::map<std::string, std::string> expected = {
        {"Options/AutoStart", "1"},       {"Options/Count on icon", "1"},
        {"Options/Tick Count", "10"},     {"Options/Log to file", "0"},
        {"Options/Show Next Check", "1"}, {"Email/Server", ""},
        {"Email/User Name", ""},          {"Email/Password", ""}};
    // Compares the whole map, so a surplus key fails as well. Protocol, folder and the new-mail
    // settings must not appear, since nobody changed them.
    EXPECT_EQ(StoredValues(), expected);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(AutoLoadEntryPath())));
    EXPECT_TRUE(Boxes.Texts.empty());
}

TEST_F(OptionsTest, CancelEscapeAndCloseBoxWriteNothing) {
    // Uses this program's own path so that the box starts ticked. Clearing it and then cancelling
    // must leave the entry in place.
    SetAutoLoad(true, ExecutablePath());
    Settings->SetServer("pop.example.org");
    const std::string before = ReadFile(Home.ConfigFile());
    const std::string entryBefore = ReadFile(AutoLoadEntryPath());
    const std::vector<std::function<void(TOptionsDlg&)>> endings = {
        [](TOptionsDlg& d) { d.CancelBtn->click(); },
        [](TOptionsDlg&) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); },
        [](TOptionsDlg& d) { d.close(); },
    };
    for (std::size_t i = 0; i < endings.size(); ++i) {
        TRun run = Run([&](TOptionsDlg& d) {
            // From the second round on this also shows that the previous ending left the autostart
            // entry alone.
            EXPECT_TRUE(d.AutoLoadCheckBox->isChecked());
            d.AutoLoadCheckBox->setChecked(false);
            d.AutoStartCheckBox->setChecked(true);
            d.ServerEdit->setText("changed");
            d.PasswordEdit->setText("changed");
            endings[i](d);
        });
        EXPECT_TRUE(run.Shown) << i;
        EXPECT_EQ(ReadFile(Home.ConfigFile()), before) << i;
        EXPECT_EQ(ReadFile(AutoLoadEntryPath()), entryBefore) << i;
    }
    // Enter in an edit box is OK.
    TRun run = Run([](TOptionsDlg& d) {
        d.ServerEdit->setFocus();
        d.ServerEdit->setText("entered");
        // Return in an edit box presses the dialog's default button, so the text just typed is
        // stored over "pop.example.org".
        QTest::keyClick(d.ServerEdit, Qt::Key_Return);
    });
    EXPECT_TRUE(run.Shown);
    EXPECT_EQ(Settings->Server(), "entered");
}

TEST_F(OptionsTest, IntervalStaysWithinItsLimits) {
    TOptionsDlg d;
    TUpDown& upDown = *d.FrequencyUpDown;
    // Starts one below the limit, so the first click reaches 32767 and the second has to stay
    // there and not wrap around. The lower end is tried the same way, from 2.
    upDown.SetPosition(32766);
    upDown.UpButton->click();
    upDown.UpButton->click();
    EXPECT_EQ(upDown.Position(), 32767);
    EXPECT_EQ(d.FrequencyEdit->text(), "32767"); // no thousands separator
    upDown.SetPosition(2);
    upDown.DownButton->click();
    upDown.DownButton->click();
    EXPECT_EQ(upDown.Position(), 1);
    EXPECT_EQ(d.FrequencyEdit->text(), "1");
    // The arrow keys in the edit box drive the up-down control. The second press of Down meets the
    // lower limit and leaves 1.
    QTest::keyClick(d.FrequencyEdit, Qt::Key_Up);
    EXPECT_EQ(upDown.Position(), 2);
    QTest::keyClick(d.FrequencyEdit, Qt::Key_Down);
    QTest::keyClick(d.FrequencyEdit, Qt::Key_Down);
    EXPECT_EQ(upDown.Position(), 1);

    // Typing: whole numbers in range move the position; other text leaves it, and is not taken.
    d.FrequencyEdit->clear();
    QTest::keyClicks(d.FrequencyEdit, "12345");
    // Each prefix typed on the way, 1, 12, 123 and 1234, is itself in range, so the position
    // follows every key up to 12345.
    EXPECT_EQ(upDown.Position(), 12345);
    d.FrequencyEdit->clear();
    QTest::keyClicks(d.FrequencyEdit, "0");
    // 0 is a digit the box accepts but lies below the minimum of 1, so text and position now
    // disagree and the position keeps 12345.
    EXPECT_EQ(upDown.Position(), 12345);
    QTest::keyClicks(d.FrequencyEdit, "a-,.");
    EXPECT_EQ(d.FrequencyEdit->text(), "0");
    // setText() is not checked by a validator, so the out of range number does get into the box.
    // The position must ignore it nevertheless.
    d.FrequencyEdit->setText("99999");
    EXPECT_EQ(upDown.Position(), 12345);

    // A stored interval outside the range is shown as the nearest end, and OK stores that.
    for (const std::pair<int, int>& limit :
         {std::pair{0, 1}, {-5, 1}, {40000, 32767}, {32767, 32767}}) {
        const int shown = limit.second;
        Settings->SetTickCount(limit.first);
        TRun run = Run([&](TOptionsDlg& dialog) {
            EXPECT_EQ(dialog.FrequencyUpDown->Position(), shown);
            EXPECT_EQ(dialog.FrequencyEdit->text(), QString::number(shown));
            dialog.OKBtn->click();
        });
        EXPECT_TRUE(run.Shown);
        // Without any edit, OK turns a stored 0 or -5 into 1 and 40000 into 32767.
        EXPECT_EQ(Settings->TickCount(), shown);
    }
    // Text typed into the box and then left invalid stores the last valid position.
    TRun run = Run([](TOptionsDlg& dialog) {
        dialog.FrequencyEdit->setFocus();
        dialog.FrequencyEdit->selectAll();
        QTest::keyClicks(dialog.FrequencyEdit, "25");
        // Selecting first makes the typed 0 replace "25". Without it the text would become "250",
        // which is a valid interval.
        dialog.FrequencyEdit->selectAll();
        QTest::keyClicks(dialog.FrequencyEdit, "0");
        dialog.OKBtn->click();
    });
    EXPECT_TRUE(run.Shown);
    EXPECT_EQ(Settings->TickCount(), 25);
}

TEST_F(OptionsTest, PasswordTooLongStoresEverythingElse) {
    Settings->SetPassword("old-secret");
    // One more than the 72 characters that are accepted.
    const std::string tooLong(73, 'p');
    TRun run = Run([&](TOptionsDlg& d) {
        // Every other field is moved away from what is stored, so the checks below can tell that
        // each was written in spite of the password's failure.
        d.AutoLoadCheckBox->setChecked(true);
        d.AutoStartCheckBox->setChecked(true);
        d.FrequencyUpDown->SetPosition(5);
        d.LogToFileCheckBox->setChecked(true);
        d.NextCheckCheckBox->setChecked(false);
        d.ServerEdit->setText(" pop.example.org:995 ");
        d.UserNameEdit->setText("user");
        d.PasswordEdit->setText(QString::fromStdString(tooLong));
        d.OKBtn->click();
    });
    ASSERT_TRUE(run.Shown);
    // The error leaves RunOptionsDialog as an exception, and the one message box is the one Run
    // shows for it, as the main window would.
    ASSERT_TRUE(run.Error);
    EXPECT_EQ(Boxes.Texts, std::vector<std::string>{"String too long."});
    EXPECT_TRUE(Settings->AutoStart());
    EXPECT_EQ(Settings->TickCount(), 5);
    EXPECT_TRUE(Settings->LogToFile());
    EXPECT_FALSE(Settings->ShowNextCheck());
    EXPECT_EQ(Settings->Server(), " pop.example.org:995 "); // as typed, not trimmed
    EXPECT_EQ(Settings->UserName(), "user");
    // The refused password must not replace or empty the old one.
    EXPECT_EQ(Settings->Password(), "old-secret");
    EXPECT_TRUE(IsAutoLoadEnabled());

    // Reopening shows the new values and the old password; exactly 72 characters are taken.
    TShown seen{};
    run = Run([&](TOptionsDlg& d) {
        seen = Shown(d);
        d.PasswordEdit->setText(QString(72, QLatin1Char('q')));
        d.OKBtn->click();
    });
    EXPECT_EQ(seen, (TShown{true, true, true, false, "5", " pop.example.org:995 ", "user",
                            "old-secret", 5}));
    EXPECT_FALSE(run.Error);
    EXPECT_EQ(Settings->Password(), std::string(72, 'q'));
    // The password is stored in some other form: its plain text must not be found in the file,
    // although Settings gives it back unchanged.
    EXPECT_EQ(ReadFile(Home.ConfigFile()).find(std::string(72, 'q')), std::string::npos);
}

TEST_F(OptionsTest, DamagedPasswordEndsTheActionBeforeTheDialogShows) {
    QSettings file(QString::fromStdString(Home.ConfigFile()), QSettings::IniFormat);
    // Puts a value in the file directly, past Settings, which cannot be turned back into a
    // password.
    file.setValue("Email/Password", "ab cd");
    // The QSettings object lives until the end of the test, so the value has to be written out now
    // for Settings to find it.
    file.sync();
    // Should not be called at all. It is there so that a dialog that did appear would be closed at
    // once.
    TRun run = Run([](TOptionsDlg& d) { d.reject(); });
    EXPECT_FALSE(run.Shown);
    ASSERT_TRUE(run.Error);
    EXPECT_EQ(Boxes.Texts, std::vector<std::string>{"Invalid Character."});
    Settle();
    // Looks for a dialog left behind by the exception, which might exist without ever having been
    // shown.
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<TOptionsDlg*>(w), nullptr);
}

TEST_F(OptionsTest, AutostartEntryCases) {
    const std::string exe = ExecutablePath();
    // Stored is the path in the entry before opening, Shown the expected state of the box, Tick
    // the state it is given before OK, and After the path expected afterwards.
    struct {
        const char* Name;
        std::string Stored; // empty: no entry
        bool Shown;
        bool Tick;
        std::string After; // empty: no entry
    } cases[] = {
        {"none, left clear", "", false, false, ""},
        {"none, ticked", "", false, true, exe},
        {"other copy, left clear", "/opt/other/postwatch", false, false, ""},
        {"other copy, ticked", "/opt/other/postwatch", false, true, exe},
        {"letter case only", ms::UpperCase(exe), true, true, exe},
        {"this one, cleared", exe, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every case begins without an entry, whatever the previous one left.
        SetAutoLoad(false);
        if (!c.Stored.empty())
            SetAutoLoad(true, c.Stored);
        TRun run = Run([&](TOptionsDlg& d) {
            EXPECT_EQ(d.AutoLoadCheckBox->isChecked(), c.Shown);
            d.AutoLoadCheckBox->setChecked(c.Tick);
            d.OKBtn->click();
        });
        EXPECT_TRUE(run.Shown);
        // The entry is rewritten with the exact path: for the case that differs only in letter
        // case, the box starts ticked and After holds exe and not its upper-case form.
        EXPECT_EQ(ReadAutoLoadValue(), c.After);
        EXPECT_EQ(QFile::exists(QString::fromStdString(AutoLoadEntryPath())), !c.After.empty());
    }
    // Only A to Z are cased: other letters must match exactly.
    SetAutoLoad(true, "/opt/Émile/postwatch");
    EXPECT_NE(ReadFile(AutoLoadEntryPath())
                  .find("\nComment=Watches mailboxes from the "
                        "notification area\n"),
              std::string::npos);
    // This path differs from the stored one only in letters A to Z. The next differs in É against
    // é, which is enough to make it another program.
    EXPECT_TRUE(IsAutoLoadEnabled("/OPT/Émile/POSTWATCH"));
    EXPECT_FALSE(IsAutoLoadEnabled("/opt/émile/postwatch"));
    // The desktop's own switch: a hidden entry is off.
    WriteFile(AutoLoadEntryPath(), "[Desktop Entry]\nType=Application\nName=x\nExec=/usr/bin/"
                                   "postwatch\nHidden=true\n");
    EXPECT_FALSE(IsAutoLoadEnabled("/usr/bin/postwatch"));
    // Arguments make it another command.
    WriteFile(AutoLoadEntryPath(), "[Desktop Entry]\nExec=/usr/bin/postwatch --other\n");
    EXPECT_FALSE(IsAutoLoadEnabled("/usr/bin/postwatch"));
    // The value is read with its argument, so it is not equal to the bare path, and that is why
    // the check above says no.
    EXPECT_EQ(ReadAutoLoadValue(), "/usr/bin/postwatch --other");
    // Only the [Desktop Entry] group counts; blanks around the equals sign do not.
    WriteFile(AutoLoadEntryPath(), "[Desktop Action x]\nExec=/usr/bin/postwatch\n[Desktop "
                                   "Entry]\nExec = /usr/bin/postwatch\n");
    // Both groups hold an Exec line here. The following case, with the action's group alone, shows
    // that it is the [Desktop Entry] one that was accepted.
    EXPECT_TRUE(IsAutoLoadEnabled("/usr/bin/postwatch"));
    WriteFile(AutoLoadEntryPath(), "[Desktop Action x]\nExec=/usr/bin/postwatch\n");
    EXPECT_FALSE(IsAutoLoadEnabled("/usr/bin/postwatch"));
}

TEST_F(OptionsTest, ExecPathIsQuotedSoItRunsNothingElse) {
    // Two layers of escaping add up in these results. Inside quotes a dollar sign, backquote,
    // double quote or backslash gets a backslash, and then each backslash is doubled for the entry
    // file. So $ ends up with two backslashes before it and a single backslash becomes four, while
    // a percent sign is doubled.
    EXPECT_EQ(QuoteExecPath("/usr/bin/postwatch"), "\"/usr/bin/postwatch\"");
    EXPECT_EQ(QuoteExecPath("/a b/x$HOME"), "\"/a b/x\\\\$HOME\"");
    EXPECT_EQ(QuoteExecPath("/a\\b"), "\"/a\\\\\\\\b\"");
    EXPECT_EQ(QuoteExecPath("/a\"b`c%f"), "\"/a\\\\\"b\\\\`c%%f\"");

    const std::string paths[] = {
        "/opt/My Programs/postwatch",
        "/tmp/x\"; rm -rf ~; echo \"/postwatch",
        "/tmp/$(touch pwned)/`id`/postwatch",
        "/tmp/back\\slash\\\\/post watch",
        "/tmp/100%/%f %u/postwatch",
        "/tmp/quote'single/tab\there/new\nline",
        "/tmp/ünïcödé/postwatch",
        "/tmp/trailing\\",
    };
    // Empty when the tool is not installed, and then only the external check is left out.
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        SetAutoLoad(true, path);
        EXPECT_EQ(ReadAutoLoadValue(), path);
        EXPECT_TRUE(IsAutoLoadEnabled(path));
        // Splitting has to undo the quoting and give exactly one argument. A path with blanks,
        // semicolons or a quote in it that came back as several would start something other than
        // the program.
        const std::optional<std::vector<std::string>> args = SplitExecValue(QuoteExecPath(path));
        ASSERT_TRUE(args);
        EXPECT_EQ(*args, std::vector<std::string>{path});
        if (!validator.isEmpty()) {
            // Error output is joined to the normal output, so the messages can be shown on failure
            // and searched below.
            apptest::TChildProcess check(validator.toStdString(), {AutoLoadEntryPath()}, {},
                                         apptest::TChildProcess::TStdErr::IntoOutput);
            ASSERT_TRUE(check.Started());
            const std::optional<int> code = check.WaitForExit(10000);
            ASSERT_TRUE(code.has_value());
            EXPECT_EQ(*code, 0) << check.Output();
            // Checked apart from the exit code, so a message naming an error fails the test even
            // when the tool returns 0.
            EXPECT_EQ(check.Output().find("error"), std::string::npos) << check.Output();
        }
    }
    // Paths a desktop entry cannot hold are refused and nothing is written.
    SetAutoLoad(false);
    // The bytes FF and FE cannot occur in UTF-8, and 01 is a control character. Tab and newline
    // are accepted in the list above, so not every control character is refused.
    for (const std::string& bad :
         {std::string("/tmp/\xFF\xFE/postwatch"), std::string("/tmp/\x01")}) {
        EXPECT_THROW(SetAutoLoad(true, bad), ms::Exception);
        // The exception has to come before the file is created, since a half-written entry would
        // be found here.
        EXPECT_FALSE(QFile::exists(QString::fromStdString(AutoLoadEntryPath())));
    }
    // Hand-written values.
    EXPECT_EQ(SplitExecValue("/usr/bin/a  b\\s\"c d\""),
              (std::vector<std::string>{"/usr/bin/a", "b", "c d"}));
    // A quote that is never closed gives no result at all, and not the arguments read so far.
    EXPECT_FALSE(SplitExecValue("\"/unterminated"));
    EXPECT_EQ(AutoLoadEntryPath(), Home.Root + "/config/autostart/kvPostwatch.desktop");
}

} // namespace

TEST_F(OptionsTest, NewMailSettingsKeepTheirDefaultsUntilChanged) {
    struct TNewMailShown {
        bool Notify, Details, DetailsEnabled;
        QString Command;
        // The initial values let the first comparison leave out both sound fields, which are then
        // expected to be true.
        bool Sound = true, SoundEnabled = true;
        bool operator==(const TNewMailShown&) const = default;
    };
    const auto shown = [](const TOptionsDlg& d) {
        return TNewMailShown{
            d.NotifyCheckBox->isChecked(),        d.SenderSubjectCheckBox->isChecked(),
            d.SenderSubjectCheckBox->isEnabled(), d.MailReaderEdit->text(),
            d.PlaySoundCheckBox->isChecked(),     d.PlaySoundCheckBox->isEnabled()};
    };
    TNewMailShown first{}, second{};
    TRun run = Run([&](TOptionsDlg& d) {
        first = shown(d);
        d.OKBtn->click();
    });
    ASSERT_TRUE(run.Shown);
    EXPECT_EQ(first, (TNewMailShown{true, true, true, ""}));
    // Left alone, nothing of them is written (first use ticks the count on the icon).
    for (const auto& [key, value] : StoredValues())
        EXPECT_TRUE(key.rfind("Email/", 0) == 0 || key == "Options/AutoStart" ||
                    key == "Options/Tick Count" || key == "Options/Log to file" ||
                    key == "Options/Show Next Check" || key == "Options/Count on icon")
            << key;

    run = Run([](TOptionsDlg& d) {
        d.NotifyCheckBox->setChecked(false);
        d.MailReaderEdit->setText(QString::fromUtf8("reader --k\xC3\xA4y \"%u\""));
        d.OKBtn->click();
    });
    ASSERT_TRUE(run.Shown);
    EXPECT_EQ(StoredValues()["Options/Notify about new mail"], "0");
    // Counted and not read with [], which would give an empty string for a missing key. The box
    // was not changed, so no key may appear, though the getter below still reports true.
    EXPECT_EQ(StoredValues().count("Options/Show sender and subject"), 0u);
    EXPECT_EQ(StoredValues()["Options/Mail reader command"], "reader --k\xC3\xA4y \"%u\"");
    EXPECT_FALSE(Settings->NotifyNewMail());
    EXPECT_TRUE(Settings->ShowSenderAndSubject());

    run = Run([&](TOptionsDlg& d) {
        second = shown(d);
        d.CancelBtn->click();
    });
    // Switching the notification off disables the details and sound boxes but leaves both ticked,
    // so the earlier choices return when it is switched on again.
    EXPECT_EQ(second,
              (TNewMailShown{false, true, false, QString::fromUtf8("reader --k\xC3\xA4y \"%u\""),
                             true, false}));
    EXPECT_EQ(StoredValues().count("Options/Play a sound"), 0u);

    // The sound, and the tray picture's options, are written once changed.
    run = Run([](TOptionsDlg& d) {
        // Enables the sound box again, as someone at the dialog would have to do before clearing
        // it.
        d.NotifyCheckBox->setChecked(true);
        d.PlaySoundCheckBox->setChecked(false);
        EXPECT_TRUE(d.CountOnIconCheckBox->isChecked()); // as first use stored it
        d.CountOnIconCheckBox->setChecked(false);
        d.MailPictureCheckBox->setChecked(true);
        d.OKBtn->click();
    });
    EXPECT_EQ(StoredValues()["Options/Play a sound"], "0");
    EXPECT_EQ(StoredValues()["Options/Count on icon"], "0");
    EXPECT_EQ(StoredValues()["Options/Mail picture only for new mail"], "1");
    EXPECT_FALSE(Settings->PlaySound());
    EXPECT_FALSE(Settings->CountOnIcon());
    EXPECT_TRUE(Settings->MailPictureOnlyForNew());
}

TEST_F(OptionsTest, AFileFromBeforeKeepsItsTrayPicture) {
    // A server with none of the newer keys, so this is not a first use. The count on the icon must
    // then start clear, where an empty configuration ticks it, and OK must not write any of the
    // three keys.
    WriteFile(Home.ConfigFile(), "[Email]\nServer=pop.example.org\n");
    TRun run = Run([](TOptionsDlg& d) {
        EXPECT_FALSE(d.CountOnIconCheckBox->isChecked());
        EXPECT_FALSE(d.MailPictureCheckBox->isChecked());
        EXPECT_TRUE(d.PlaySoundCheckBox->isChecked());
        d.OKBtn->click();
    });
    ASSERT_TRUE(run.Shown);
    for (const char* key : {"Options/Count on icon", "Options/Mail picture only for new mail",
                            "Options/Play a sound"})
        EXPECT_EQ(StoredValues().count(key), 0u) << key;
}

TEST_F(OptionsTest, NewMailAcceleratorsAreTheirsAlone) {
    TRun run = Run([](TOptionsDlg& d) {
        std::multiset<QChar> keys;
        for (const QAbstractButton* b : d.findChildren<QAbstractButton*>())
            if (const qsizetype at = b->text().indexOf(QLatin1Char('&')); at >= 0)
                keys.insert(b->text().at(at + 1).toLower());
        for (const QLabel* l : d.findChildren<QLabel*>())
            if (const qsizetype at = l->text().indexOf(QLatin1Char('&')); at >= 0)
                keys.insert(l->text().at(at + 1).toLower());
        // The first tuple fixes the element type for the whole list, so its pointer is cast to
        // QWidget*. The other controls, of different classes, then convert to it.
        for (auto [key, letter, target] :
             {std::tuple{Qt::Key_N, 'n', static_cast<QWidget*>(d.NotifyCheckBox)},
              {Qt::Key_B, 'b', d.SenderSubjectCheckBox},
              {Qt::Key_R, 'r', d.MailReaderEdit}}) {
            EXPECT_EQ(keys.count(QLatin1Char(letter)), 1u) << letter;
            // The focus starts from the server box each time, so reaching the target is the work
            // of the key alone.
            d.ServerEdit->setFocus();
            QTest::keyClick(&d, key, Qt::AltModifier);
            EXPECT_EQ(QApplication::focusWidget(), target) << letter;
        }
        // Beside the others, not over them.
        const QWidget* added[] = {d.NotifyCheckBox, d.SenderSubjectCheckBox, d.Label6,
                                  d.MailReaderEdit, d.Label7};
        for (const QWidget* w : added)
            EXPECT_FALSE(w->geometry().intersects(d.Bevel1->geometry()))
                << w->objectName().toStdString();
        d.reject();
    });
    EXPECT_TRUE(run.Shown);
}
