// GTK's native file and message dialogs for the "dialog" plugin. Every call
// here is on the GTK thread; a dialog is shown and the thread goes on.

#include "gtk_shell.hpp"
#include "vorn/shell/plugins/dialog_plugin.hpp"

namespace vorn::shell {

namespace {

using DJson = nlohmann::ordered_json;

// One open dialog, owned by its signal handlers until it is answered.
struct OpenDialog {
  DialogAnswer answer;
  GObject* dialog = nullptr;  // a GtkNativeDialog or a GtkWidget, a reference owned here
  bool native = false;
  GtkWidget* parent = nullptr;
  // Zero means not connected, as GLib's handler ids are above zero.
  gulong parent_destroyed = 0;
  bool multiple = false;
  // Picks the answer given when the parent goes: false for a message, null for files.
  bool message = false;
};

// Answers once, then releases the dialog and this record.
void finish(OpenDialog* d, DJson answer) {
  if (d->parent != nullptr && d->parent_destroyed != 0) g_signal_handler_disconnect(d->parent, d->parent_destroyed);
  // Taken out first, because the record is deleted before the reply runs; the reply may then open
  // another dialog or close the parent without meeting a half-released one.
  DialogAnswer reply = std::move(d->answer);
  // Comes before the destroy, so that no signal sent during it can call finish() again with this
  // record.
  g_signal_handlers_disconnect_by_data(d->dialog, d);
  if (d->native) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d->dialog));
  } else {
    gtk_widget_destroy(GTK_WIDGET(d->dialog));
  }
  g_object_unref(d->dialog);
  delete d;
  reply(std::move(answer));
}

// The parent went first, so the dialog is answered as if it had been cancelled.
void parent_destroyed_cb(GtkWidget*, gpointer data) {
  auto* d = static_cast<OpenDialog*>(data);
  d->parent = nullptr;  // gone: nothing to disconnect from
  finish(d, d->message ? DJson(false) : DJson(nullptr));
}

// Null when nothing usable was chosen. With multiple set, one file /a still gives ["/a"]; without
// it, the plain text "/a".
DJson chosen_files(GtkFileChooser* chooser, bool multiple) {
  GSList* files = gtk_file_chooser_get_files(chooser);
  DJson list = DJson::array();
  for (GSList* f = files; f != nullptr; f = f->next) {
    char* path = g_file_get_path(G_FILE(f->data));
    // A file with no local path gives null here and is left out.
    if (path != nullptr) list.push_back(std::string(path));
    g_free(path);
  }
  g_slist_free_full(files, g_object_unref);
  if (list.empty()) return nullptr;
  return multiple ? list : list[0];
}

void file_response_cb(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<OpenDialog*>(data);
  // Cancelling and closing the dialog both give null.
  DJson answer = response == GTK_RESPONSE_ACCEPT ? chosen_files(GTK_FILE_CHOOSER(dialog), d->multiple) : DJson(nullptr);
  finish(d, std::move(answer));
}

void message_response_cb(GtkDialog*, gint response, gpointer data) {
  // Closing the window sends another response than the OK button, so it counts as false.
  finish(static_cast<OpenDialog*>(data), DJson(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_ACCEPT));
}

void watch_parent(OpenDialog* d, GtkWidget* parent) {
  // The record then keeps its null parent and zero id, and finish() skips the disconnect.
  if (parent == nullptr) return;
  d->parent = parent;
  d->parent_destroyed = g_signal_connect(parent, "destroy", G_CALLBACK(parent_destroyed_cb), d);
}

void show_file_dialog(GtkWidget* parent, const DialogRequest& r, DialogAnswer answer) {
  const bool save = r.kind == DialogRequest::Kind::Save;
  GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = !r.title.empty() ? r.title.c_str() : save ? "Save File" : "Open File";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title, parent != nullptr ? GTK_WINDOW(parent) : nullptr,
                                                              action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, !save && r.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (r.default_path) {
    std::filesystem::path p(*r.default_path);
    std::error_code ec;
    // A default path /d/a.txt that is not a folder opens /d, and a save also proposes a.txt as the
    // name. The error_code form makes a path that cannot be examined count as no folder instead of
    // throwing.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (save && p.has_filename()) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    }
  }
  for (const auto& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions are expected without the dot: png becomes *.png.
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The reference from gtk_file_chooser_native_new passes to the record here, and finish() drops
  // it. The values go by field order, so reordering OpenDialog changes their meaning here and in
  // show_message_dialog.
  auto* d = new OpenDialog{std::move(answer), G_OBJECT(chooser), true, nullptr, 0, r.multiple, false};
  g_signal_connect(chooser, "response", G_CALLBACK(file_response_cb), d);
  watch_parent(d, parent);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Not destroyed with its parent by GTK: the parent's "destroy" handler answers
// the call and destroys the dialog itself, and the record's own reference
// keeps the dialog valid until then.
void show_message_dialog(GtkWidget* parent, const DialogRequest& r, DialogAnswer answer) {
  GtkMessageType type = r.level == "error" ? GTK_MESSAGE_ERROR : r.level == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // The text goes through %s, so a percent sign in it is shown as it is.
  GtkWidget* dialog = gtk_message_dialog_new(parent != nullptr ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_NONE, "%s", r.message.c_str());
  // GTK owns the reference a new top-level window starts with, so the record takes a second.
  g_object_ref(dialog);
  if (!r.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
  // With no cancel label only the OK button is offered.
  if (!r.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), r.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), r.ok_label.empty() ? "_OK" : r.ok_label.c_str(), GTK_RESPONSE_OK);
  auto* d = new OpenDialog{std::move(answer), G_OBJECT(dialog), false, nullptr, 0, false, true};
  g_signal_connect(dialog, "response", G_CALLBACK(message_response_cb), d);
  watch_parent(d, parent);
  gtk_widget_show_all(dialog);
}

}  // namespace

DialogHost gtk_dialogs() {
  DialogHost host;
  host.show = [](AppHandle& app, const std::string& label, const DialogRequest& request, DialogAnswer answer) {
    // If the label gives no GTK window handle, the dialog opens without a parent and only its own
    // response answers it.
    auto window = app.get_window(label);
    auto* handle = dynamic_cast<gtk::GtkWindowHandle*>(window.get());
    GtkWidget* parent = handle != nullptr ? handle->native() : nullptr;
    if (request.kind == DialogRequest::Kind::Message) {
      show_message_dialog(parent, request, std::move(answer));
    } else {
      show_file_dialog(parent, request, std::move(answer));
    }
  };
  return host;
}

}  // namespace vorn::shell
