/*
 * Answers requests on the halcyra scheme from the page table. Once register_page_scheme has tied
 * the scheme to a web context, on_page_request asks a PageServer for each requested path and wraps
 * the body, status and headers in a WebKit response. WebKit takes its own references, so the local
 * ones are dropped at the end.
 */
#include <libsoup/soup.h>

#include "core/page_server.h"
#include "core/page_table.h"
#include "gtk_shell.h"

namespace halcyra::gtk {
namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  // Built on the first request and reused for later ones.
  static const PageServer server(kPageFiles, kPageFileCount, kPageScriptHash);
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse page = server.serve(path != nullptr ? path : "");

  // Moved to the heap so that the bytes can point into it without a copy; the string is deleted
  // with the last reference to them.
  auto* text = new std::string(std::move(page.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  // Setting the header map drops the content type, so it goes in the map too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", page.content_type.c_str());
  if (!page.content_security_policy.empty()) {
    soup_message_headers_replace(headers, "Content-Security-Policy",
                                 page.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "halcyra", on_page_request, nullptr, nullptr);
}

}  // namespace halcyra::gtk
