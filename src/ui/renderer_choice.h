#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvela::ui {

// True for the renderer names (GL_RENDERER) of Mesa's software
// rasterizers, the OpenGL a machine without 3D acceleration gets.
bool IsSoftwareRasterizer(std::string_view gl_renderer);

// The GL_RENDERER of the OpenGL context GTK would draw with on the default
// display; empty when GTK has no OpenGL there.
std::string GtkGlRenderer();

// True when the default display is an X server that offers no direct
// rendering: neither DRI3 nor DRI2 (which Mesa's hardware drivers need) nor
// NVIDIA's own GLX. Every OpenGL context there is drawn by the processor.
bool X11ServerLacksDirectRendering();

// Chooses GTK's cairo renderer for this process when the only OpenGL on the
// default display is a software rasterizer. GTK's OpenGL renderer then runs
// on the processor and keeps large caches: under Mesa's llvmpipe the main
// window takes about 80 MiB more and draws more slowly than with cairo. A
// renderer chosen by the user (GSK_RENDERER) is kept. Must run after the
// display is opened and before the process realizes its first window (GTK
// reads the choice once, then); returns true when it chose cairo.
bool ChooseRendererForDisplay();

// What the environment says about the display the toolkit will open and
// the renderer the user asked for.
struct ToolkitEnvironment {
  std::optional<std::string> gsk_renderer;  // GSK_RENDERER
  std::optional<std::string> gdk_debug;     // GDK_DEBUG
  std::optional<std::string> gdk_backend;   // GDK_BACKEND
  bool wayland_reachable = false;           // WAYLAND_DISPLAY, or the default socket is there
  bool x_display_named = false;             // DISPLAY
};

// The environment of this process.
ToolkitEnvironment CurrentToolkitEnvironment();

// True when the toolkit will open an X display and nobody has chosen its
// renderer or its OpenGL yet, so the X server may be asked first.
bool ShouldAskXServerBeforeToolkit(const ToolkitEnvironment& environment);

// GDK_DEBUG with the toolkit's OpenGL left out, keeping what was in it.
std::string WithoutToolkitGl(const std::optional<std::string>& gdk_debug);

// What ChooseRendererBeforeToolkit changed, to be put back once the toolkit
// has read it.
struct EarlyRendererChoice {
  bool gl_left_out = false;
  std::optional<std::string> gdk_debug_before;
};

// Before the toolkit starts: where the display is an X server without
// direct rendering, the windows are drawn with cairo and the toolkit is told
// to leave OpenGL out. Opening the display would otherwise load the OpenGL
// driver only to pick the windows' visual (some 50 ms with Mesa's software
// rasterizer, on the way to the first page), and nothing in this process
// draws with it there; the engine is told that it composites without it
// (WEBKIT_DISABLE_COMPOSITING_MODE, which it would find out itself at a
// higher cost). Costs one short X connection.
EarlyRendererChoice ChooseRendererBeforeToolkit();

// Puts GDK_DEBUG back as it was, so the engine's helper processes do not
// inherit the change. Call once the toolkit has started (it reads the
// variable once, at its start).
void RestoreAfterToolkitStart(const EarlyRendererChoice& choice);

}  // namespace korvela::ui
