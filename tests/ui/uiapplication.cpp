// The one QApplication of this test executable, on private folders. It is made before the first
// test and deleted after the last one: left to the exit handlers, it would be destroyed after
// Qt's own globals and crash on its way out.

#include <QApplication>
#include <QByteArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

class UiApplication : public ::testing::Environment {
public:
    void SetUp() override {
        // The application object reads and may write per-user places (fonts cache, settings).
        Home = std::make_unique<QTemporaryDir>();
        const QByteArray root = Home->path().toLocal8Bit();
        for (const char* var :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            qputenv(var, root);
        // No session bus: the tray must not reach a desktop's real one.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        App = std::make_unique<QApplication>(Argc, Argv);
    }
    void TearDown() override {
        App.reset();
        Home.reset();
    }

private:
    int Argc = 1;
    char Name[12] = "test_mailui";
    char* Argv[2] = {Name, nullptr};
    std::unique_ptr<QTemporaryDir> Home;
    std::unique_ptr<QApplication> App;
};

[[maybe_unused]] const ::testing::Environment* const Registered =
    ::testing::AddGlobalTestEnvironment(new UiApplication);

} // namespace
