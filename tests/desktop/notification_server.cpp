// A desktop notification server for tests: owns org.freedesktop.Notifications on the session bus
// named by DBUS_SESSION_BUS_ADDRESS and prints what it is asked, one line each:
//   ready
//   notify {"id", "replaces_id", "app_name", "app_icon", "summary", "body", "actions", "hints"}
//   close ID
// and takes commands on standard input: "invoke ID ACTION" (the user clicked an action),
// "dismiss ID" (the user closed it).
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// GDBus checks each incoming call against this description before on_call runs, so a method not
// listed here, or one with other argument types, gets an error reply and never reaches the
// handler. A changed signature here needs the same change in the format strings of on_call and
// on_input.
const char kIntrospection[] = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

GDBusConnection* connection = nullptr;
// Raised before use, so the first notification gets 1; 0 is kept free because replaces_id 0 asks
// for a new one. A replacement keeps its id and leaves the counter alone: with last_id at 2, a
// call replacing 5 answers 5 and the next new one is 3.
guint32 last_id = 0;
// Bytes read but not yet handled, kept between on_input calls because a command may arrive in
// pieces.
std::string input;

void emit(const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, signal, parameters,
                                nullptr);
}

// The result is a JSON string holding GVariant's text form, not a typed JSON value: a boolean hint
// becomes "true", and a plain string hint keeps its own single quotes inside the JSON string.
nlohmann::json to_json(GVariant* value) {
  gchar* text = g_variant_print(value, FALSE);
  nlohmann::json out = text;
  g_free(text);
  return out;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariant *actions, *hints;
    gint32 timeout;
    // The & strings point into parameters and must not be freed, while the @ values are new
    // references, released below once both loops are done.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    guint32 id = replaces != 0 ? replaces : ++last_id;
    nlohmann::json line = {{"id", id},
                           {"replaces_id", replaces},
                           {"app_name", app},
                           {"app_icon", icon},
                           {"summary", summary},
                           {"body", body},
                           {"actions", nlohmann::json::array()}};
    GVariantIter iter;
    const gchar* action;
    g_variant_iter_init(&iter, actions);
    while (g_variant_iter_next(&iter, "&s", &action)) line["actions"].push_back(action);
    GVariant* value;
    const gchar* key;
    // The "hints" key appears with the first hint, so a call with none prints a line without it,
    // whereas "actions" is there even when empty.
    g_variant_iter_init(&iter, hints);
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      line["hints"][key] = to_json(value);
      g_variant_unref(value);
    }
    g_variant_unref(actions);
    g_variant_unref(hints);
    // dump() escapes line breaks inside the texts, which keeps one call on one line, and endl
    // flushes so a reader on a pipe sees it at once.
    std::cout << "notify " << line.dump() << std::endl;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    guint32 id;
    g_variant_get(parameters, "(u)", &id);
    std::cout << "close " << id << std::endl;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Sent after the reply, for whatever id was given, as no list of open notifications is kept.
    // Reason 3 marks a close the application asked for, where dismiss sends 2.
    emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "test", "halcyra", "1", "1.2"));
  }
}

// Runs when standard input has data or has ended. End of input or a read error quits the main
// loop, so closing the pipe ends the server.
gboolean on_input(gint fd, GIOCondition, gpointer loop) {
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  input.append(buffer, static_cast<std::size_t>(n));
  for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
    std::istringstream line(input.substr(0, nl));
    input.erase(0, nl + 1);
    std::string command, action;
    guint32 id = 0;
    line >> command >> id >> action;
    if (command == "invoke") emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
    if (command == "dismiss") emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
    // Printed for every line, even an unknown command, once its signal, if it has one, has been
    // handed to the connection.
    std::cout << "done " << command << std::endl;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) {
    std::cerr << "notification-server: " << error->message << std::endl;
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is in place before the name is requested, so a client that sees the name owned can
  // call it straight away.
  g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { std::cout << "ready" << std::endl; },
      [](GDBusConnection*, const gchar*, gpointer loop) {
        std::cerr << "notification-server: name taken" << std::endl;
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
      },
      loop, nullptr);
  g_unix_fd_add(STDIN_FILENO, G_IO_IN, on_input, loop);
  g_main_loop_run(loop);
  g_dbus_node_info_unref(node);
  return 0;
}
