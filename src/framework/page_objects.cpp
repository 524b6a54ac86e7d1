// The image, resources, menu and tray sets of the framework's own page commands: what a page makes is a resource of
// the document that made it, the top one or a frame's, by id, and goes with that document; no other document of the
// page reaches it. A menu's chosen item is told to that document only, as the event "kova://menu-item".
#include "framework/application_impl.hpp"
#include "framework/tasks.hpp"
#include "support/base64.hpp"

namespace kova::framework {

namespace {

constexpr auto AppPages = FrameworkHolders::AppPages;
using K = ArgKind;

inline constexpr std::string_view kMenuItemEvent = "kova://menu-item";
// Every image a page holds, its frames' included: the page's own images are its memory in our process.
inline constexpr std::size_t kMaxPageImageBytes = 256u << 20;
// A menu a person can use; anything much larger is a page building something else.
inline constexpr std::size_t kMaxMenuItems = 1000;
inline constexpr int kMaxMenuDepth = 8;
inline constexpr std::string_view kKindRule = "\"kind\" must be \"normal\", \"check\", \"separator\" or \"submenu\"";
// Every text a page gives a menu or a tray, each on its own: the tray hands its texts to the status-notifier host at
// every read, and the menu's labels go with each layout the host asks for.
inline constexpr std::size_t kMaxPageTextBytes = 4u << 10;

std::expected<void, std::string> short_text(std::string_view key, std::string_view text) {
  if (text.size() <= kMaxPageTextBytes) return {};
  return std::unexpected("A page's menu and tray texts hold at most " + std::to_string(kMaxPageTextBytes >> 10) +
                         " KiB of UTF-8 each; " + json_text(key) + " holds more");
}

// The argument `key` if it is absent or short enough.
std::expected<std::optional<std::string>, std::string> short_text_arg(FrameworkCall& c, std::string_view key) {
  auto text = c.args.optional_text(key);
  if (text)
    if (auto fits = short_text(key, *text); !fits) return std::unexpected(fits.error());
  return text;
}


template <typename T>
std::expected<T*, std::string> resource(FrameworkCall& c, std::uint64_t rid, const char* kind) {
  PageResource* found = c.document.resources.find(rid);
  if (!found) return std::unexpected(resource_not_found_text(rid));
  T* typed = std::get_if<T>(found);
  if (!typed) return std::unexpected("Resource " + std::to_string(rid) + " is not " + kind);
  return typed;
}

std::expected<PageImage*, std::string> image_arg(FrameworkCall& c, std::string_view key) {
  return resource<PageImage>(c, c.args.rid(key), "an image");
}

using Page = Application::Impl::Webview;

// The bounds hold for the page, its top document and every frame's together: a page may have many frames, and
// each document's own table would otherwise multiply them.
std::size_t page_image_bytes(const Page& page) {
  std::size_t total = 0;
  for (const auto& [name, document] : page.documents)
    document.resources.for_each([&](std::uint64_t, const PageResource& r) {
      if (const auto* image = std::get_if<PageImage>(&r)) total += image->image->rgba.size();
    });
  return total;
}

std::string page_images_full_text() {
  return "A page holds at most " + std::to_string(kMaxPageImageBytes >> 20) + " MiB of images; close one first";
}

std::expected<void, std::string> room_for_resource(const Page& page, const PageDocument& document) {
  std::size_t held = 0;
  for (const auto& [name, each] : page.documents) held += each.resources.size();
  if (held >= kMaxPageResources) return std::unexpected(document.resources.full_text());
  return {};
}

std::expected<void, std::string> room_for_resource(const FrameworkCall& c) {
  return room_for_resource(c.caller, c.document);
}

// --- images ---

// Where a call of a document is to be answered when its image work comes back: the document may have gone by then.
struct ImageCall {
  Application::Impl* impl;
  std::uint64_t webview_id;
  std::string document;
  std::string command;
  std::shared_ptr<Responder> responder;

  static ImageCall of(const FrameworkCall& c) {
    return {&c.impl, c.caller.ref.id, c.document_name, c.command, c.responder};
  }
  // The page and its calling document while the document lives; else the call is answered as one of a document the
  // host does not know.
  std::optional<std::pair<Page*, PageDocument*>> live() const {
    auto it = impl->webviews.find(webview_id);
    PageDocument* own = it == impl->webviews.end() ? nullptr : it->second.find_document(document);
    if (!own) {
      responder->reject(command_not_allowed_text(command));
      return std::nullopt;
    }
    return std::pair{&it->second, own};
  }
};

// On a worker: the page's bytes, refused by their headers alone where they may be (a page's bound included, which
// the page's own images held when its turn came measure), else decoded.
std::expected<DecodedImage, std::string> decode_page_image(std::string_view text, std::size_t held,
                                                           std::string_view command) {
  auto bytes = support::base64_decode(text);
  if (!bytes) return std::unexpected(invalid_argument_text(command, "bytes", "expected base64 text"));
  auto declared = check_image(*bytes);
  if (!declared) return std::unexpected(declared.error());
  if (held + declared->width * declared->height * 4 > kMaxPageImageBytes) return std::unexpected(page_images_full_text());
  return decode_image(*bytes);
}

void keep_decoded(const ImageCall& call, std::expected<DecodedImage, std::string>& decoded) {
  auto live = call.live();
  if (!live) return;
  auto [page, document] = *live;
  if (!decoded) return call.responder->reject(decoded.error());
  if (auto room = room_for_resource(*page, *document); !room) return call.responder->reject(room.error());
  if (page_image_bytes(*page) + decoded->rgba.size() > kMaxPageImageBytes)
    return call.responder->reject(page_images_full_text());
  const auto width = decoded->width, height = decoded->height;
  auto rid = document->resources.add(PageImage{std::make_shared<const DecodedImage>(std::move(*decoded))});
  if (!rid) return call.responder->reject(rid.error());
  call.responder->resolve(Json{{"rid", *rid}, {"width", width}, {"height", height}});
}

bool begin_decode(const ImageCall& call, std::string bytes) {
  auto live = call.live();
  if (!live) return false;
  const std::size_t held = page_image_bytes(*live->first);
  if (held >= kMaxPageImageBytes) {
    call.responder->reject(page_images_full_text());
    return false;
  }
  call.impl->run_image_work(
      call.webview_id,
      [call, bytes = std::move(bytes), held]() mutable -> std::function<void()> {
        auto decoded = decode_page_image(bytes, held, call.command);
        bytes = {};
        return [call, decoded = std::move(decoded)]() mutable { keep_decoded(call, decoded); };
      },
      call.responder, "Failed to decode the image: ");
  return true;
}

// The answer of an image's pixels, written once as the text the page gets: a JSON string of their base64.
bool begin_rgba(const ImageCall& call, std::shared_ptr<const DecodedImage> image) {
  if (!call.live()) return false;
  call.impl->run_image_work(
      call.webview_id,
      [responder = call.responder, image = std::move(image)]() -> std::function<void()> {
        std::string body;
        // Room for the status the reply puts in front, so the answer is never copied to make it.
        body.reserve((image->rgba.size() + 2) / 3 * 4 + 16);
        body += '"';
        support::base64_append(body, image->rgba);
        body += '"';
        responder->answer(200, std::move(body));
        return [] {};
      },
      call.responder, "Failed to read the image: ");
  return true;
}

// --- menus ---

struct MenuSpecError {
  std::string text;
};

struct MenuItemAction {
  Application::Impl* impl;
  std::uint64_t webview_id;
  std::string document;
  std::uint64_t rid;
  std::string id;
};

void on_page_menu_item(GtkMenuItem*, gpointer data) {
  const auto* action = static_cast<MenuItemAction*>(data);
  action->impl->emit_to_document(action->webview_id, action->document, kMenuItemEvent,
                                 Json{{"menu", action->rid}, {"id", action->id}});
}

void free_menu_item_action(gpointer data, GClosure*) { delete static_cast<MenuItemAction*>(data); }

class MenuBuilder {
 public:
  MenuBuilder(std::string_view command, PageMenuWidget& widget, MenuItemAction base)
      : command_(command), widget_(widget), base_(std::move(base)) {}

  std::expected<void, std::string> fill(GtkWidget* shell, const Json& items, int depth) {
    if (depth > kMaxMenuDepth) return fail("submenus nest at most " + std::to_string(kMaxMenuDepth) + " deep");
    for (const auto& item : items) {
      if (++count_ > kMaxMenuItems) return fail("a menu holds at most " + std::to_string(kMaxMenuItems) + " items");
      auto widget = make(item, depth);
      if (!widget) return std::unexpected(widget.error());
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget->get());
    }
    return {};
  }

 private:
  std::unexpected<std::string> fail(std::string_view cause) const {
    return std::unexpected(invalid_argument_text(command_, "items", cause));
  }

  // The item, with a reference of ours that the shell it goes to adds its own to.
  std::expected<GRef<GtkWidget>, std::string> make(const Json& item, int depth) {
    if (!item.is_object()) return fail("each item must be an object");
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto flag_of = [&](const char* key, bool fallback) -> std::expected<bool, std::string> {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return fallback;
      if (!it->is_boolean()) return fail(std::string("\"") + key + "\" must be a boolean");
      return it->get<bool>();
    };
    // A kind that is not a text is the page's mistake, not the ordinary kind.
    auto given_kind = item.find("kind");
    const bool kind_given = given_kind != item.end() && !given_kind->is_null();
    if (kind_given && !given_kind->is_string()) return fail(kKindRule);
    const std::string kind = kind_given ? given_kind->get<std::string>() : "normal";
    if (kind == "separator") return owned(gtk_separator_menu_item_new());
    if (kind != "normal" && kind != "check" && kind != "submenu") return fail(kKindRule);
    const auto text = text_of("text");
    if (!text) return fail("an item of kind \"" + kind + "\" needs a \"text\"");
    if (auto fits = short_text("text", *text); !fits) return std::unexpected(fits.error());
    auto enabled = flag_of("enabled", true);
    if (!enabled) return std::unexpected(enabled.error());
    auto id = text_of("id");
    if (kind != "submenu" && !id) return fail("an item of kind \"" + kind + "\" needs an \"id\"");
    if (id)
      if (auto fits = short_text("id", *id); !fits) return std::unexpected(fits.error());
    if (id && widget_.items.contains(*id)) return fail("the id \"" + *id + "\" is used twice");

    GtkWidget* widget = nullptr;
    if (kind == "check") {
      auto checked = flag_of("checked", false);
      if (!checked) return std::unexpected(checked.error());
      widget = gtk_check_menu_item_new_with_label(text->c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *checked);
    } else {
      widget = gtk_menu_item_new_with_label(text->c_str());
    }
    // Ours until it has a parent, so an item refused below goes away with nothing else.
    GRef<GtkWidget> held = owned(widget);
    gtk_widget_set_sensitive(widget, *enabled);
    if (kind == "submenu") {
      auto children = item.find("items");
      if (children == item.end() || !children->is_array()) return fail("a submenu needs its \"items\"");
      GtkWidget* submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      if (auto filled = fill(submenu, *children, depth + 1); !filled) return std::unexpected(filled.error());
    } else {
      MenuItemAction action = base_;
      action.id = *id;
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_page_menu_item), new MenuItemAction(std::move(action)),
                            free_menu_item_action, GConnectFlags(0));
    }
    if (id) widget_.items.emplace(*id, widget);
    return held;
  }

  static GRef<GtkWidget> owned(GtkWidget* floating) { return GRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(floating))); }

  std::string_view command_;
  PageMenuWidget& widget_;
  MenuItemAction base_;
  std::size_t count_ = 0;
};

std::expected<std::pair<PageMenu*, GtkWidget*>, std::string> menu_item_arg(FrameworkCall& c) {
  auto menu = resource<PageMenu>(c, c.args.rid("rid"), "a menu");
  if (!menu) return std::unexpected(menu.error());
  const std::string id = c.args.text("id");
  auto it = (*menu)->widget->items.find(id);
  if (it == (*menu)->widget->items.end())
    return std::unexpected("Menu " + std::to_string(c.args.rid("rid")) + " has no item " + json_text(id));
  return std::make_pair(*menu, it->second);
}

// Shows `menu` in the calling window at a point of the page, or at the pointer.
std::expected<void, std::string> popup(FrameworkCall& c, GtkWidget* menu) {
  GtkWidget* view = GTK_WIDGET(c.caller.view);
  GtkWidget* top = c.caller.window;
  GdkWindow* top_window = top ? gtk_widget_get_window(top) : nullptr;
  if (!top_window) return std::unexpected(std::string("The window is not shown"));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(top));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  const auto px = c.args.optional_integer("x");
  const auto py = c.args.optional_integer("y");
  if (px && py) {
    gtk_widget_translate_coordinates(view, top, static_cast<int>(*px), static_cast<int>(*py), &x, &y);
  } else if (pointer) {
    gdk_window_get_device_position(top_window, pointer, &x, &y, nullptr);
  }
  // A menu wants the event that asked for it; a page's call has none, so it gets one made for it.
  GOwned<GdkEvent, gdk_event_free> trigger{gdk_event_new(GDK_BUTTON_PRESS)};
  trigger->button.window = GDK_WINDOW(g_object_ref(top_window));  // the event's own reference, freed with it
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  if (pointer) gdk_event_set_device(trigger.get(), pointer);
  const GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), top_window, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         trigger.get());
  return {};
}

// --- trays ---

std::expected<std::optional<TrayIcon>, std::string> icon_arg(FrameworkCall& c, std::string_view key) {
  const auto rid = c.args.optional_rid(key);
  if (!rid) return std::optional<TrayIcon>{};
  auto image = resource<PageImage>(c, *rid, "an image");
  if (!image) return std::unexpected(image.error());
  return std::optional<TrayIcon>(*(*image)->image);
}

std::expected<std::shared_ptr<PageMenuWidget>, std::string> menu_arg(FrameworkCall& c, std::string_view key) {
  const auto rid = c.args.optional_rid(key);
  if (!rid) return std::shared_ptr<PageMenuWidget>{};
  auto menu = resource<PageMenu>(c, *rid, "a menu");
  if (!menu) return std::unexpected(menu.error());
  return (*menu)->widget;
}

std::expected<PageTray*, std::string> tray_arg(FrameworkCall& c) {
  return resource<PageTray>(c, c.args.rid("rid"), "a tray icon");
}

template <typename F>
FrameworkOutcome with_tray(FrameworkCall& c, F change) {
  auto tray = tray_arg(c);
  if (!tray) return std::unexpected(tray.error());
  return change(**tray);
}

}  // namespace

void Application::Impl::queue_image_work(Webview& entry, std::function<bool()> begin) {
  entry.image_work.push_back(std::move(begin));
  next_image_work(entry.ref.id);
}

void Application::Impl::next_image_work(std::uint64_t webview_id) {
  // Looked up afresh each time: what a piece answers may close the webview.
  for (auto it = webviews.find(webview_id);
       it != webviews.end() && !it->second.image_work_running && !it->second.image_work.empty();
       it = webviews.find(webview_id)) {
    auto begin = std::move(it->second.image_work.front());
    it->second.image_work.pop_front();
    it->second.image_work_running = true;
    const bool handed_on = begin();
    if (it = webviews.find(webview_id); it != webviews.end()) it->second.image_work_running = handed_on;
  }
}

void Application::Impl::run_image_work(std::uint64_t webview_id, std::function<std::function<void()>()> work,
                                       std::shared_ptr<Responder> responder, std::string failed) {
  TaskRuntime::global().spawn([this, webview_id, work = std::move(work), responder = std::move(responder),
                               failed = std::move(failed)] {
    std::function<void()> then;
    try {
      then = work();
    } catch (const std::exception& error) {
      responder->reject(failed + error.what());
    }
    // Posted after anything the work posted itself (an answer on its way to the page), so the next piece starts once
    // this one's answer has gone.
    framework::post_to_main([this, webview_id, then = std::move(then)] {
      if (then) then();
      if (auto it = webviews.find(webview_id); it != webviews.end()) it->second.image_work_running = false;
      next_image_work(webview_id);
    });
  });
}

PageMenuWidget::~PageMenuWidget() {
  // A menu is a window of its own to the toolkit, kept until it is destroyed.
  if (menu) gtk_widget_destroy(menu.get());
}

std::vector<FrameworkCommand> page_object_commands() {
  return {
      {"kova:image|from_bytes", AppPages, {{"bytes", K::Text}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         if (auto room = room_for_resource(c); !room) return std::unexpected(room.error());
         // A page that holds its bound already has no room for any image: it is not decoded at all.
         if (page_image_bytes(c.caller) >= kMaxPageImageBytes) return std::unexpected(page_images_full_text());
         c.impl.queue_image_work(c.caller, [call = ImageCall::of(c), bytes = c.args.take_text("bytes")]() mutable {
           return begin_decode(call, std::move(bytes));
         });
         return answer_later();
       }},
      {"kova:image|size", AppPages, {{"rid", K::Rid}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         auto image = image_arg(c, "rid");
         if (!image) return std::unexpected(image.error());
         return answer_value(Json{{"width", (*image)->image->width}, {"height", (*image)->image->height}});
       }},
      {"kova:image|rgba", AppPages, {{"rid", K::Rid}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         auto image = image_arg(c, "rid");
         if (!image) return std::unexpected(image.error());
         c.impl.queue_image_work(c.caller, [call = ImageCall::of(c), pixels = (*image)->image] {
           return begin_rgba(call, pixels);
         });
         return answer_later();
       }},

      {"kova:resources|close", AppPages, {{"rid", K::Rid}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         if (!c.document.resources.close(c.args.rid("rid"))) return std::unexpected(resource_not_found_text(c.args.rid("rid")));
         return answer_done();
       }},

      {"kova:menu|new", AppPages, {{"items", K::Array}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         if (auto room = room_for_resource(c); !room) return std::unexpected(room.error());
         auto widget = std::make_shared<PageMenuWidget>();
         GtkWidget* menu = gtk_menu_new();
         widget->menu = GRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(menu)));
         // The items' events name the menu's id, so the menu goes into the table first and is built there.
         auto rid = c.document.resources.add(PageMenu{widget});
         if (!rid) return std::unexpected(rid.error());
         MenuBuilder builder(c.command, *widget, MenuItemAction{&c.impl, c.caller.ref.id, c.document_name, *rid, {}});
         if (auto filled = builder.fill(menu, c.args.value("items"), 1); !filled) {
           c.document.resources.close(*rid);
           return std::unexpected(filled.error());
         }
         gtk_widget_show_all(menu);
         return answer_value(Json{{"rid", *rid}});
       }},
      {"kova:menu|popup", AppPages, {{"rid", K::Rid}, {"x", K::OptionalInteger}, {"y", K::OptionalInteger}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         auto menu = resource<PageMenu>(c, c.args.rid("rid"), "a menu");
         if (!menu) return std::unexpected(menu.error());
         if (auto shown = popup(c, (*menu)->widget->menu.get()); !shown) return std::unexpected(shown.error());
         return answer_done();
       }},
      {"kova:menu|set_text", AppPages, {{"rid", K::Rid}, {"id", K::Text}, {"text", K::Text}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         auto item = menu_item_arg(c);
         if (!item) return std::unexpected(item.error());
         auto text = short_text_arg(c, "text");
         if (!text) return std::unexpected(text.error());
         gtk_menu_item_set_label(GTK_MENU_ITEM(item->second), text->value().c_str());
         return answer_done();
       }},
      {"kova:menu|set_enabled", AppPages, {{"rid", K::Rid}, {"id", K::Text}, {"enabled", K::Flag}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         auto item = menu_item_arg(c);
         if (!item) return std::unexpected(item.error());
         gtk_widget_set_sensitive(item->second, c.args.flag("enabled"));
         return answer_done();
       }},
      {"kova:menu|set_checked", AppPages, {{"rid", K::Rid}, {"id", K::Text}, {"checked", K::Flag}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         auto item = menu_item_arg(c);
         if (!item) return std::unexpected(item.error());
         if (!GTK_IS_CHECK_MENU_ITEM(item->second))
           return std::unexpected("Menu item " + json_text(c.args.text("id")) + " is not a check item");
         // Set by the page, not chosen by the user: no event.
         g_signal_handlers_block_matched(item->second, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_page_menu_item), nullptr);
         gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->second), c.args.flag("checked"));
         g_signal_handlers_unblock_matched(item->second, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(on_page_menu_item), nullptr);
         return answer_done();
       }},

      {"kova:tray|new",
       AppPages,
       {{"id", K::Text}, {"tooltip", K::OptionalText}, {"title", K::OptionalText}, {"icon", K::OptionalRid},
        {"menu", K::OptionalRid}},
       [](FrameworkCall& c) -> FrameworkOutcome {
         if (auto room = room_for_resource(c); !room) return std::unexpected(room.error());
         Tray::Options options;
         const std::pair<const char*, std::string*> texts[] = {
             {"id", &options.id}, {"tooltip", &options.tooltip}, {"title", &options.title}};
         for (auto [key, field] : texts) {
           auto text = short_text_arg(c, key);
           if (!text) return std::unexpected(text.error());
           *field = text->value_or("");
         }
         auto icon = icon_arg(c, "icon");
         if (!icon) return std::unexpected(icon.error());
         auto menu = menu_arg(c, "menu");
         if (!menu) return std::unexpected(menu.error());
         options.icon = std::move(*icon);
         options.menu = *menu ? (*menu)->menu.get() : nullptr;
         auto tray = Tray::create(std::move(options));
         if (!tray) return std::unexpected("Failed to create the tray icon: " + tray.error());
         auto rid = c.document.resources.add(PageTray{std::move(*menu), std::move(*tray)});
         if (!rid) return std::unexpected(rid.error());
         return answer_value(Json{{"rid", *rid}});
       }},
      {"kova:tray|set_tooltip", AppPages, {{"rid", K::Rid}, {"tooltip", K::OptionalText}},
       [](FrameworkCall& c) {
         return with_tray(c, [&](PageTray& t) -> FrameworkOutcome {
           auto tooltip = short_text_arg(c, "tooltip");
           if (!tooltip) return std::unexpected(tooltip.error());
           t.tray->set_tooltip(tooltip->value_or(""));
           return answer_done();
         });
       }},
      {"kova:tray|set_title", AppPages, {{"rid", K::Rid}, {"title", K::OptionalText}},
       [](FrameworkCall& c) {
         return with_tray(c, [&](PageTray& t) -> FrameworkOutcome {
           auto title = short_text_arg(c, "title");
           if (!title) return std::unexpected(title.error());
           t.tray->set_title(title->value_or(""));
           return answer_done();
         });
       }},
      {"kova:tray|set_icon", AppPages, {{"rid", K::Rid}, {"icon", K::OptionalRid}},
       [](FrameworkCall& c) {
         return with_tray(c, [&](PageTray& t) -> FrameworkOutcome {
           auto icon = icon_arg(c, "icon");
           if (!icon) return std::unexpected(icon.error());
           t.tray->set_icon(std::move(*icon));
           return answer_done();
         });
       }},
      {"kova:tray|set_menu", AppPages, {{"rid", K::Rid}, {"menu", K::OptionalRid}},
       [](FrameworkCall& c) {
         return with_tray(c, [&](PageTray& t) -> FrameworkOutcome {
           auto menu = menu_arg(c, "menu");
           if (!menu) return std::unexpected(menu.error());
           t.tray->set_menu(*menu ? (*menu)->menu.get() : nullptr);
           t.menu = std::move(*menu);
           return answer_done();
         });
       }},
      {"kova:tray|set_visible", AppPages, {{"rid", K::Rid}, {"visible", K::Flag}},
       [](FrameworkCall& c) {
         return with_tray(c, [&](PageTray& t) {
           t.tray->set_visible(c.args.flag("visible"));
           return answer_done();
         });
       }},
  };
}

}  // namespace kova::framework
