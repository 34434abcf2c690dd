#pragma once

#include <functional>

class TForm1;

// The program entry: single-instance hand-over, the application object, the main window, the
// event loop, and an end that never waits long for a check still running.
struct TRunHooks {
    // Called once FormCreate has succeeded, before the event loop starts.
    std::function<void(TForm1& Form)> OnCreated;
};

int RunPostwatch(int argc, char** argv, const TRunHooks& Hooks = {});
