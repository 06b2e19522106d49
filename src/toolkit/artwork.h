#pragma once

#include <string>

#include <gdkmm/texture.h>

namespace korvela::toolkit {

// One of the program's pictures from its compiled-in resources, decoded at
// its own size, or at width x height when both are given. A picture that is
// missing or cannot be decoded (its decoder or the MIME database it relies
// on is not installed) must not stop the program: the result is then empty,
// the window shows without the picture, and standard error says which
// picture and why.
Glib::RefPtr<Gdk::Texture> LoadArtwork(const std::string& resource_path, int width = -1, int height = -1);

}  // namespace korvela::toolkit
