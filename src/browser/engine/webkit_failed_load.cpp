#include "browser/engine/webkit_failed_load.h"

#include <gtk/gtk.h>

#include <string>

namespace korvela::browser::engine {
namespace {

constexpr const char* kPagePath = "/com/halvorsoft/korvela/pages/failed-load.html";

// Whether the view draws light text, that is, whether the program shows its
// dark look. The page follows the program, not only the desktop.
bool ViewIsDark(WebKitWebView* view) {
  GdkRGBA color{};
#if GTK_CHECK_VERSION(4, 10, 0)
  gtk_widget_get_color(GTK_WIDGET(view), &color);
#else
  gtk_style_context_get_color(gtk_widget_get_style_context(GTK_WIDGET(view)), &color);
#endif
  const double luminance = 0.2126 * color.red + 0.7152 * color.green + 0.0722 * color.blue;
  return luminance > 0.5;
}

}  // namespace

LoadFailure ClassifyLoadError(const GError* error, bool tls) {
  if (tls || (error && error->domain == G_TLS_ERROR)) return LoadFailure::Tls;
  if (!error) return LoadFailure::Other;
  if (error->domain == G_RESOLVER_ERROR) return LoadFailure::NoSuchHost;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
        return LoadFailure::Refused;
      case G_IO_ERROR_TIMED_OUT:
        return LoadFailure::Timeout;
      case G_IO_ERROR_CONNECTION_CLOSED:  // also a broken pipe
      case G_IO_ERROR_PARTIAL_INPUT:
        return LoadFailure::Reset;
      case G_IO_ERROR_HOST_NOT_FOUND:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return LoadFailure::NoSuchHost;
      default:
        break;
    }
  }
  return LoadFailure::Other;
}

std::optional<FailedLoadTexts> ShowFailedLoadPage(WebKitWebView* view, const char* uri, const GError* error, bool tls) {
  if (!uri) return std::nullopt;
  GBytes* bytes = g_resources_lookup_data(kPagePath, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  const std::string page_template(data ? data : "", size);
  g_bytes_unref(bytes);
  auto texts = DescribeFailedLoad(ClassifyLoadError(error, tls), uri, error && error->message ? error->message : "");
  const std::string page = FillFailedLoadPage(page_template, texts, ViewIsDark(view));
  // The page stands at the failed address itself: its reload (Try again)
  // asks for that address again. It loads nothing from anywhere.
  webkit_web_view_load_alternate_html(view, page.c_str(), uri, uri);
  return texts;
}

}  // namespace korvela::browser::engine
