#pragma once
// A small X11 client for window tests: finds a program's window, reads its title, size and
// pixels, and asks it to close the way a window manager does (WM_DELETE_WINDOW).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct X11Window {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME (UTF-8)
  int width = 0;
  int height = 0;
};

// The mapped top-level window of process `pid` (by _NET_WM_PID) once it appears.
std::optional<X11Window> findWindowOf(pid_t pid, std::chrono::milliseconds timeout);

// Every mapped top-level window of process `pid` at this moment.
std::vector<X11Window> windowsOf(pid_t pid);

// How many mapped windows bypass the window manager at this moment: menus and other pop-ups.
size_t countPopups();

// The window's pixels as 0xRRGGBB, row by row; empty on failure.
std::vector<uint32_t> capturePixels(const X11Window& window);

// Sends WM_PROTOCOLS / WM_DELETE_WINDOW, as a window manager's close button does.
bool requestClose(const X11Window& window);

// Real input through the XTEST extension, at window coordinates.
void dragPointer(const X11Window& window, int fromX, int fromY, int toX, int toY);
// Button 1 is the left, 3 the right mouse button.
void clickAt(const X11Window& window, int x, int y, unsigned button = 1);
// Types ASCII letters and digits; `selectAllFirst` sends Ctrl+A before them.
void typeText(const std::string& text, bool selectAllFirst);
// Presses and releases one key, named as X names its keysym ("Return", "Escape").
void pressKey(const std::string& keysymName);

}  // namespace testing_support
