// The program's own start-up, for the single-instance tests: prints "READY" once the window is
// created and "SHOWN" whenever it becomes visible.

#include "Application.h"
#include "ui/PostwatchMain.h"
#include "ui/msTi.h"

#include <QEvent>

#include <climits>
#include <cstdio>
#include <unistd.h>

namespace {

class ShowReporter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Event->type() == QEvent::Show) {
            std::printf("SHOWN\n");
            std::fflush(stdout);
        }
        return QObject::eventFilter(Watched, Event);
    }
};

} // namespace

int main(int argc, char** argv) {
    TRunHooks hooks;
    hooks.OnCreated = [](TForm1& Form) {
        // Offscreen there is no tray; the window must stay hidden until it is asked for.
        Form.msTrayIcon1->SetNoTrayGrace(INT_MAX);
        Form.installEventFilter(new ShowReporter(&Form)); // goes with the window
        std::printf("READY %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
    };
    return RunPostwatch(argc, argv, hooks);
}
