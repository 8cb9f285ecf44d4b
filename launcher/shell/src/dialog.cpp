// The dialog facility: "open" shows a native file chooser, in folder mode when
// asked for a directory; any response other than accept is a cancel (null).
#include <string>

#include "shell_internal.h"

namespace zelkor::shell::detail {

using nlohmann::json;

// Opens a modal chooser over the window and answers later from its response signal, not before
// returning: an array of paths when multiple is set, otherwise the first path, and null on any
// response but accept.
void open_dialog(WindowState& window, const CommandRequest& request) {
  json options = request.args.value("options", json::object());
  // A non-object options value counts as empty, so every option takes its default.
  if (!options.is_object()) options = json::object();
  bool directory = options.value("directory", false) == true;
  bool multiple = options.value("multiple", false) == true;
  // A missing or non-string title falls back to a default that depends on folder mode.
  std::string title = options.contains("title") && options["title"].is_string()
                          ? options["title"].get<std::string>()
                          : std::string(directory ? "Choose a folder" : "Open");

  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), window.window, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options["defaultPath"].get<std::string>().c_str());
  }
  struct Pending {
    Reply reply;
    bool multiple;
  };
  // The heap copy of the reply is deleted by the closure's destroy notify when the handler is
  // disconnected, as happens when the chooser is finalized.
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        auto* waiting = static_cast<Pending*>(data);
        json answer;  // null: cancelled, or any response but accept
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
          json chosen = json::array();
          for (GSList* item = files; item != nullptr; item = item->next) {
            chosen.push_back(static_cast<const char*>(item->data));
          }
          g_slist_free_full(files, g_free);
          if (waiting->multiple) {
            answer = std::move(chosen);
          } else if (!chosen.empty()) {
            // An accepted chooser with no files in single mode leaves the answer null.
            answer = chosen.front();
          }
        }
        waiting->reply.resolve(std::move(answer));
        // Releases the reference from gtk_file_chooser_native_new once the response has been
        // answered.
        g_object_unref(native);
      }),
      new Pending{request.reply, multiple}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace zelkor::shell::detail
