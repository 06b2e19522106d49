#include "browser/engine/webkit_page_snapshot.h"

#include <memory>
#include <string>

#include "toolkit/glib_ptr.h"

namespace korvela::browser::engine {
namespace {

constexpr const char* kWorld = "korvela-checksums";

std::string Script() {
  return "(() => {"
         "  const text = document.body ? document.body.innerText : '';"
         "  const links = [];"
         "  for (const link of document.links) {"
         "    if (links.length >= " +
         std::to_string(kPageSnapshotMaxLinks) +
         ") break;"
         "    if (typeof link.href === 'string') links.push(link.href);"
         "  }"
         "  return { address: String(document.location.href),"
         "           text: text.length > " +
         std::to_string(kPageSnapshotMaxText) + " ? text.slice(0, " + std::to_string(kPageSnapshotMaxText) +
         ") : text,"
         "           links: links };"
         "})()";
}

// A property the engine hands over with a reference of the caller's own.
toolkit::GObjectRef<JSCValue> Value(JSCValue* value) { return toolkit::GObjectRef<JSCValue>::Adopt(value); }

std::string StringOf(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {};
  return toolkit::TakeString(jsc_value_to_string(value));
}

downloads::PageSnapshot Read(JSCValue* result) {
  downloads::PageSnapshot page;
  if (!result || !jsc_value_is_object(result)) return page;
  page.address = StringOf(Value(jsc_value_object_get_property(result, "address")).get());
  page.text = StringOf(Value(jsc_value_object_get_property(result, "text")).get());
  const auto links = Value(jsc_value_object_get_property(result, "links"));
  if (links && jsc_value_is_array(links.get())) {
    const auto length = Value(jsc_value_object_get_property(links.get(), "length"));
    const int count = length ? std::min(jsc_value_to_int32(length.get()), kPageSnapshotMaxLinks) : 0;
    for (int i = 0; i < count; ++i) {
      auto link = StringOf(Value(jsc_value_object_get_property_at_index(links.get(), static_cast<guint>(i))).get());
      if (!link.empty()) page.links.push_back(std::move(link));
    }
  }
  return page;
}

// Shared by the script's answer and the time-out; whichever comes first
// answers, the other finds nothing left to do.
struct Request {
  std::function<void(downloads::PageSnapshot)> done;
  guint timer = 0;
  void Answer(downloads::PageSnapshot page) {
    if (timer) g_source_remove(timer);
    timer = 0;
    if (auto callback = std::move(done)) {
      done = nullptr;
      callback(std::move(page));
    }
  }
};

}  // namespace

void SnapshotPage(WebKitWebView* view, std::function<void(downloads::PageSnapshot)> done) {
  if (!view) {
    done({});
    return;
  }
  auto* request = new std::shared_ptr<Request>(std::make_shared<Request>());
  (*request)->done = std::move(done);
  auto* for_timer = new std::shared_ptr<Request>(*request);
  (*request)->timer = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kPageSnapshotTimeoutSeconds,
      [](gpointer data) -> gboolean {
        auto& shared = *static_cast<std::shared_ptr<Request>*>(data);
        shared->timer = 0;  // this source ends by returning
        shared->Answer({});
        return G_SOURCE_REMOVE;
      },
      for_timer, [](gpointer data) { delete static_cast<std::shared_ptr<Request>*>(data); });
  const std::string script = Script();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), kWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Request>> shared(static_cast<std::shared_ptr<Request>*>(data));
        toolkit::GErrorSlot error;
        const auto value =
            Value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.Out()));
        (*shared)->Answer(Read(value.get()));
      },
      request);
}

}  // namespace korvela::browser::engine
