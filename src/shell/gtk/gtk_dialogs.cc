// Native file and folder dialogs. Callers are worker threads (a call from the page); the dialog
// itself lives on the window thread and answers asynchronously, so the main loop keeps running
// (events, other calls) while it is open and closing the window releases the waiting caller.
#include <algorithm>

#include "shell/gtk/gtk_shell_impl.h"

namespace drovelin {
namespace {

using Impl = GtkShell::Impl;

struct ChooserState {
  Impl* shell;
  std::shared_ptr<DialogAnswer> answer;
};

std::vector<std::string> ChosenPaths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) {
    paths.emplace_back(static_cast<const char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return paths;
}

void OnChooserResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<ChooserState*>(data);
  Impl* s = state->shell;
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = ChosenPaths(GTK_FILE_CHOOSER(dialog));
  state->answer->Finish(std::move(paths));
  {
    std::lock_guard lock(s->mu);
    std::erase(s->waiting, state->answer);
  }
  auto& open = s->dialogs;
  open.erase(
      std::remove_if(open.begin(), open.end(),
                     [dialog](const auto& d) { return GTK_NATIVE_DIALOG(d.first) == dialog; }),
      open.end());
  // Released once this handler has returned; the state goes with the dialog.
  g_object_unref(dialog);
}

void FreeState(gpointer data, GClosure*) {
  delete static_cast<ChooserState*>(data);
}

}  // namespace

Result<std::vector<std::string>> GtkShell::Impl::Choose(const std::string& title,
                                                        GtkFileChooserAction action,
                                                        bool multiple) {
  auto answer = std::make_shared<DialogAnswer>();
  {
    std::lock_guard lock(mu);
    if (!alive) return Errorf("the window is not open");
    // Waiting here on the window thread would stop the very loop that shows the dialog.
    if (std::this_thread::get_id() == window_thread) {
      return Errorf("a dialog cannot be opened from the window's own thread");
    }
    waiting.push_back(answer);
  }
  bool posted = Post(
      [this, title, action, multiple, answer] { ShowChooser(title, action, multiple, answer); });
  if (!posted) answer->Finish(Errorf("the window was closed"));
  return answer->Wait();
}

void GtkShell::Impl::ShowChooser(const std::string& title, GtkFileChooserAction action,
                                 bool multiple, std::shared_ptr<DialogAnswer> answer) {
  if (!window) {
    answer->Finish(Errorf("the window was closed"));
    return;
  }
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open";
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window), action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  g_signal_connect_data(native, "response", G_CALLBACK(OnChooserResponse),
                        new ChooserState{this, answer}, FreeState, GConnectFlags(0));
  dialogs.emplace_back(native, answer);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace drovelin
