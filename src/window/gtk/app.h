#pragma once

// Internals of the GTK window shared by its source files. Everything here
// runs on the GTK main thread unless said otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "desktop/server.h"
#include "window/shell.h"

namespace window::gtk {

// Hands each request of the plays:// scheme to a thread of its own, so that a
// slow API call never stalls the window, and finishes it back on the main
// thread.
class Dispatcher {
 public:
  explicit Dispatcher(const desktop::Server& server) : server_(server) {}

  // WebKit's scheme callback.
  void Handle(WebKitURISchemeRequest* request);
  // Cancels the requests still being served and runs the main context until
  // every one of them is finished; after the event loop has ended.
  void Drain();

 private:
  struct Done;
  static gboolean finish(gpointer data);

  const desktop::Server& server_;
  base::Ctx root_ = base::Context::WithCancel(base::Context::Background());
  int running_ = 0;  // main thread only
};

// The native file pickers. Open is called from request threads and waits
// while the dialog runs on the main thread.
class Pickers {
 public:
  explicit Pickers(GtkWindow* parent) : parent_(parent) {}

  // The chosen path, or empty text when the user cancelled (or the window
  // went away meanwhile).
  base::Result<std::string> Open(const PickerSpec& spec);
  // Dismisses open dialogs and answers every later request as cancelled.
  void Close();

 private:
  struct Job;
  static gboolean show(gpointer data);
  static void response(GtkNativeDialog* dialog, gint id, gpointer data);

  GtkWindow* parent_;
  std::mutex mu_;
  bool closed_ = false;                     // guarded by mu_
  std::vector<std::shared_ptr<Job>> open_;  // main thread only
};

struct App {
  desktop::Server& server;
  std::function<bool()> deviceActive;
  std::function<void()> onQuit;

  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<Pickers> pickers;
  bool busyBoxShown = false;  // the close guard's message box is up

  bool DeviceActive() const { return deviceActive && deviceActive(); }
  // Quits unless a device task runs; the answer says whether it did.
  bool RequestQuit();
  // Shows the close guard's box and waits until it is dismissed.
  void ShowBusyBox();
};

#ifdef SP_WINDOW_PROBE
// Test build only (see probe.cpp).
void InstallProbe(App& app);
#endif

}  // namespace window::gtk
