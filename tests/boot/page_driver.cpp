#include "tests/boot/page_driver.hpp"

#include <gio/gio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "libs/vorn-shell/src/gtk/gobject_ptr.hpp"

namespace vorn::boot_test {

namespace {

using namespace std::chrono_literals;

// The calls of the AT-SPI protocol are made directly over the accessibility
// bus with synchronous D-Bus calls: no event listeners, no cache, so nothing
// runs between a call and its answer.
constexpr int kCallTimeoutMs = 5000;

// Role numbers of the protocol (AtspiRole).
enum Role : guint32 {
  kCheckBox = 7,
  kComboBox = 11,
  kFileChooser = 19,
  kList = 31,
  kPushButton = 43,
  kTableCell = 56,
  kText = 61,
  kEntry = 79,
  kTableRow = 90,
  kDocumentWeb = 95,
};

// State bits of the protocol (AtspiStateType), in the first word.
constexpr guint32 kEditable = 1u << 7;
constexpr guint32 kFocused = 1u << 12;
constexpr guint32 kShowing = 1u << 25;

// One element: the bus name of the process that shows it and its path.
struct Node {
  std::string bus, path;
};

void unref_variant(GVariant* v) {
  if (v != nullptr) g_variant_unref(v);
}
using Reply = std::unique_ptr<GVariant, decltype(&unref_variant)>;

}  // namespace

struct PageDriver::Impl {
  pid_t pid;
  shell::GObjectPtr<GDBusConnection> bus;
  std::optional<Node> program;  // the program's application element, once found
  std::string last_failure;

  // `args` (floating, or null) is consumed. Null when the call failed.
  Reply call(const Node& n, const char* interface, const char* method, GVariant* args, const char* reply_type) {
    if (!bus) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return Reply(nullptr, &unref_variant);
    }
    GVariant* r = g_dbus_connection_call_sync(bus.get(), n.bus.c_str(), n.path.c_str(), interface, method, args,
                                              reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    return Reply(r, &unref_variant);
  }

  bool connect() {
    if (bus) return true;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session == nullptr) return false;
    auto owned = shell::GObjectPtr<GDBusConnection>::adopt(session);
    GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                              nullptr, nullptr);
    if (r == nullptr) return false;
    const gchar* address = nullptr;
    g_variant_get(r, "(&s)", &address);
    GDBusConnection* a11y = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(r);
    if (a11y == nullptr) return false;
    bus = shell::GObjectPtr<GDBusConnection>::adopt(a11y);
    return true;
  }

  Reply property(const Node& n, const char* name) {
    return call(n, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.a11y.atspi.Accessible", name),
                "(v)");
  }

  // By index: the web view's page lives in another process, which only the
  // index lookup reaches.
  std::vector<Node> children(const Node& n) {
    std::vector<Node> out;
    auto count = property(n, "ChildCount");
    if (!count) return out;
    GVariant* v = nullptr;
    g_variant_get(count.get(), "(v)", &v);
    const gint32 total = g_variant_is_of_type(v, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(v) : 0;
    g_variant_unref(v);
    for (gint32 i = 0; i < total; ++i) {
      if (auto c = child_at(n, i)) out.push_back(std::move(*c));
    }
    return out;
  }

  std::optional<Node> child_at(const Node& n, gint32 index) {
    auto r = call(n, "org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(i)", index), "((so))");
    if (!r) return std::nullopt;
    const gchar* bus_name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(r.get(), "((&s&o))", &bus_name, &path);
    return Node{bus_name, path};
  }

  guint32 role(const Node& n) {
    auto r = call(n, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)");
    if (!r) return 0;
    guint32 value = 0;
    g_variant_get(r.get(), "(u)", &value);
    return value;
  }

  // The first word of the element's state set.
  guint32 states(const Node& n) {
    auto r = call(n, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
    if (!r) return 0;
    GVariantIter* words = nullptr;
    g_variant_get(r.get(), "(au)", &words);
    guint32 first = 0;
    if (words != nullptr) {
      (void)g_variant_iter_next(words, "u", &first);
      g_variant_iter_free(words);
    }
    return first;
  }

  std::string name(const Node& n) {
    auto r = property(n, "Name");
    if (!r) return {};
    GVariant* v = nullptr;
    g_variant_get(r.get(), "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
    g_variant_unref(v);
    return out;
  }

  // The element's own text, without the characters that stand for child
  // elements (U+FFFC); empty when it has none.
  std::string text(const Node& n) {
    auto r = call(n, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)");
    if (!r) return {};
    const gchar* s = nullptr;
    g_variant_get(r.get(), "(&s)", &s);
    std::string raw = s, out;
    for (std::size_t pos = 0; pos < raw.size();) {
      if (raw.compare(pos, 3, "\xEF\xBF\xBC") == 0) {
        pos += 3;
        continue;
      }
      out += raw[pos++];
    }
    return out;
  }

  bool method_true(const Node& n, const char* interface, const char* method, GVariant* args) {
    auto r = call(n, interface, method, args, "(b)");
    if (!r) return false;
    gboolean ok = FALSE;
    g_variant_get(r.get(), "(b)", &ok);
    return ok != FALSE;
  }

  // Depth first; `visit` returns false to skip the element's children.
  void walk(const Node& n, const std::function<bool(const Node&)>& visit, int depth = 0) {
    if (depth > 64 || !visit(n)) return;
    for (const auto& c : children(n)) walk(c, visit, depth + 1);
  }

  // The first match outside the page's event list (long, and never searched).
  std::optional<Node> find_first(const Node& root, const std::function<bool(const Node&)>& match) {
    std::optional<Node> hit;
    walk(root, [&](const Node& n) {
      if (hit || role(n) == kList) return false;
      if (match(n)) {
        hit = n;
        return false;
      }
      return true;
    });
    return hit;
  }

  bool type_into(const Node& n, const std::string& keys, unsigned long window);
  bool retype(const std::function<std::optional<Node>()>& find_field, const std::string& text, unsigned long window);

  std::optional<pid_t> pid_of(const std::string& bus_name) {
    auto r = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                  "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
    if (!r) return std::nullopt;
    guint32 p = 0;
    g_variant_get(r.get(), "(u)", &p);
    return static_cast<pid_t>(p);
  }

  // The text field the user types into in the program's open file dialog
  // (its location field), found afresh.
  std::optional<Node> dialog_field() {
    if (!connect()) return std::nullopt;
    for (const auto& app : children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
      if (pid_of(app.bus) != pid) continue;
      for (const auto& top : children(app)) {
        if (role(top) != kFileChooser) continue;
        if (auto field = find_first(top, [&](const Node& n) {
              return role(n) == kText && (states(n) & (kShowing | kEditable)) == (kShowing | kEditable);
            }))
          return field;
      }
    }
    return std::nullopt;
  }

  // How the program ended, once it has: its page is then gone for good and
  // waiting for it is pointless. The test reaps it later, so the status is
  // only looked at (WNOWAIT).
  std::optional<std::string> program_end() {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
      return std::nullopt;
    if (info.si_code == CLD_EXITED) return "the program exited with status " + std::to_string(info.si_status);
    return "the program was ended by signal " + std::to_string(info.si_status);
  }

  // The program's web document, found afresh. Once the program's own
  // element is known it is asked first: the registry's list of applications
  // is only the way to find it, and every lookup through the list costs a
  // call per application on a loaded machine.
  std::optional<Node> document() {
    if (!connect()) return std::nullopt;
    auto is_document = [&](const Node& n) { return role(n) == kDocumentWeb; };
    if (program) {
      if (auto doc = find_first(*program, is_document)) return doc;
    }
    for (const auto& app : children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
      if (pid_of(app.bus) != pid) continue;
      program = app;
      if (auto doc = find_first(app, is_document)) return doc;
    }
    return std::nullopt;
  }
};

PageDriver::PageDriver(pid_t pid) : impl_(std::make_unique<Impl>()) { impl_->pid = pid; }

PageDriver::~PageDriver() = default;

bool PageDriver::wait_for_page() {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (impl_->document()) return true;
    if (impl_->program_end()) return false;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

bool PageDriver::shows(const std::string& needle) {
  auto doc = impl_->document();
  bool seen = false;
  if (!doc) return seen;
  impl_->walk(*doc, [&](const Node& n) {
    if (seen) return false;
    seen = impl_->name(n).find(needle) != std::string::npos || impl_->text(n).find(needle) != std::string::npos;
    return !seen;
  });
  return seen;
}

std::vector<std::vector<std::string>> PageDriver::table_rows() {
  std::vector<std::vector<std::string>> rows;
  auto doc = impl_->document();
  if (!doc) return rows;
  impl_->walk(*doc, [&](const Node& n) {
    const guint32 role = impl_->role(n);
    if (role == kList) return false;  // the page's event list
    if (role != kTableRow) return true;
    std::vector<std::string> cells;
    for (const auto& c : impl_->children(n)) {
      if (impl_->role(c) == kTableCell) cells.push_back(impl_->text(c));
    }
    if (!cells.empty()) rows.push_back(std::move(cells));
    return false;
  });
  return rows;
}

std::vector<std::string> PageDriver::table_row(const std::string& key) {
  std::vector<std::string> cells;
  auto doc = impl_->document();
  if (!doc) return cells;
  impl_->walk(*doc, [&](const Node& n) {
    if (!cells.empty()) return false;
    const guint32 role = impl_->role(n);
    if (role == kList) return false;  // the page's event list
    if (role != kTableRow) return true;
    auto first = impl_->child_at(n, 0);
    if (!first || impl_->role(*first) != kTableCell || impl_->text(*first) != key) return false;
    for (const auto& c : impl_->children(n)) {
      if (impl_->role(c) == kTableCell) cells.push_back(impl_->text(c));
    }
    return false;
  });
  return cells;
}

std::vector<std::string> PageDriver::event_list() {
  std::vector<std::string> entries;
  auto doc = impl_->document();
  if (!doc) return entries;
  impl_->walk(*doc, [&](const Node& n) {
    if (impl_->role(n) != kList) return true;
    for (const auto& item : impl_->children(n)) {
      std::string all;
      impl_->walk(item, [&](const Node& part) {
        all += impl_->text(part);
        return true;
      });
      entries.push_back(std::move(all));
    }
    return false;
  });
  return entries;
}

bool PageDriver::press_in_row(const std::string& row_key, const std::string& button) {
  auto doc = impl_->document();
  if (!doc) return false;
  auto row = impl_->find_first(*doc, [&](const Node& n) {
    if (impl_->role(n) != kTableRow) return false;
    auto cells = impl_->children(n);
    return !cells.empty() && impl_->text(cells.front()) == row_key;
  });
  if (!row) return false;
  auto b = impl_->find_first(
      *row, [&](const Node& n) { return impl_->role(n) == kPushButton && impl_->name(n) == button; });
  return b && impl_->method_true(*b, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 0));
}

bool PageDriver::press(const std::string& button, int times) { return activate(kPushButton, button, times); }

bool PageDriver::toggle(const std::string& check_box) { return activate(kCheckBox, check_box); }

bool PageDriver::activate(unsigned role, const std::string& name, int times) {
  auto doc = impl_->document();
  if (!doc) return false;
  auto b = impl_->find_first(*doc, [&](const Node& n) { return impl_->role(n) == role && impl_->name(n) == name; });
  if (!b) return false;
  for (int i = 0; i < times; ++i) {
    if (!impl_->method_true(*b, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 0))) return false;
  }
  return true;
}

// Focuses the element and types into the window, as a user would.
bool PageDriver::Impl::type_into(const Node& n, const std::string& keys, unsigned long window) {
  if (!method_true(n, "org.a11y.atspi.Component", "GrabFocus", nullptr)) return false;
  // The focus moves when the web process gets to it, which a busy page does
  // late: keys typed before then go to whatever had the focus.
  bool focused = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !focused && std::chrono::steady_clock::now() < until;) {
    focused = (states(n) & kFocused) != 0;
    if (!focused) std::this_thread::sleep_for(50ms);
  }
  if (!focused) return false;
  const std::string command = "xdotool windowfocus --sync " + std::to_string(window) + " " + keys;
  return std::system(command.c_str()) == 0;
}

// The page's text fields take no text over the bus. Typing goes to the
// focused window, which another window on the display could take for a
// moment: what the field holds is read back once the keys had time to
// arrive, and typed again when it differs. On a loaded machine the web
// process can take seconds to take in a long text, so the read-back waits
// long before it types again (it ends as soon as the text is there). The
// field is looked up afresh for every try and every read-back: the page may
// rebuild its form meanwhile (a panel that re-renders after a pick), and a
// stale element neither takes the focus nor shows what was typed.
bool PageDriver::Impl::retype(const std::function<std::optional<Node>()>& find_field, const std::string& text,
                              unsigned long window) {
  // A field that is not there yet (the page or the dialog still building it)
  // is waited for; only typing that did not take counts as an attempt.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (int attempt = 0; attempt < 3 && std::chrono::steady_clock::now() < give_up;) {
    auto field = find_field();
    if (!field) {
      if (auto end = program_end()) {
        last_failure = *end;
        return false;
      }
      last_failure = "the field was not found";
      std::this_thread::sleep_for(200ms);
      continue;
    }
    ++attempt;
    if (!type_into(*field, "key --clearmodifiers ctrl+a BackSpace type --delay 1 '" + text + "'", window)) {
      last_failure = "the field did not take the focus, or xdotool failed";
      std::this_thread::sleep_for(500ms);
      continue;
    }
    std::string held;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (auto now = find_field()) {
        held = this->text(*now);
        if (held == text) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    last_failure = "the field held '" + held + "'";
  }
  return false;
}

bool PageDriver::set_field(std::size_t index, const std::string& text, unsigned long window) {
  return impl_->retype(
      [&]() -> std::optional<Node> {
        auto doc = impl_->document();
        if (!doc) return std::nullopt;
        std::size_t seen = 0;
        return impl_->find_first(*doc, [&](const Node& n) { return impl_->role(n) == kEntry && seen++ == index; });
      },
      text, window);
}

bool PageDriver::set_named_field(const std::string& name, const std::string& text, unsigned long window) {
  return impl_->retype(
      [&]() -> std::optional<Node> {
        auto doc = impl_->document();
        if (!doc) return std::nullopt;
        return impl_->find_first(*doc,
                                 [&](const Node& n) { return impl_->role(n) == kEntry && impl_->name(n) == name; });
      },
      text, window);
}

bool PageDriver::set_dialog_location(const std::string& text, unsigned long dialog) {
  // The location field appears on Ctrl+L; under load the dialog may not have
  // taken the key yet, so it is sent again while the field is missing.
  for (auto until = std::chrono::steady_clock::now() + 30s; !impl_->dialog_field();) {
    if (std::chrono::steady_clock::now() >= until) {
      impl_->last_failure = "the dialog's location field never appeared";
      return false;
    }
    const std::string keys = "xdotool windowfocus --sync " + std::to_string(dialog) + " key --clearmodifiers ctrl+l";
    (void)std::system(keys.c_str());
    std::this_thread::sleep_for(500ms);
  }
  return impl_->retype([&] { return impl_->dialog_field(); }, text, dialog);
}

bool PageDriver::choose(const std::string& option, unsigned long window) {
  auto doc = impl_->document();
  if (!doc) {
    impl_->last_failure = impl_->program_end().value_or("the page's document was not found");
    return false;
  }
  auto combo = impl_->find_first(*doc, [&](const Node& n) { return impl_->role(n) == kComboBox; });
  if (!combo) {
    impl_->last_failure = "the drop-down list was not found";
    return false;
  }
  // A list that shows the entry already is left alone. Else typing the
  // entry's name into the closed list picks it (the list's entries on the
  // bus go stale when the page rebuilds them).
  if (impl_->name(*combo) == option) return true;
  if (impl_->type_into(*combo, "type --delay 1 '" + option + "'", window)) return true;
  impl_->last_failure = "the drop-down list did not take the focus, or xdotool failed";
  return false;
}

const std::string& PageDriver::last_failure() const { return impl_->last_failure; }

}  // namespace vorn::boot_test
