#pragma once
#include <string_view>

#include "app/app.hpp"
#include "platform/window_shell.hpp"

// The program's one window: its look, the control page, and `app` as the one bound object with
// its start-up and shut-down hooks.
platform::WindowOptions mainWindowOptions(App& app, std::string_view page);
