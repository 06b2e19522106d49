#include "toolkit/artwork.h"

#include <gdkmm/pixbuf.h>
#include <giomm/resource.h>
#include <glibmm/error.h>

#include <iostream>

namespace korvela::toolkit {

Glib::RefPtr<Gdk::Texture> LoadArtwork(const std::string& resource_path, int width, int height) {
  try {
    if (width > 0 && height > 0) {
      return Gdk::Texture::create_for_pixbuf(Gdk::Pixbuf::create_from_resource(resource_path, width, height));
    }
    return Gdk::Texture::create_from_bytes(Gio::Resource::lookup_data_global(resource_path));
  } catch (const Glib::Error& error) {
    std::cerr << "korvela-downloader: the picture " << resource_path << " is left out: " << error.what() << std::endl;
    return {};
  }
}

}  // namespace korvela::toolkit
