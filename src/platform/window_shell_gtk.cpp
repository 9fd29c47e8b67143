#include "platform/window_shell.hpp"
