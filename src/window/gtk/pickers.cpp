// Native folder and file pickers. The API asks for them on a request thread;
// the dialog itself must run on the main thread, so the request thread posts
// a job there and waits for its answer.

#include <string>

#include "window/gtk/app.h"

namespace window::gtk {

// Carries one picker request from the waiting thread to the main thread and its answer back. Open
// posts the job, show builds the dialog for it, and the promise is fulfilled once: by show if
// closing came first, by response when the user finishes, or by Close. While a dialog is up, open_
// keeps its job alive, because the signal handler holds only a raw pointer.
struct Pickers::Job {
  Pickers* owner;
  PickerSpec spec;
  std::promise<base::Result<std::string>> answer;
  GtkFileChooserNative* dialog = nullptr;
};

base::Result<std::string> Pickers::Open(const PickerSpec& spec) {
  // On the main thread the wait below could never end.
  if (g_main_context_is_owner(g_main_context_default())) {
    return base::Fail("a file picker cannot be opened from the interface thread");
  }
  auto job = std::make_shared<Job>();
  job->owner = this;
  job->spec = spec;
  auto answer = job->answer.get_future();
  {
    // The lock is released before the wait below, since show and Close take the same mutex on the
    // main thread.
    std::lock_guard lock(mu_);
    if (closed_) return std::string();
  }
  // The idle source gets a heap-allocated reference of its own, which show takes over and frees.
  g_idle_add(show, new std::shared_ptr<Job>(job));
  return answer.get();
}

gboolean Pickers::show(gpointer data) {
  std::unique_ptr<std::shared_ptr<Job>> holder(static_cast<std::shared_ptr<Job>*>(data));
  std::shared_ptr<Job> job = *holder;
  Pickers* self = job->owner;
  {
    // Close may have run after the check in Open and before this callback, so closed_ is tested
    // again; the request thread is already waiting and must get an answer.
    std::lock_guard lock(self->mu_);
    if (self->closed_) {
      job->answer.set_value(std::string());
      return G_SOURCE_REMOVE;
    }
  }
  const PickerSpec& spec = job->spec;
  job->dialog = gtk_file_chooser_native_new(
      spec.title.c_str(), self->parent_,
      spec.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(job->dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(job->dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!spec.startFolder.empty()) gtk_file_chooser_set_current_folder(chooser, spec.startFolder.c_str());
  if (!spec.filterName.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, spec.filterName.c_str());
    for (const auto& pattern : spec.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  g_signal_connect(job->dialog, "response", G_CALLBACK(response), job.get());
  self->open_.push_back(job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(job->dialog));
  return G_SOURCE_REMOVE;
}

void Pickers::response(GtkNativeDialog* dialog, gint id, gpointer data) {
  Job* raw = static_cast<Job*>(data);
  Pickers* self = raw->owner;
  // This local reference keeps the job alive once erase drops the one in open_; raw is still used
  // afterwards.
  std::shared_ptr<Job> job;
  for (auto it = self->open_.begin(); it != self->open_.end(); ++it) {
    if (it->get() == raw) {
      job = *it;
      self->open_.erase(it);
      break;
    }
  }
  if (!job) return;  // already answered by Close
  std::string path;
  if (id == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  job->answer.set_value(std::move(path));
  g_signal_handlers_disconnect_by_data(dialog, raw);
  g_object_unref(dialog);
}

void Pickers::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Disconnecting before the destroy keeps response from running for a job that is answered here,
  // as a promise accepts only one value.
  auto open = std::move(open_);
  open_.clear();
  for (auto& job : open) {
    g_signal_handlers_disconnect_by_data(job->dialog, job.get());
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(job->dialog));
    g_object_unref(job->dialog);
    job->answer.set_value(std::string());
  }
}

}  // namespace window::gtk
