#pragma once
// Owning holders for GLib, GTK and WebKit objects, and the hand-over of C++ state through GLib
// callbacks, so that no reference or heap object depends on an unref written by hand.
#include <glib-object.h>

#include <functional>
#include <memory>

namespace platform::gtk {

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* object) const {
    if (object) Release(object);
  }
};

// One reference to a GObject (widgets, web views, JSC values and contexts, streams).
template <class T>
using GObjectRef = std::unique_ptr<T, ReleaseWith<g_object_unref>>;

// Takes over a reference the caller already owns ("transfer full").
template <class T>
GObjectRef<T> adopt(T* object) {
  return GObjectRef<T>(object);
}

// Adds a reference of its own to an object borrowed from a callback ("transfer none").
template <class T>
GObjectRef<T> retain(T* object) {
  return GObjectRef<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

using GErrorPtr = std::unique_ptr<GError, ReleaseWith<g_error_free>>;
using GCharPtr = std::unique_ptr<char, ReleaseWith<g_free>>;
using GBytesPtr = std::unique_ptr<GBytes, ReleaseWith<g_bytes_unref>>;

// Runs `task` on the thread of the default main loop (the GTK thread) when it is next idle. Safe
// from any thread. A task that never runs is destroyed unrun, which releases what it holds.
void runOnMainLoop(std::move_only_function<void()> task);

// Passes `data` through a C callback's user-data pointer; the callback takes it back with
// `takeBack`, so it is freed on every way out of the callback.
template <class T>
gpointer handOver(std::unique_ptr<T> data) {
  return data.release();
}
template <class T>
std::unique_ptr<T> takeBack(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}

// Connects `callback` with `data` as its user data, owned by the connection: freed when the
// signal is disconnected or its instance finalised.
template <class T>
gulong connectOwned(gpointer instance, const char* signal, GCallback callback, std::unique_ptr<T> data) {
  return g_signal_connect_data(
      instance, signal, callback, data.release(), [](gpointer d, GClosure*) { delete static_cast<T*>(d); },
      GConnectFlags(0));
}

}  // namespace platform::gtk
