// The host's file-opening socket: a Unix-domain socket in a directory only this user can enter,
// served on the main loop. The backend asks here (with the run's UI token) to open a file the
// user chose to open; the application that opens it is started by the host, as a link from the
// page is, and is therefore never part of the backend's tree.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "core/file_open_request.h"
#include "core/shell.h"

namespace halcyra {
namespace {

class GtkFileOpeningService final : public FileOpeningService {
 public:
  explicit GtkFileOpeningService(const UiTokenState& token) : token_(token) {}

  bool start(std::string& error) {
    std::string base = g_get_user_runtime_dir();
    remove_stale(base);
    std::string dir_template = base + "/halcyra-open-XXXXXX";
    // mkdtemp makes the directory for this user alone.
    if (g_mkdtemp_full(dir_template.data(), 0700) == nullptr) {
      error = "cannot make the file-opening directory in " + base;
      return false;
    }
    dir_ = dir_template;
    address_ = dir_ + "/open";
    service_ = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(address_.c_str());
    GError* gerror = nullptr;
    const bool added =
        g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &gerror);
    g_object_unref(address);
    if (!added) {
      error = std::string("cannot listen for file-opening requests: ") + gerror->message;
      g_error_free(gerror);
      return false;
    }
    g_signal_connect(service_, "incoming", G_CALLBACK(on_incoming), this);
    g_socket_service_start(service_);
    return true;
  }

  ~GtkFileOpeningService() override {
    // Requests still under way end now; their callbacks run before the service goes.
    for (Request* request : pending_) g_cancellable_cancel(request->cancel);
    while (!pending_.empty()) g_main_context_iteration(nullptr, TRUE);
    if (service_ != nullptr) {
      g_socket_service_stop(service_);
      g_socket_listener_close(G_SOCKET_LISTENER(service_));
      g_signal_handlers_disconnect_by_data(service_, this);
      g_object_unref(service_);
    }
    if (!address_.empty()) g_unlink(address_.c_str());
    if (!dir_.empty()) g_rmdir(dir_.c_str());
  }

  std::string address() const override { return address_; }

  // Sockets a host that was killed left behind. Only one host runs per user (the running-copy
  // guard is taken before this is made), so every one found is stale.
  static void remove_stale(const std::string& base) {
    GDir* dir = g_dir_open(base.c_str(), 0, nullptr);
    if (dir == nullptr) return;
    while (const gchar* name = g_dir_read_name(dir)) {
      if (!g_str_has_prefix(name, "halcyra-open-") || std::strlen(name) != 19) continue;
      const std::string path = base + "/" + name;
      g_unlink((path + "/open").c_str());
      g_rmdir(path.c_str());
    }
    g_dir_close(dir);
  }

 private:
  // One connection's request, read to its end (the client shuts down its side).
  struct Request {
    GtkFileOpeningService* owner;
    GSocketConnection* connection;
    GCancellable* cancel;
    std::string token;
    std::string text;
    char buffer[1024];
  };

  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                              gpointer data) {
    auto* self = static_cast<GtkFileOpeningService*>(data);
    auto* request = new Request{self,
                                G_SOCKET_CONNECTION(g_object_ref(connection)),
                                g_cancellable_new(),
                                self->token_.copy(),
                                {},
                                {}};
    self->pending_.insert(request);
    read_more(request);
    return TRUE;
  }

  static void read_more(Request* request) {
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(request->connection));
    g_input_stream_read_async(in, request->buffer, sizeof request->buffer, G_PRIORITY_DEFAULT,
                              request->cancel, on_read, request);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<Request*>(data);
    const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (got < 0) {
      finish(request, "error: cannot read the request\n");
      return;
    }
    if (got > 0) {
      request->text.append(request->buffer, static_cast<std::size_t>(got));
      if (request->text.size() <= kMaxFileOpenRequest) {
        read_more(request);
        return;
      }
    }
    std::string error;
    auto path = parse_file_open_request(request->text, request->token, error);
    if (path && !file_may_be_opened(*path)) error = "not a plain file named as it is";
    if (!path || !error.empty()) {
      finish(request, "error: " + error + "\n");
      return;
    }
    GFile* file = g_file_new_for_path(path->c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    g_app_info_launch_default_for_uri_async(uri, nullptr, request->cancel, on_launched, request);
    g_free(uri);
  }

  static void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<Request*>(data);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
      finish(request, "ok\n");
      return;
    }
    std::string answer = std::string("error: ") + (error ? error->message : "cannot open");
    if (error != nullptr) g_error_free(error);
    finish(request, answer + "\n");
  }

  // Answers and closes. The answer is small, so one blocking write to a local socket is fine.
  static void finish(Request* request, const std::string& answer) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(request->connection));
    if (!g_cancellable_is_cancelled(request->cancel))
      g_output_stream_write_all(out, answer.data(), answer.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(request->connection), nullptr, nullptr);
    g_object_unref(request->connection);
    g_object_unref(request->cancel);
    request->owner->pending_.erase(request);
    delete request;
  }

  const UiTokenState& token_;
  GSocketService* service_ = nullptr;
  std::set<Request*> pending_;
  std::string dir_;
  std::string address_;
};

}  // namespace

std::unique_ptr<FileOpeningService> make_file_opening_service(const UiTokenState& token,
                                                              std::string& error) {
  auto service = std::make_unique<GtkFileOpeningService>(token);
  if (!service->start(error)) return nullptr;
  return service;
}

}  // namespace halcyra
