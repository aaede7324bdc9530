// Test build only: this file is compiled into the probe variant of the window
// library (tests/window), never into the program that ships.
//
// SP_WINDOW_PROBE_SCRIPT holds the body of an async function that runs in the
// page once it has loaded; its result is printed as "probe result <text>".
// When SP_WINDOW_PROBE_PICK names a path, the first file picker that opens
// reports its title and starting folder ("probe picker ...") and is answered
// with that path. SIGUSR1 then walks the close guard: the first starts a device
// task through the page (SP_WINDOW_PROBE_TASK: the body of an async function
// that starts it and resolves once it runs), reports it as "probe task <text>"
// and closes the window; the second dismisses the message box and reports
// whether the window stayed, after which the window is closed again as soon
// as the device task has ended.

#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "window/gtk/app.h"

namespace window::gtk {

namespace {

struct Probe {
  App* app = nullptr;
  bool loaded = false;
  int step = 0;
  GtkWidget* box = nullptr;
};

Probe probe;

void say(const std::string& line) {
  std::string out;
  for (char c : line) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::printf("probe %s\n", out.c_str());
  std::fflush(stdout);
}

// Reports the outcome of a script as "<label> <text>" (or "error <text>");
// true when it succeeded.
bool reportScript(GObject* view, GAsyncResult* result, const char* label) {
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (!value) {
    say(std::string("error ") + err->message);
    g_error_free(err);
    return false;
  }
  gchar* text = jsc_value_to_string(value);
  say(std::string(label) + " " + (text ? text : ""));
  g_free(text);
  g_object_unref(value);
  return true;
}

void scriptDone(GObject* view, GAsyncResult* result, gpointer) { reportScript(view, result, "result"); }

void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || probe.loaded) return;
  probe.loaded = true;
  const char* script = std::getenv("SP_WINDOW_PROBE_SCRIPT");
  if (!script) return;
  webkit_web_view_call_async_javascript_function(view, script, -1, nullptr, nullptr, nullptr, nullptr, scriptDone,
                                                 nullptr);
}

gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer) {
  say(std::string("load-failed ") + uri + " " + err->message);
  return FALSE;
}

// Answers the first file picker with SP_WINDOW_PROBE_PICK. The native dialog
// falls back to a GTK one here (no portal under Xvfb), which is a toplevel.
gboolean answerPicker(gpointer) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_WIDGET(it->data);
    }
  }
  g_list_free(windows);
  if (!found) return G_SOURCE_CONTINUE;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(found);
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  static int waited = 0;
  if (!folder && ++waited < 100) return G_SOURCE_CONTINUE;  // the folder is still loading
  say(std::string("picker\t") + gtk_window_get_title(GTK_WINDOW(found)) + "\t" + (folder ? folder : "") + "\t" +
      (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder" : "file") + "\t" +
      (gtk_window_get_transient_for(GTK_WINDOW(found)) == probe.app->window ? "parent" : "no-parent"));
  g_free(folder);
  // The chooser loads folders in the background: select, then wait until
  // the selection has taken before accepting (or give up after a while).
  gtk_file_chooser_set_filename(chooser, std::getenv("SP_WINDOW_PROBE_PICK"));
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        static int tries = 0;
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(data);
        gchar* name = gtk_file_chooser_get_filename(chooser);
        bool taken = name && std::string(name) == std::getenv("SP_WINDOW_PROBE_PICK");
        g_free(name);
        if (!taken && ++tries < 600) return G_SOURCE_CONTINUE;  // 30 s: a loaded machine is slow
        gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_REMOVE;
      },
      found);
  return G_SOURCE_REMOVE;
}

// Waits for the close guard's message box and reports what it shows.
gboolean findBox(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      probe.box = GTK_WIDGET(it->data);
  }
  g_list_free(windows);
  if (!probe.box) return G_SOURCE_CONTINUE;
  GtkWindow* box = GTK_WINDOW(probe.box);
  gchar* text = nullptr;
  g_object_get(box, "text", &text, nullptr);
  say(std::string("box\t") + gtk_window_get_title(box) + "\t" + (text ? text : ""));
  g_free(text);
  say(std::string("box-modal ") + (gtk_window_get_modal(box) ? "1" : "0") + " parent " +
      (gtk_window_get_transient_for(box) == probe.app->window ? "1" : "0"));
  return G_SOURCE_REMOVE;
}

// Closes the window once the device task has ended.
gboolean closeWhenIdle(gpointer) {
  if (probe.app->DeviceActive()) return G_SOURCE_CONTINUE;
  if (probe.app->window) gtk_window_close(probe.app->window);
  return G_SOURCE_REMOVE;
}

// After the box is gone: is the window still there?
gboolean afterBox(gpointer) {
  if (probe.app->busyBoxShown) return G_SOURCE_CONTINUE;
  bool open = probe.app->window && gtk_widget_get_visible(GTK_WIDGET(probe.app->window));
  say(std::string("after-box window-open ") + (open ? "1" : "0"));
  g_timeout_add(50, closeWhenIdle, nullptr);
  return G_SOURCE_REMOVE;
}

// The device task runs: try to close the window.
void taskStarted(GObject* view, GAsyncResult* result, gpointer) {
  if (!reportScript(view, result, "task") || !probe.app->window) return;
  gtk_window_close(probe.app->window);
  g_timeout_add(50, findBox, nullptr);
}

gboolean nextStep(gpointer) {
  ++probe.step;
  const char* task = std::getenv("SP_WINDOW_PROBE_TASK");
  if (probe.step == 1 && task) {
    webkit_web_view_call_async_javascript_function(probe.app->view, task, -1, nullptr, nullptr, nullptr, nullptr,
                                                   taskStarted, nullptr);
  } else if (probe.step == 2 && probe.box) {
    gtk_dialog_response(GTK_DIALOG(probe.box), GTK_RESPONSE_OK);
    probe.box = nullptr;
    g_timeout_add(50, afterBox, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void InstallProbe(App& app) {
  probe.app = &app;
  g_signal_connect(app.view, "load-changed", G_CALLBACK(loadChanged), nullptr);
  g_signal_connect(app.view, "load-failed", G_CALLBACK(loadFailed), nullptr);
  g_unix_signal_add(SIGUSR1, nextStep, nullptr);
  if (std::getenv("SP_WINDOW_PROBE_PICK")) g_timeout_add(50, answerPicker, nullptr);
}

}  // namespace window::gtk
