#include "media/image_check.h"

namespace korvela::media {

ImageInfo CheckImage(const std::filesystem::path&) { return {}; }
void CheckImageAsync(const std::filesystem::path& path, std::function<void(ImageInfo)> done) { done(CheckImage(path)); }
std::string TooSmallText(const ImageInfo&, std::uint64_t) { return {}; }

}  // namespace korvela::media
