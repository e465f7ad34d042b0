// Native dialogs that do not block: the answer comes through the callback.
#include <gtk/gtk.h>

#include <memory>

#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {
namespace {

// Maps the platform's kinds to GTK's; a value outside the three cases falls through to the plain
// information look.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

GtkWidget* make_dialog(const std::string& title, const std::string& message, MessageKind kind,
                       GtkButtonsType buttons) {
  // The text goes in as an argument, never as a format string.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind), buttons,
                                             "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

// Moves the callback to the heap because the dialog outlives this call; it is freed with the
// signal closure once the dialog is gone. Returns without waiting for an answer.
void show(GtkWidget* dialog, std::function<void(bool)> answered) {
  auto* callback = new std::function<void(bool)>(std::move(answered));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto& done = *static_cast<std::function<void(bool)>*>(data);
        // The dialog goes before the callback runs, so a callback that opens another dialog does
        // not find this one still up. GLib holds the closure while it emits the signal, so `done`
        // stays valid here.
        gtk_widget_destroy(GTK_WIDGET(self));
        // Only the OK button gives true: Cancel and closing the window, which GTK reports as
        // GTK_RESPONSE_DELETE_EVENT, both give false.
        if (done) done(response == GTK_RESPONSE_OK);
      }),
      callback,
      [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      G_CONNECT_DEFAULT);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

class GtkDialogs : public Dialogs {
 public:
  void message(const std::string& title, const std::string& message, MessageKind kind,
               std::function<void()> closed) override {
    // The answer is dropped, so `closed` runs whether the user pressed OK or closed the window.
    show(make_dialog(title, message, kind, GTK_BUTTONS_OK), [closed = std::move(closed)](bool) {
      if (closed) closed();
    });
  }
  void confirm(const ConfirmOptions& options, std::function<void(bool)> answered) override {
    GtkWidget* dialog = make_dialog(options.title, options.message, options.kind, GTK_BUTTONS_NONE);
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
    // Cancel is the default button, so pressing Enter at once does not confirm.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    show(dialog, std::move(answered));
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs() {
  return std::make_shared<GtkDialogs>();
}

}  // namespace desktop::platform::linux
