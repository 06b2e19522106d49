#include "ui/renderer_choice.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif

#include <array>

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

bool X11ServerLacksDirectRendering() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  int opcode = 0, event = 0, error = 0;
  for (const char* extension : {"DRI3", "DRI2", "NV-GLX"}) {
    if (XQueryExtension(xdisplay, extension, &opcode, &event, &error)) return false;
  }
  return true;
#else
  return false;
#endif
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
