// The application and its one window: options, icon, menu, the close guard,
// the quit query and the shutdown hook.

#include <glib-unix.h>
#include <signal.h>

#include <string>

#include "base/embed.h"
#include "base/log.h"
#include "build_info.h"
#include "platform/platform.h"
#include "window/gtk/app.h"
#include "window/module.h"

namespace embed {
// Opens the GTK window that hosts the web interface and runs its event loop until the program
// ends. Run fills an App whose address the callbacks receive, and the activate signal then builds
// the menu, the pickers, the server hooks and the web view. Closing the window, the quit action
// and the stop signals all ask DeviceActive first, and a running device task refuses them. Once
// the loop ends, onQuit is called, and Run then closes the pickers, drains the dispatcher and
// clears the hooks while the App still exists.
const std::vector<File>& WindowIcon();
}

namespace window {

namespace gtk {

namespace {

constexpr const char* kAppID = "com.brenvik.SolvenarPlays";
constexpr const char* kDescription = "Offline AI Solvenar play library and flasher";

// Decodes the first embedded file as PNG. The caller owns the returned reference and must release
// it; null means there is no icon or it could not be decoded.
GdkPixbuf* loadIcon() {
  const auto& files = embed::WindowIcon();
  if (files.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  const auto& bytes = files.front().bytes;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it hands out, so without this extra reference the unref below
    // would free it.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The window shows only our own pages. A link to a web page goes to the
// system browser instead of replacing the interface (which holds the API
// token); in-page content (blob:, data:, about:) loads as usual; anything
// else, local files included, is refused.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // FALSE leaves the decision to WebKit's default handling; TRUE means it was settled here.
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  // The in-page prefixes count only for navigation in this view. A request for a new window skips
  // them and is always ignored below, even for a blob: address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    for (std::string_view inPage :
         {kStartURL, std::string_view("blob:"), std::string_view("data:"), std::string_view("about:")}) {
      if (target.starts_with(inPage)) return FALSE;
    }
  }
  webkit_policy_decision_ignore(decision);
  // Without a user gesture the request is dropped silently, so a script cannot open the browser by
  // itself.
  if (webkit_navigation_action_is_user_gesture(action) && CheckWebURL(target)) {
    if (auto r = platform::OpenWithDefault(target); !r) base::LogLine("open " + target + ": " + r.error().message());
  }
  return TRUE;
}

// Returning FALSE lets GTK go on and destroy the window, which leads to windowDestroyed.
gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  App* app = static_cast<App*>(data);
  if (!app->DeviceActive()) return FALSE;
  app->ShowBusyBox();
  return TRUE;  // the window stays
}

// Clearing the pointers tells RequestQuit and ShowBusyBox that there is no window left, and lets a
// later activate build a new one.
void windowDestroyed(GtkWidget*, gpointer data) {
  App* app = static_cast<App*>(data);
  if (app->pickers) app->pickers->Close();
  app->window = nullptr;
  app->view = nullptr;
}

void quitAction(GSimpleAction*, GVariant*, gpointer data) { static_cast<App*>(data)->RequestQuit(); }

void aboutAction(GSimpleAction*, GVariant*, gpointer data) {
  App* app = static_cast<App*>(data);
  GdkPixbuf* logo = loadIcon();
  gtk_show_about_dialog(app->window, "program-name", build::kAppName, "version", build::kVersion, "comments",
                        kDescription, "logo", logo, nullptr);
  // The dialog takes its own reference to the logo, so the one from loadIcon is released here.
  if (logo) g_object_unref(logo);
}

gboolean stopSignal(gpointer data) {
  static_cast<App*>(data)->RequestQuit();
  // The source must stay installed: a refused request may be followed by another signal, and Run
  // removes the source by its id at the end.
  return G_SOURCE_CONTINUE;
}

void installMenu(App& app) {
  static const GActionEntry actions[] = {
      {"quit", quitAction, nullptr, nullptr, nullptr, {}},
      {"about", aboutAction, nullptr, nullptr, nullptr, {}},
  };
  // The actions receive the App as their data. The "app." prefix used for the accelerator and the
  // menu entries refers to this action map.
  g_action_map_add_action_entries(G_ACTION_MAP(app.app), actions, G_N_ELEMENTS(actions), &app);
  const char* quitAccels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app.app, "app.quit", quitAccels);

  GMenu* menu = g_menu_new();
  g_menu_append(menu, "关于 / About", "app.about");
  g_menu_append(menu, "退出 / Quit", "app.quit");
  gtk_application_set_app_menu(app.app, G_MENU_MODEL(menu));
  g_object_unref(menu);
}

WebKitWebView* makeView(App& app) {
  WebKitWebContext* context = webkit_web_context_new();
  // The dispatcher is passed as a bare pointer with no destroy function, so it must exist before
  // this call and outlive the view's requests. Run creates it before the loop and drains it
  // afterwards.
  webkit_web_context_register_uri_scheme(
      context, std::string(kScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Dispatcher*>(data)->Handle(request); },
      app.dispatcher.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitSettings* settings = webkit_settings_new_with_settings("enable-developer-extras", FALSE, nullptr);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);  // the view keeps it

  const GdkRGBA background = {12 / 255.0, 12 / 255.0, 13 / 255.0, 1.0};
  // This colour fills the view until the page has drawn something.
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), &app);
  return view;
}

void activate(GApplication*, gpointer data) {
  App& app = *static_cast<App*>(data);
  // A further activation only raises the window that is already there; building again would
  // replace the pickers under the hooks.
  if (app.window) {
    gtk_window_present(app.window);
    return;
  }
  if (GdkPixbuf* icon = loadIcon()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  installMenu(app);

  app.window = GTK_WINDOW(gtk_application_window_new(app.app));
  gtk_window_set_title(app.window, build::kAppName);
  gtk_window_set_default_size(app.window, 1280, 860);
  GdkGeometry hints{};
  hints.min_width = 980;
  hints.min_height = 680;
  gtk_window_set_geometry_hints(app.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(app.window, TRUE);
  gtk_window_set_decorated(app.window, TRUE);
  gtk_window_set_keep_above(app.window, FALSE);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(app.window), FALSE);

  app.pickers = std::make_unique<Pickers>(app.window);
  Pickers* pickers = app.pickers.get();
  // The hook keeps a plain pointer to the pickers, which belong to the App. It must not be called
  // once the App is gone, which is why Run resets it.
  app.server.Hooks.ChooseDir = [pickers](const std::string& title, const std::string& current) {
    return pickers->Open(FolderPicker(title, current));
  };
  app.server.Hooks.ChooseFile = [pickers](const std::string& title) { return pickers->Open(FirmwarePicker(title)); };
  app.server.Hooks.ChooseImage = [pickers](const std::string& title) { return pickers->Open(ImagePicker(title)); };
  // Captures nothing of the window, so Run can leave this hook in place when it clears the other
  // three.
  app.server.Hooks.OpenURL = [](const std::string& url) -> base::Result<> {
    if (auto ok = CheckWebURL(url); !ok) return ok;
    return platform::OpenWithDefault(url);
  };

  app.view = makeView(app);
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "delete-event", G_CALLBACK(deleteEvent), &app);
  g_signal_connect(app.window, "destroy", G_CALLBACK(windowDestroyed), &app);

#ifdef SP_WINDOW_PROBE
  InstallProbe(app);
#endif
  webkit_web_view_load_uri(app.view, std::string(kStartURL).c_str());
  gtk_widget_show_all(GTK_WIDGET(app.window));
}

void shutdown(GApplication*, gpointer data) {
  App& app = *static_cast<App*>(data);
  // GApplication emits this before g_application_run returns, so onQuit runs ahead of the clean-up
  // in Run.
  if (app.onQuit) app.onQuit();
}

}  // namespace

// Returns false when a device task refuses the quit. Destroying the window from code does not send
// delete-event, so the guard in deleteEvent would not be asked and the test has to be made here.
bool App::RequestQuit() {
  if (DeviceActive()) {
    base::LogLine("quit refused: a device task is running");
    return false;
  }
  if (window) gtk_widget_destroy(GTK_WIDGET(window));  // the last window: the application ends
  g_application_quit(G_APPLICATION(app));
  return true;
}

void App::ShowBusyBox() {
  // gtk_dialog_run spins its own event loop, so another close attempt can arrive while the box is
  // open. The flag keeps a second box from stacking on the first.
  if (busyBoxShown || !window) return;
  busyBoxShown = true;
  GtkWidget* box = gtk_message_dialog_new(window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", std::string(kBusyText).c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(kBusyTitle).c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  busyBoxShown = false;
}

base::Result<> Run(desktop::Server& server, std::function<bool()> deviceActive, std::function<void()> onQuit) {
  g_set_prgname("solvenar-plays");  // the window class, and the web engine's data folder name
  // GTK needs a display; say so plainly instead of its own warning.
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail("cannot open the window: no display available");
  g_set_application_name(build::kAppName);

  // Lives on this stack frame while signal handlers, actions and the view hold its address, so
  // everything that uses it has to end before Run returns.
  gtk::App app{server, std::move(deviceActive), std::move(onQuit)};
  app.dispatcher = std::make_unique<gtk::Dispatcher>(server);
  // Our own instance lock keeps the program single; the bus must not.
  app.app = gtk_application_new(gtk::kAppID, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app.app, "activate", G_CALLBACK(gtk::activate), &app);
  g_signal_connect(app.app, "shutdown", G_CALLBACK(gtk::shutdown), &app);

  // Interrupt and terminate ask to quit, like the menu: refused while a
  // device task runs. Start-up blocked them for its own waiting; take them
  // on this thread instead.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  guint sigint = g_unix_signal_add(SIGINT, gtk::stopSignal, &app);
  guint sigterm = g_unix_signal_add(SIGTERM, gtk::stopSignal, &app);
  // Unblocked only after both handlers are installed; a signal that was already pending would
  // otherwise meet the default action and end the process.
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);

  // The application gets a fixed argument list with just a name, so the real command line is not
  // parsed by GApplication.
  char arg0[] = "solvenar-plays";
  char* argv[] = {arg0, nullptr};
  int status = g_application_run(G_APPLICATION(app.app), 1, argv);

  // Blocked before the sources go, because GLib restores the default action when a signal's last
  // source is removed, and a late signal would then kill the clean-up.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  // Needed as well as the call in windowDestroyed, for a loop that ended without the window being
  // destroyed.
  if (app.pickers) app.pickers->Close();
  app.dispatcher->Drain();
  // The hooks point at this window's pickers; leave none dangling.
  server.Hooks.ChooseDir = nullptr;
  server.Hooks.ChooseFile = nullptr;
  server.Hooks.ChooseImage = nullptr;
  g_object_unref(app.app);
  if (status != 0) return base::Fail("the window's event loop ended with status " + std::to_string(status));
  return {};
}

}  // namespace gtk

}  // namespace window

// C linkage keeps the symbol's name unmangled, yet the parameters and the result are C++ types, so
// the caller must be built with a matching C++ ABI.
extern "C" base::Result<> sp_window_run(desktop::Server& server, std::function<bool()> deviceActive,
                                        std::function<void()> onQuit) {
  return window::gtk::Run(server, std::move(deviceActive), std::move(onQuit));
}
