// The renderer choice made before the toolkit starts. This program starts
// GTK only inside its last test, after the choice, as the program does; it
// runs on Xvfb, an X server without direct rendering.

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "toolkit/glib_ptr.h"
#include "ui/renderer_choice.h"

namespace korvela::ui {
namespace {

TEST(EarlyRendererChoice, AsksTheXServerOnlyWhereTheToolkitOpensXAndNothingWasChosen) {
  struct Case {
    const char* name;
    ToolkitEnvironment environment;
    bool ask;
  };
  const auto x = [](auto change) {
    ToolkitEnvironment environment;
    environment.x_display_named = true;
    change(environment);
    return environment;
  };
  const Case cases[] = {
      {"plain X session", x([](ToolkitEnvironment&) {}), true},
      {"X asked for", x([](ToolkitEnvironment& e) { e.gdk_backend = "x11"; }), true},
      {"X first in a list", x([](ToolkitEnvironment& e) { e.gdk_backend = "x11,wayland"; }), true},
      {"X asked for beside a compositor", x([](ToolkitEnvironment& e) {
         e.gdk_backend = "x11";
         e.wayland_reachable = true;
       }),
       true},
      {"the toolkit's own order, no compositor", x([](ToolkitEnvironment& e) { e.gdk_backend = "*"; }), true},
      {"other debug flags", x([](ToolkitEnvironment& e) { e.gdk_debug = "events"; }), true},
      {"empty renderer variable", x([](ToolkitEnvironment& e) { e.gsk_renderer = ""; }), true},
      {"a compositor is there", x([](ToolkitEnvironment& e) { e.wayland_reachable = true; }), false},
      {"Wayland asked for", x([](ToolkitEnvironment& e) { e.gdk_backend = "wayland"; }), false},
      {"Wayland first in a list", x([](ToolkitEnvironment& e) { e.gdk_backend = "wayland,x11"; }), false},
      {"broadway", x([](ToolkitEnvironment& e) { e.gdk_backend = "broadway"; }), false},
      {"the user chose a renderer", x([](ToolkitEnvironment& e) { e.gsk_renderer = "gl"; }), false},
      {"the user chose cairo", x([](ToolkitEnvironment& e) { e.gsk_renderer = "cairo"; }), false},
      {"the user chose the toolkit's OpenGL", x([](ToolkitEnvironment& e) { e.gdk_debug = "gl-glx"; }), false},
      {"no X display named", ToolkitEnvironment{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldAskXServerBeforeToolkit(c.environment), c.ask) << c.name;
}

TEST(EarlyRendererChoice, LeavingOpenGLOutKeepsTheOtherDebugFlags) {
  EXPECT_EQ(WithoutToolkitGl(std::nullopt), "gl-disable");
  EXPECT_EQ(WithoutToolkitGl(std::string()), "gl-disable");
  EXPECT_EQ(WithoutToolkitGl(std::string("events,misc")), "events,misc,gl-disable");
}

// Defined last, so it runs last in a whole run of the program: it starts the
// toolkit, which reads its settings only once.
TEST(EarlyRendererChoice, OnXWithoutDirectRenderingTheToolkitStartsWithoutOpenGLAndTheEnvironmentIsPutBack) {
  g_unsetenv("GSK_RENDERER");
  g_unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  g_setenv("GDK_DEBUG", "misc", TRUE);
  const EarlyRendererChoice choice = ChooseRendererBeforeToolkit();
  ASSERT_TRUE(choice.gl_left_out) << "Xvfb offers neither DRI3 nor DRI2";
  EXPECT_STREQ(g_getenv("GSK_RENDERER"), "cairo");
  EXPECT_STREQ(g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
  gtk_init();
  RestoreAfterToolkitStart(choice);
  // The helper processes started from here on see what the user set.
  EXPECT_STREQ(g_getenv("GDK_DEBUG"), "misc");

  toolkit::GErrorSlot error;
  EXPECT_FALSE(gdk_display_prepare_gl(gdk_display_get_default(), error.Out()))
      << "the toolkit loaded an OpenGL driver at its start";
  GtkWidget* window = gtk_window_new();
  gtk_widget_realize(window);
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
  ASSERT_NE(renderer, nullptr);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(renderer), "GskCairoRenderer");
  gtk_window_destroy(GTK_WINDOW(window));
  g_unsetenv("GSK_RENDERER");
  g_unsetenv("GDK_DEBUG");
  g_unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
}

}  // namespace
}  // namespace korvela::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
