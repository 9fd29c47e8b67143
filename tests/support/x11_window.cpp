/*
 * Gives tests the windows of a process on the display named by DISPLAY, along with their pixels, a
 * close request and synthetic input. Each public function opens its own display connection, which
 * closes on return; if the connection fails, the function returns nothing, false, or does nothing.
 * Windows are found by walking the root window's viewable children and matching _NET_WM_PID. The
 * X11Window found carries the id and size that capture, close and input use later. Input goes
 * through XTEST in root coordinates translated from the window's, with 60 ms pauses so the
 * application can handle each step.
 */
#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>
#include <thread>

namespace testing_support {
namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// The connection is closed with XCloseDisplay when the pointer leaves scope.
DisplayPtr openDisplay() { return DisplayPtr(XOpenDisplay(nullptr), XCloseDisplay); }

// Reads one 32-bit item. Xlib hands format-32 data back as unsigned longs, hence the cast. A
// missing, non-CARDINAL or empty property gives nullopt.
std::optional<unsigned long> cardinalProperty(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success || !data) {
    return std::nullopt;
  }
  unsigned long value = count ? *reinterpret_cast<unsigned long*>(data) : 0;
  XFree(data);
  return count ? std::optional(value) : std::nullopt;
}

std::string utf8Property(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length is in 32-bit units: at most 4096 bytes of title are read. For 8-bit data, count is
  // the byte count.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, XInternAtom(d, "UTF8_STRING", False),
                         &type, &format, &count, &after, &data) != Success || !data) {
    return {};
  }
  std::string value(reinterpret_cast<char*>(data), count);
  XFree(data);
  return value;
}

// Calls `visit` with each mapped child of the root window and its attributes.
template <class Visit>
void forEachMappedTopLevel(Display* d, Visit visit) {
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  // Lists only the root's direct children. If the query fails, nothing is visited.
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // IsViewable requires the window and all its ancestors to be mapped. Windows that vanished
    // meanwhile fail XGetWindowAttributes and are skipped.
    if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable) {
      visit(children[i], attributes);
    }
  }
  if (children) XFree(children);
}

std::vector<X11Window> windowsOf(Display* d, pid_t pid) {
  std::vector<X11Window> found;
  forEachMappedTopLevel(d, [&](Window w, const XWindowAttributes& attributes) {
    // A window with no _NET_WM_PID gives nullopt, which never equals the pid, so it is skipped.
    if (cardinalProperty(d, w, "_NET_WM_PID") != static_cast<unsigned long>(pid)) return;
    found.push_back({w, utf8Property(d, w, "_NET_WM_NAME"), attributes.width, attributes.height});
  });
  return found;
}

}  // namespace

// Looks every 100 ms until the deadline. The do-while makes one look even with a zero timeout. It
// returns the first match in XQueryTree's order.
std::optional<X11Window> findWindowOf(pid_t pid, std::chrono::milliseconds timeout) {
  auto display = openDisplay();
  if (!display) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    auto found = windowsOf(display.get(), pid);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::vector<X11Window> windowsOf(pid_t pid) {
  auto display = openDisplay();
  return display ? windowsOf(display.get(), pid) : std::vector<X11Window>{};
}

// Override-redirect windows are the ones the window manager does not manage.
size_t countPopups() {
  auto display = openDisplay();
  if (!display) return 0;
  size_t count = 0;
  forEachMappedTopLevel(display.get(), [&](Window, const XWindowAttributes& attributes) {
    if (attributes.override_redirect) ++count;
  });
  return count;
}

// Masks off everything above bit 24, so 0xFFRRGGBB becomes 0xRRGGBB. Pixels are row-major: with
// width 3, pixel (1,2) is index 7.
std::vector<uint32_t> capturePixels(const X11Window& window) {
  auto display = openDisplay();
  if (!display) return {};
  XImage* image = XGetImage(display.get(), window.id, 0, 0, window.width, window.height, AllPlanes, ZPixmap);
  if (!image) return {};
  std::vector<uint32_t> pixels;
  pixels.reserve(static_cast<size_t>(window.width) * window.height);
  for (int y = 0; y < window.height; ++y) {
    for (int x = 0; x < window.width; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
  }
  XDestroyImage(image);
  return pixels;
}

// Sent to the window's own client with an empty event mask. A true result only means the request
// was sent, not that the client acted on it.
bool requestClose(const X11Window& window) {
  auto display = openDisplay();
  if (!display) return false;
  Display* d = display.get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window.id;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(d, window.id, False, NoEventMask, &event) != 0;
  XFlush(d);
  return sent;
}

namespace {

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

// XTEST takes root coordinates; screen -1 means the current screen.
void moveTo(Display* d, const X11Window& window, int x, int y) {
  Window child;
  int rootX = 0, rootY = 0;
  XTranslateCoordinates(d, window.id, DefaultRootWindow(d), x, y, &rootX, &rootY, &child);
  XTestFakeMotionEvent(d, -1, rootX, rootY, CurrentTime);
  XFlush(d);
  pause();
}

void key(Display* d, KeySym sym, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down, CurrentTime);
  XFlush(d);
}

// Presses at the start, then moves in five equal steps and releases at the end. From (0,0) to
// (100,50) the moves are (20,10), (40,20) … (100,50); integer division rounds down.
void drag(const X11Window& window, unsigned button, int fromX, int fromY, int toX, int toY) {
  auto display = openDisplay();
  if (!display) return;
  Display* d = display.get();
  moveTo(d, window, fromX, fromY);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XFlush(d);
  for (int step = 1; step <= 5; ++step) {
    moveTo(d, window, fromX + (toX - fromX) * step / 5, fromY + (toY - fromY) * step / 5);
  }
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  XFlush(d);
  pause();
}

}  // namespace

void dragPointer(const X11Window& window, int fromX, int fromY, int toX, int toY) {
  drag(window, 1, fromX, fromY, toX, toY);
}

// A click is a drag of length zero: the button goes down, the five moves stay on the same point,
// and the button comes up.
void clickAt(const X11Window& window, int x, int y, unsigned button) { drag(window, button, x, y, x, y); }

void typeText(const std::string& text, bool selectAllFirst) {
  auto display = openDisplay();
  if (!display) return;
  Display* d = display.get();
  // Ctrl goes down before A and comes up after it, so the application sees Ctrl+A.
  if (selectAllFirst) {
    key(d, XK_Control_L, true);
    key(d, XK_a, true);
    key(d, XK_a, false);
    key(d, XK_Control_L, false);
    pause();
  }
  for (char c : text) {
    // A one-character keysym name is the character itself for letters and digits ("a", "7").
    KeySym sym = XStringToKeysym(std::string(1, c).c_str());
    key(d, sym, true);
    key(d, sym, false);
    pause();
  }
}

void pressKey(const std::string& keysymName) {
  auto display = openDisplay();
  if (!display) return;
  KeySym sym = XStringToKeysym(keysymName.c_str());
  key(display.get(), sym, true);
  key(display.get(), sym, false);
  pause();
}

}  // namespace testing_support
