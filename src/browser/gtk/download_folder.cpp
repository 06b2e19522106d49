#include "browser/gtk/download_folder.h"

#include <glib.h>

namespace korvela::browser {

std::filesystem::path DefaultDownloadFolder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder && *folder) {
    // Without a configured folder GLib answers with the home folder itself,
    // which is no place to drop images into.
    if (std::filesystem::path(folder) != std::filesystem::path(g_get_home_dir())) return folder;
  }
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

}  // namespace korvela::browser
