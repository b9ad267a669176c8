// Runs the executable's cases in an X session of its own (Xvfb), for the
// window's tests that must meet a real X server rather than Qt's
// offscreen platform.
#include "tests/support/x_environment.h"

static ::testing::Environment* const xSession =
    ::testing::AddGlobalTestEnvironment(new kxsession::XServerEnvironment(kxsession::XOptions::Screen(1280, 800)));
