/*
 * Opens the real About box and checks the texts, size, picture and focus it showed. The box is
 * modal, so RunAbout starts a timer first, and the timer's handler copies the box's contents into
 * a TSeen and runs the closing action the test passed in. The assertions work on that copy after
 * the box has gone. Each test starts from a fixture that makes sure the single QApplication exists
 * before any widget does.
 */
#include "sys/msabout.h"

#include "sys/msWinVersion.h"
#include "sys/msvinfo.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace ms;

namespace {

// HOME and the XDG folders are pointed at a temporary folder before the application object is
// made, so whatever follows them stays out of the user's own files. The folder is constructed
// before app and therefore outlives it. An application that already exists is returned with the
// environment unchanged.
QApplication& App() {
    static QTemporaryDir home;
    if (!QCoreApplication::instance()) {
        const std::string root = home.path().toStdString();
        for (const char* var :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            setenv(var, root.c_str(), 1);
    }
    // QApplication keeps using argc and argv for as long as it lives, so they must be static like
    // app itself.
    static int argc = 1;
    static char name[] = "test_about";
    static char* argv[] = {name, nullptr};
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    static QApplication app(argc, argv);
    return app;
}

// What the box showed while it was open.
struct TSeen {
    bool Shown = false;
    TAboutDlg* Box = nullptr;
    QString Caption, Product, Version, Copyright, System;
    QSize Size;
    bool HasPicture = false;
    bool OkHasFocus = false;
};

// Opens the About box for Info; End closes it once its texts are recorded. Bounded: a box that is
// still open after three seconds is closed.
TSeen RunAbout(QWidget* Parent, const TmsVersionInfo& Info,
               const std::function<void(TAboutDlg&)>& End,
               std::vector<std::string>* Errors = nullptr) {
    TSeen seen;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<TAboutDlg*>(QApplication::activeModalWidget());
        // Recorded once the box has the focus (activation is asynchronous).
        if (box && !seen.Shown &&
            (QApplication::focusWidget() != nullptr || clock.elapsed() > 1000)) {
            // After one second the box is recorded even without focus, which leaves OkHasFocus
            // false instead of losing the record. Shown is set before End runs, so a later tick
            // cannot record the box or call End again.
            seen.Shown = true;
            seen.Box = box;
            seen.Caption = box->windowTitle();
            seen.Product = box->ProductName->text();
            seen.Version = box->ProductVersion->text();
            seen.Copyright = box->LegalCopyright->text();
            seen.System = box->WindowsVersionLabel->text();
            seen.Size = box->size();
            seen.HasPicture = !box->Image1->pixmap().isNull();
            seen.OkHasFocus = QApplication::focusWidget() == box->OKButton;
            End(*box);
        } else if (clock.elapsed() > 3000 && QApplication::activeModalWidget()) {
            // This closes whichever modal widget is active, so one that is not a TAboutDlg cannot
            // block the run either. Shown then stays false and the test's ASSERT_TRUE reports it.
            QApplication::activeModalWidget()->close();
        }
    });
    // Must precede the next call, which returns only when the box is closed. The ticks arrive
    // through the event loop of the open box, while the locals captured by reference still exist.
    poll.start();
    RunAboutDialog(Parent, Info, [Errors](const std::exception_ptr& e) {
        if (Errors)
            Errors->push_back("error");
        (void)e;
    });
    return seen;
}

class AboutTest : public ::testing::Test {
protected:
    // App() comes first because a QWidget cannot be constructed without a QApplication. For the
    // same reason FOwner is a pointer filled here and not a plain member, which would be built
    // before SetUp.
    void SetUp() override {
        App();
        FOwner = std::make_unique<QWidget>();
        QPixmap picture(32, 32);
        picture.fill(Qt::blue);
        FOwner->setWindowIcon(QIcon(picture));
    }
    std::unique_ptr<QWidget> FOwner;
    QWidget& Owner() { return *FOwner; }
};

TEST_F(AboutTest, ShowsTheProgramsOwnResourceAndTheSystem) {
    TmsVersionInfo info;
    info.ReadFromFile(VINFO_PROBE);
    const TSeen seen = RunAbout(&Owner(), info, [](TAboutDlg& box) { box.OKButton->click(); });
    ASSERT_TRUE(seen.Shown);
    EXPECT_EQ(seen.Caption, "About");
    EXPECT_EQ(seen.Size, QSize(323, 204));
    EXPECT_EQ(seen.Product, "Kestrava Postwatch");
    EXPECT_EQ(seen.Version, "1.0.0.0 (1.0.0.0)");
    EXPECT_EQ(seen.Copyright.toStdString(), info.LegalCopyright());
    EXPECT_EQ(seen.System.toStdString(), GetWindowsVersionString());
    EXPECT_TRUE(seen.HasPicture);
    EXPECT_TRUE(seen.OkHasFocus);
    // Released on return.
    EXPECT_TRUE(Owner().findChildren<TAboutDlg*>().isEmpty());
}

TEST_F(AboutTest, OpeningTwiceShowsTheSameTextsInANewBox) {
    TmsVersionInfo info;
    info.ReadFromFile(VINFO_PROBE);
    // One box is closed as a window and the other by its OK button, so both ways out have to
    // return and release the box.
    const TSeen first = RunAbout(&Owner(), info, [](TAboutDlg& box) { box.close(); });
    const TSeen second = RunAbout(&Owner(), info, [](TAboutDlg& box) { box.OKButton->click(); });
    ASSERT_TRUE(first.Shown);
    ASSERT_TRUE(second.Shown);
    EXPECT_EQ(first.Product, second.Product);
    EXPECT_EQ(first.Version, second.Version);
    EXPECT_EQ(first.System, second.System);
    EXPECT_TRUE(Owner().findChildren<TAboutDlg*>().isEmpty());
}

TEST_F(AboutTest, MissingEntriesShowEmpty) {
    TmsVersionInfo info;
    // The running test executable gives no version entries, and the null parent shows that the box
    // opens without an owner.
    info.ReadFromFile("/proc/self/exe");
    std::vector<std::string> errors;
    const TSeen seen = RunAbout(
        nullptr, info, [](TAboutDlg& box) { box.OKButton->click(); }, &errors);
    ASSERT_TRUE(seen.Shown);
    EXPECT_EQ(seen.Product, "");
    // The label joins two version entries as one, a space, and the other in parentheses. With both
    // empty, only the space and the parentheses remain.
    EXPECT_EQ(seen.Version, " ()");
    EXPECT_EQ(seen.Copyright, "");
    EXPECT_TRUE(errors.empty());
}

} // namespace
