// The host's file-opening socket: a Unix-domain socket in a directory only this user can enter,
// served on the main loop. The backend asks here (with the run's UI token) to open a file the
// user chose to open; the application that opens it is started by the host, as a link from the
// page is, and is therefore never part of the backend's tree.
//
// What is launched is exactly the file that was checked. The host opens the named file without
// following links and checks that descriptor (open_file_to_launch); the application is then
// given a name in this private directory, <dir>/file-XXXXXX/<the file's own name>, a link to
// /proc/<host>/fd/<n>. That magic link resolves to the open file itself, not to a path, so
// swapping the original name for a link after the check changes nothing the application sees;
// the private directory (0700, made by the host) is out of reach of whoever could swap it. The
// file keeps its name and extension for the application. (/proc/self would be the
// application's own table, and a running instance the file is handed to is yet another
// process.) The host keeps the descriptor a while for the application to open it.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/file_open_request.h"
#include "core/shell.h"

namespace halcyra {
namespace {

// Files launched lately whose descriptors are kept for their applications: at most this
// many, each at most this long (an application opens its file as it starts).
constexpr std::size_t kHeldFiles = 16;
constexpr unsigned kHeldSeconds = 600;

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
    // Requests still under way end now, unanswered; their callbacks run before the service goes.
    stopping_ = true;
    for (Request* request : pending_) g_cancellable_cancel(request->cancel);
    while (!pending_.empty()) g_main_context_iteration(nullptr, TRUE);
    if (service_ != nullptr) {
      g_socket_service_stop(service_);
      g_socket_listener_close(G_SOCKET_LISTENER(service_));
      g_signal_handlers_disconnect_by_data(service_, this);
      g_object_unref(service_);
    }
    while (!held_.empty()) release(held_.front());
    if (!address_.empty()) g_unlink(address_.c_str());
    if (!dir_.empty()) g_rmdir(dir_.c_str());
  }

  std::string address() const override { return address_; }
  void on_present(std::function<void()> present) override { present_ = std::move(present); }

  // What a host that was killed left behind. Only one host runs per user (the running-copy
  // guard is taken before this is made), so everything found is stale.
  static void remove_stale(const std::string& base) {
    GDir* dir = g_dir_open(base.c_str(), 0, nullptr);
    if (dir == nullptr) return;
    while (const gchar* name = g_dir_read_name(dir)) {
      if (!g_str_has_prefix(name, "halcyra-open-") || std::strlen(name) != 19) continue;
      const std::string path = base + "/" + name;
      remove_flat(path, "file-");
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
    guint timer = 0;
    bool timed_out = false;
    char buffer[1024];
  };

  // A launched file's descriptor and the private name its application was given.
  struct Held {
    GtkFileOpeningService* owner;
    OwnedFd fd;
    std::string dir;
    std::string link;
    guint timer = 0;
  };

  // Empties and removes each directory under `path` whose name starts with `prefix` (they hold
  // only the links this service makes; unlinking a link never touches its target).
  static void remove_flat(const std::string& path, const char* prefix) {
    GDir* dir = g_dir_open(path.c_str(), 0, nullptr);
    if (dir == nullptr) return;
    while (const gchar* name = g_dir_read_name(dir)) {
      if (!g_str_has_prefix(name, prefix)) continue;
      const std::string sub = path + "/" + name;
      if (GDir* inner = g_dir_open(sub.c_str(), 0, nullptr)) {
        while (const gchar* entry = g_dir_read_name(inner)) g_unlink((sub + "/" + entry).c_str());
        g_dir_close(inner);
      }
      g_rmdir(sub.c_str());
    }
    g_dir_close(dir);
  }

  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                              gpointer data) {
    auto* self = static_cast<GtkFileOpeningService*>(data);
    if (self->pending_.size() >= kMaxFileOpenConnections) {
      // The answer is small, so one blocking write to a local socket is fine.
      static constexpr char kBusy[] = "error: busy\n";
      GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
      g_output_stream_write_all(out, kBusy, sizeof kBusy - 1, nullptr, nullptr, nullptr);
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      return TRUE;
    }
    auto* request = new Request{self,
                                G_SOCKET_CONNECTION(g_object_ref(connection)),
                                g_cancellable_new(),
                                self->token_.copy(),
                                {},
                                0,
                                false,
                                {}};
    request->timer = g_timeout_add_seconds(kFileOpenReadSeconds, on_read_timeout, request);
    self->pending_.insert(request);
    read_more(request);
    return TRUE;
  }

  static gboolean on_read_timeout(gpointer data) {
    auto* request = static_cast<Request*>(data);
    request->timer = 0;
    request->timed_out = true;
    g_cancellable_cancel(request->cancel);  // The pending read ends, and with it the request.
    return G_SOURCE_REMOVE;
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
      finish(request, request->timed_out ? "error: the request did not arrive in time\n"
                                         : "error: cannot read the request\n");
      return;
    }
    if (got > 0) {
      request->text.append(request->buffer, static_cast<std::size_t>(got));
      if (request->text.size() <= kMaxFileOpenRequest) {
        read_more(request);
        return;
      }
    }
    // The whole request is here; from now on only the launch is waited for.
    if (request->timer != 0) g_source_remove(request->timer);
    request->timer = 0;
    std::string error;
    auto path = parse_file_open_request(request->text, request->token, error);
    if (path && path->native() == kPresentRequest) {
      if (request->owner->present_) request->owner->present_();
      finish(request, "ok\n");
      return;
    }
    std::optional<OwnedFd> file;
    if (path) file = open_file_to_launch(*path, error);
    std::string launch_path;
    if (!file || !request->owner->hold(std::move(*file), path->filename(), launch_path, error)) {
      finish(request, "error: " + error + "\n");
      return;
    }
    GFile* launched = g_file_new_for_path(launch_path.c_str());
    gchar* uri = g_file_get_uri(launched);
    g_object_unref(launched);
    g_app_info_launch_default_for_uri_async(uri, nullptr, request->cancel, on_launched, request);
    g_free(uri);
  }

  // Keeps `fd` and gives it the private name `launch_path` ending in `name` (see the top).
  bool hold(OwnedFd fd, const std::filesystem::path& name, std::string& launch_path,
            std::string& error) {
    std::string dir = dir_ + "/file-XXXXXX";
    if (g_mkdtemp_full(dir.data(), 0700) == nullptr) {
      error = "cannot prepare the file for its application";
      return false;
    }
    const std::string link = dir + "/" + name.string();
    const std::string target =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd.get());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      g_rmdir(dir.c_str());
      error = "cannot prepare the file for its application";
      return false;
    }
    if (held_.size() >= kHeldFiles) release(held_.front());
    auto* held = new Held{this, std::move(fd), dir, link, 0};
    held->timer = g_timeout_add_seconds(kHeldSeconds, on_held_expired, held);
    held_.push_back(held);
    launch_path = link;
    return true;
  }

  static gboolean on_held_expired(gpointer data) {
    auto* held = static_cast<Held*>(data);
    held->timer = 0;
    held->owner->release(held);
    return G_SOURCE_REMOVE;
  }

  void release(Held* held) {
    held_.erase(std::find(held_.begin(), held_.end(), held));
    if (held->timer != 0) g_source_remove(held->timer);
    g_unlink(held->link.c_str());
    g_rmdir(held->dir.c_str());
    delete held;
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
    if (!request->owner->stopping_)
      g_output_stream_write_all(out, answer.data(), answer.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(request->connection), nullptr, nullptr);
    if (request->timer != 0) g_source_remove(request->timer);
    g_object_unref(request->connection);
    g_object_unref(request->cancel);
    request->owner->pending_.erase(request);
    delete request;
  }

  const UiTokenState& token_;
  std::function<void()> present_;
  GSocketService* service_ = nullptr;
  std::set<Request*> pending_;
  std::deque<Held*> held_;
  bool stopping_ = false;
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
