#include "ui/renderer_choice.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif

#include <array>
#include <filesystem>
#include <optional>

#include "toolkit/glib_ptr.h"

namespace korvela::ui {

bool IsSoftwareRasterizer(std::string_view gl_renderer) {
  // Mesa names its rasterizers "llvmpipe (LLVM 15.0.6, 256 bits)",
  // "softpipe" and, for the classic swrast driver, "Software Rasterizer".
  static constexpr std::array<std::string_view, 3> kSoftware = {"llvmpipe", "softpipe", "Software Rasterizer"};
  for (const auto name : kSoftware) {
    if (gl_renderer.find(name) != std::string_view::npos) return true;
  }
  return false;
}

std::string GtkGlRenderer() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  toolkit::GErrorSlot error;
  // The display's own context is what every window's renderer shares; GTK
  // creates it on the first window anyway. GTK does not hand it out, so the
  // question goes to one more context, freed again at once.
  if (!gdk_display_prepare_gl(display, error.Out())) return {};
  const auto context = toolkit::GObjectRef<GdkGLContext>::Adopt(gdk_display_create_gl_context(display, error.Out()));
  if (!context) return {};
  std::string renderer;
  if (gdk_gl_context_realize(context.get(), error.Out())) {
    gdk_gl_context_make_current(context.get());
    if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = name;
    gdk_gl_context_clear_current();
  }
  return renderer;
}

#ifdef GDK_WINDOWING_X11
namespace {

bool LacksDirectRendering(Display* xdisplay) {
  int opcode = 0, event = 0, error = 0;
  for (const char* extension : {"DRI3", "DRI2", "NV-GLX"}) {
    if (XQueryExtension(xdisplay, extension, &opcode, &event, &error)) return false;
  }
  return true;
}

}  // namespace
#endif

bool X11ServerLacksDirectRendering() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  return LacksDirectRendering(gdk_x11_display_get_xdisplay(display));
#else
  return false;
#endif
}

namespace {

std::optional<std::string> Variable(const char* name) {
  const char* value = g_getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool Set(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

ToolkitEnvironment CurrentToolkitEnvironment() {
  ToolkitEnvironment environment;
  environment.gsk_renderer = Variable("GSK_RENDERER");
  environment.gdk_debug = Variable("GDK_DEBUG");
  environment.gdk_backend = Variable("GDK_BACKEND");
  environment.x_display_named = Set(Variable("DISPLAY"));
  // Without WAYLAND_DISPLAY the toolkit still tries the compositor's
  // default socket before X.
  std::error_code ignored;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  environment.wayland_reachable =
      Set(Variable("WAYLAND_DISPLAY")) ||
      (runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "wayland-0", ignored));
  return environment;
}

bool ShouldAskXServerBeforeToolkit(const ToolkitEnvironment& environment) {
  // A renderer or an OpenGL the user chose is kept as it is.
  if (Set(environment.gsk_renderer)) return false;
  if (environment.gdk_debug && environment.gdk_debug->find("gl-") != std::string::npos) return false;
  if (!environment.x_display_named) return false;
  // GDK_BACKEND is a list tried in order; only when X comes first (or the
  // toolkit's own order is asked for and no compositor is there) is the
  // display an X server.
  std::string first;
  if (environment.gdk_backend) first = environment.gdk_backend->substr(0, environment.gdk_backend->find(','));
  if (first == "x11") return true;
  if (!first.empty() && first != "*") return false;
  return !environment.wayland_reachable;
}

std::string WithoutToolkitGl(const std::optional<std::string>& gdk_debug) {
  if (!Set(gdk_debug)) return "gl-disable";
  return *gdk_debug + ",gl-disable";
}

EarlyRendererChoice ChooseRendererBeforeToolkit() {
  EarlyRendererChoice choice;
#ifdef GDK_WINDOWING_X11
  const ToolkitEnvironment environment = CurrentToolkitEnvironment();
  if (!ShouldAskXServerBeforeToolkit(environment)) return choice;
  Display* xdisplay = XOpenDisplay(nullptr);
  if (!xdisplay) return choice;
  const bool software_only = LacksDirectRendering(xdisplay);
  XCloseDisplay(xdisplay);
  if (!software_only) return choice;
  g_setenv("GSK_RENDERER", "cairo", TRUE);
  // Without the toolkit's OpenGL the engine composites nothing in hardware;
  // told so at once, it skips probing for OpenGL of its own when it makes
  // the first view (about 50 ms). A value the user set is kept.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  choice.gdk_debug_before = environment.gdk_debug;
  g_setenv("GDK_DEBUG", WithoutToolkitGl(environment.gdk_debug).c_str(), TRUE);
  choice.gl_left_out = true;
#endif
  return choice;
}

void RestoreAfterToolkitStart(const EarlyRendererChoice& choice) {
  if (!choice.gl_left_out) return;
  if (choice.gdk_debug_before) {
    g_setenv("GDK_DEBUG", choice.gdk_debug_before->c_str(), TRUE);
  } else {
    g_unsetenv("GDK_DEBUG");
  }
}

bool ChooseRendererForDisplay() {
  if (const char* chosen = g_getenv("GSK_RENDERER"); chosen && *chosen) return false;
  // The X server's extensions answer at once for Xvfb and for remote and
  // virtual displays; only where direct rendering may be there is OpenGL
  // itself asked, which costs a context of its own.
  if (!X11ServerLacksDirectRendering() && !IsSoftwareRasterizer(GtkGlRenderer())) return false;
  // GTK reads the variable when it creates the first window's renderer and
  // keeps that answer for every later window.
  g_setenv("GSK_RENDERER", "cairo", FALSE);
  return true;
}

}  // namespace korvela::ui
