// Baseline for the host start-up benchmark: a bare WebKitGTK window of the same
// size showing the same page files, read straight from disk on each request (no
// embedding, no policy, no bridge). At the page's load event it runs the script
// in HALCYRA_TEST_PROBE_JS, as the host's test build does, and prints its result
// as "[bench] probe: <json>". A custom scheme is used because module scripts do
// not run from file: URLs.
// Without a token the page finds no host bridge and shows its "backend unreachable"
// state. With HALCYRA_BENCH_UI_TOKEN set, a minimal bridge answers the page's token
// request with it, so the page runs live against a backend the benchmark started.
//   halcyra_bench_bare_window <ui-dist-dir>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_root;

const char* type_for(const std::string& path) {
  auto ends = [&](const char* ext) {
    std::string e(ext);
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  gchar* data = nullptr;
  gsize size = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((g_root + path).c_str(), &data, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type_for(path));
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_probe_done(GObject* source, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, nullptr);
  char* json = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
  std::printf("[bench] probe: %s\n", json != nullptr ? json : "null");
  std::fflush(stdout);
  g_free(json);
  if (value != nullptr) g_object_unref(value);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* body = std::getenv("HALCYRA_TEST_PROBE_JS");
  webkit_web_view_call_async_javascript_function(view, body != nullptr ? body : "return 1;", -1,
                                                 nullptr, nullptr, nullptr, nullptr, on_probe_done,
                                                 nullptr);
}

// Answers "get_ui_token" with the given token and refuses anything else.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer token) {
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  char* name = jsc_value_is_string(cmd) ? jsc_value_to_string(cmd) : nullptr;
  if (name != nullptr && std::string(name) == "get_ui_token") {
    JSCValue* answer =
        jsc_value_new_string(jsc_value_get_context(value), static_cast<const char*>(token));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  } else {
    webkit_script_message_reply_return_error_message(reply, "not available");
  }
  g_free(name);
  g_object_unref(cmd);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <ui-dist-dir>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", on_request, nullptr, nullptr);
  GtkWidget* view = nullptr;
  if (const char* token = std::getenv("HALCYRA_BENCH_UI_TOKEN"); token != nullptr && *token) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "halcyra",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::halcyra",
                     G_CALLBACK(on_bridge_message), const_cast<char*>(token));
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, nullptr));
    g_object_unref(content);
  } else {
    view = webkit_web_view_new_with_context(context);
  }
  g_object_unref(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
