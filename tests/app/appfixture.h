#pragma once

// Shared pieces of the program's tests: one QApplication, private XDG folders for every test,
// recorders in place of the modal error and question boxes, and bounded waiting on the event loop.

#include "desktop/SingleInstance.h"
#include "service/ActivityLog.h"
#include "service/CheckService.h"
#include "service/CheckerThrd.h"
#include "store/ServerCheckRegistry.h"
#include "ui/ErrorBox.h"
#include "ui/OptionsDialog.h"
#include "ui/PostwatchMain.h"
#include "ui/QuestionBox.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace apptest {

inline void AnswerClearTextWithStore();

inline void EnsureApplication() {
    // Made on first use and deleted after the last test: left to the exit handlers, Qt's own
    // globals would be gone before it.
    class AppEnvironment : public ::testing::Environment {
    public:
        void TearDown() override { delete QCoreApplication::instance(); }
    };
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "test_postwatchapp";
        static char* argv[] = {name, nullptr};
        // Where ctest's one environment entry is the sanitizer's, the platform is chosen here.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QApplication(argc, argv);
        ::testing::AddGlobalTestEnvironment(new AppEnvironment);
        QCoreApplication::setOrganizationName(QStringLiteral("Kestrava"));
        QCoreApplication::setApplicationName(QStringLiteral("Postwatch"));
        AnswerClearTextWithStore();
    }
}

// The warning about a password in clear would be a modal box: the tests that do not look at it
// store as if the user had said so.
inline void AnswerClearTextWithStore() {
    SetClearTextPresenter([](QWidget*, const std::string&) { return TClearTextChoice::Store; });
}

// Runs the event loop until Done holds, at most Bound.
inline bool WaitUntil(const std::function<bool()>& Done,
                      std::chrono::milliseconds Bound = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + Bound;
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Gives queued work (the action update) its turn.
inline void Settle() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Private folders for one test; the environment points at them while it lives.
class PrivateHome {
public:
    PrivateHome() {
        Root = Dir.path().toStdString();
        for (const char* sub : {"config", "data", "runtime", "home", "cache"})
            QDir().mkpath(Dir.path() + "/" + sub);
        QFile::setPermissions(Dir.path() + "/runtime", QFileDevice::ReadOwner |
                                                           QFileDevice::WriteOwner |
                                                           QFileDevice::ExeOwner);
        qputenv("XDG_CONFIG_HOME", (Dir.path() + "/config").toLocal8Bit());
        qputenv("XDG_DATA_HOME", (Dir.path() + "/data").toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", (Dir.path() + "/runtime").toLocal8Bit());
        qputenv("XDG_CACHE_HOME", (Dir.path() + "/cache").toLocal8Bit());
        qputenv("HOME", (Dir.path() + "/home").toLocal8Bit());
        // No session bus unless a test brings its own: never the person's keyring.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }
    // The single-instance block lives in the private runtime folder and goes with it.

    std::string ConfigFile() const { return Root + "/config/Kestrava/Postwatch.conf"; }
    std::string LogFolder() const { return Root + "/data/Kestrava/Postwatch/logs/"; }

    QTemporaryDir Dir;
    std::string Root;
};

// Records what the error box would show.
class BoxRecorder {
public:
    BoxRecorder() {
        ErrorBox::SetPresenter([this](const QString& Caption, const QString& Text) {
            Captions.push_back(Caption.toStdString());
            Texts.push_back(Text.toStdString());
        });
    }
    ~BoxRecorder() { ErrorBox::SetPresenter(nullptr); }
    std::vector<std::string> Captions;
    std::vector<std::string> Texts;
};

// Answers the Yes/No question box as told, and records what it asked.
class QuestionRecorder {
public:
    QuestionRecorder() {
        QuestionBox::SetPresenter([this](const QString&, const QString& Text) {
            Texts.push_back(Text.toStdString());
            return Answer;
        });
    }
    ~QuestionRecorder() { QuestionBox::SetPresenter(nullptr); }
    bool Answer = true;
    std::vector<std::string> Texts;
};

// The messages of the log view, without their time stamps.
inline std::vector<std::string> LogMessages(const TForm1& Form) {
    std::vector<std::string> out;
    const QStringList lines =
        Form.LogEdit->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const std::string s = line.toStdString();
        const std::size_t dash = s.find(" - ");
        out.push_back(dash == std::string::npos ? s : s.substr(dash + 3));
    }
    return out;
}

// A window of the program on private folders, with settings prepared before it starts.
class FormTest : public ::testing::Test {
protected:
    void SetUp() override { EnsureApplication(); }
    void TearDown() override {
        if (Form) {
            auto context = Form->CheckerContext();
            Form.reset();
            if (context) {
                EXPECT_TRUE(context->Shutdown(std::chrono::milliseconds(5000)));
            }
        }
        Settle();
    }

    // Settings are written through a store of their own, as the Options dialog would.
    TServerRegistry& Settings() {
        if (!FSettings)
            FSettings = std::make_unique<TServerRegistry>();
        return *FSettings;
    }

    TForm1& Create() {
        Form = std::make_unique<TForm1>();
        Form->FormCreate(Form.get());
        return *Form;
    }

    // Waits for every check to end and for the action update after it.
    bool WaitChecksDone(std::chrono::milliseconds Bound = std::chrono::milliseconds(15000)) {
        const bool done = WaitUntil(
            [this] {
                return Form->CheckerContext()->Workers() == 0 && !Form->Service()->Checking();
            },
            Bound);
        Settle();
        return done;
    }

    PrivateHome Home;
    BoxRecorder Boxes;
    std::unique_ptr<TServerRegistry> FSettings;
    std::unique_ptr<TForm1> Form;
};

} // namespace apptest
