#pragma once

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

}  // namespace korvela::ui
