/*
 * Queues a task on the main loop: GLib owns the heap copy, and its destroy notify frees it whether
 * or not it ran.
 */
#include "platform/gtk/glib_handles.hpp"

namespace platform::gtk {

void runOnMainLoop(std::move_only_function<void()> task) {
  using Task = std::move_only_function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      handOver(std::make_unique<Task>(std::move(task))), [](gpointer data) { takeBack<Task>(data); });
}

}  // namespace platform::gtk
