// The renderer choice on the display the tests run on: Xvfb, whose only
// OpenGL is Mesa's software rasterizer, like a machine without 3D
// acceleration.

#include "ui/renderer_choice.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <string>

namespace korvela::ui {
namespace {

TEST(RendererChoice, TellsSoftwareRasterizersFromHardware) {
  struct Case {
    const char* renderer;
    bool software;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1060/PCIe/SSE2", false},
      {"virgl (Intel(R) UHD Graphics)", false},
      {"SVGA3D; build: RELEASE;  LLVM;", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSoftwareRasterizer(c.renderer), c.software) << c.renderer;
}

std::string RendererTypeOf(Gtk::Window& window) {
  gtk_widget_realize(GTK_WIDGET(window.gobj()));
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window.gobj()));
  return renderer ? G_OBJECT_TYPE_NAME(renderer) : "";
}

TEST(RendererChoice, OnSoftwareOpenGLWindowsAreDrawnWithCairo) {
  g_unsetenv("GSK_RENDERER");
  const std::string gl = GtkGlRenderer();
  ASSERT_TRUE(IsSoftwareRasterizer(gl)) << "Xvfb offers only Mesa's software OpenGL; got \"" << gl << "\"";
  // The server's extensions tell the same as OpenGL's own answer, without
  // starting a driver.
  EXPECT_TRUE(X11ServerLacksDirectRendering());
  EXPECT_TRUE(ChooseRendererForDisplay());
  EXPECT_STREQ(g_getenv("GSK_RENDERER"), "cairo");
  Gtk::Window window;
  EXPECT_EQ(RendererTypeOf(window), "GskCairoRenderer");
  g_unsetenv("GSK_RENDERER");
}

TEST(RendererChoice, TheUsersChoiceIsKept) {
  g_setenv("GSK_RENDERER", "gl", TRUE);
  EXPECT_FALSE(ChooseRendererForDisplay());
  EXPECT_STREQ(g_getenv("GSK_RENDERER"), "gl");
  g_unsetenv("GSK_RENDERER");
}

}  // namespace
}  // namespace korvela::ui
