#include "support/image_fixtures.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "support/random_bytes.h"

namespace korvela::test {
namespace {

void PutLe16(std::string& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<char>(value & 0xff);
  out[at + 1] = static_cast<char>((value >> 8) & 0xff);
}
void PutLe32(std::string& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
void PutBe16(std::string& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<char>((value >> 8) & 0xff);
  out[at + 1] = static_cast<char>(value & 0xff);
}
void PutBe32(std::string& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * (3 - i))) & 0xff);
}
// ISO 9660 writes its numbers twice: little-endian, then big-endian.
void PutBoth16(std::string& out, std::size_t at, std::uint32_t value) {
  PutLe16(out, at, value);
  PutBe16(out, at + 2, value);
}
void PutBoth32(std::string& out, std::size_t at, std::uint32_t value) {
  PutLe32(out, at, value);
  PutBe32(out, at + 4, value);
}
void Put(std::string& out, std::size_t at, const std::string& bytes) { out.replace(at, bytes.size(), bytes); }

std::string AppendLe16(std::uint32_t value) { return {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)}; }
std::string AppendLe32(std::uint32_t value) {
  std::string out(4, '\0');
  PutLe32(out, 0, value);
  return out;
}

}  // namespace

std::string SampleImage(std::size_t size, unsigned seed) {
  std::string image;
  image.reserve(size);
  const std::string noise = RandomBytes(64 * 1024, seed);
  for (unsigned round = 0; image.size() < size; ++round) {
    image += noise.substr(0, std::min<std::size_t>(noise.size(), size - image.size()));
    image.append(std::min<std::size_t>(96 * 1024 + round % 7 * 4096, size - image.size()), '\0');
  }
  return image;
}

std::string XzPack(const std::string& data, std::size_t blocks_of) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_mt mt{};
  mt.threads = 2;
  mt.block_size = blocks_of;
  mt.preset = 1;
  mt.check = LZMA_CHECK_CRC64;
  const lzma_ret started =
      blocks_of > 0 ? lzma_stream_encoder_mt(&stream, &mt) : lzma_easy_encoder(&stream, 1, LZMA_CHECK_CRC64);
  if (started != LZMA_OK) throw std::runtime_error("xz encoder");
  std::string out(data.size() + data.size() / 2 + 65536, '\0');
  stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = out.size();
  lzma_ret result = LZMA_OK;
  while (result == LZMA_OK) result = lzma_code(&stream, LZMA_FINISH);
  if (result != LZMA_STREAM_END) throw std::runtime_error("xz encoding");
  out.resize(stream.total_out);
  lzma_end(&stream);
  return out;
}

std::string GzipPack(const std::string& data, int members) {
  std::string out;
  const std::size_t part = data.size() / static_cast<std::size_t>(members) + 1;
  for (std::size_t at = 0; at < data.size(); at += part) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("gz");
    const std::string piece = data.substr(at, part);
    std::string packed(deflateBound(&stream, piece.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(piece.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("gz encoding");
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    out += packed;
  }
  return out;
}

std::string ZstdPack(const std::string& data, int frames, bool content_size) {
  std::string out;
  const std::size_t part = data.size() / static_cast<std::size_t>(frames) + 1;
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  for (std::size_t at = 0; at < data.size(); at += part) {
    const std::string piece = data.substr(at, part);
    std::string packed(ZSTD_compressBound(piece.size()), '\0');
    ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
    // Without a pledged size the frame cannot say how large it is.
    if (content_size) ZSTD_CCtx_setPledgedSrcSize(context, piece.size());
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    ZSTD_outBuffer packed_out{packed.data(), packed.size(), 0};
    std::size_t left = 0;
    do {
      left = ZSTD_compressStream2(context, &packed_out, &in, ZSTD_e_end);
      if (ZSTD_isError(left)) throw std::runtime_error("zstd encoding");
    } while (left != 0);
    packed.resize(packed_out.pos);
    out += packed;
  }
  ZSTD_freeCCtx(context);
  return out;
}

std::string Bzip2Pack(const std::string& data) {
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 601);
  std::string out(length, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 1, 0, 0) != BZ_OK) {
    throw std::runtime_error("bz2 encoding");
  }
  out.resize(length);
  return out;
}

std::string ZipPack(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    std::string packed = entry.data;
    if (entry.deflate) {
      z_stream stream{};
      deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      packed.assign(deflateBound(&stream, entry.data.size()), '\0');
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry.data.data()));
      stream.avail_in = static_cast<uInt>(entry.data.size());
      stream.next_out = reinterpret_cast<Bytef*>(packed.data());
      stream.avail_out = static_cast<uInt>(packed.size());
      deflate(&stream, Z_FINISH);
      packed.resize(stream.total_out);
      deflateEnd(&stream);
    }
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size()));
    const std::uint32_t flags = entry.encrypted ? 1 : 0;
    const std::uint32_t method = entry.deflate ? 8 : 0;
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    out += AppendLe32(0x04034b50) + AppendLe16(20) + AppendLe16(flags) + AppendLe16(method) + AppendLe32(0) +
           AppendLe32(crc) + AppendLe32(static_cast<std::uint32_t>(packed.size())) +
           AppendLe32(static_cast<std::uint32_t>(entry.data.size())) +
           AppendLe16(static_cast<std::uint32_t>(entry.name.size())) + AppendLe16(0) + entry.name + packed;
    directory += AppendLe32(0x02014b50) + AppendLe16(20) + AppendLe16(20) + AppendLe16(flags) + AppendLe16(method) +
                 AppendLe32(0) + AppendLe32(crc) + AppendLe32(static_cast<std::uint32_t>(packed.size())) +
                 AppendLe32(static_cast<std::uint32_t>(entry.data.size())) +
                 AppendLe16(static_cast<std::uint32_t>(entry.name.size())) + AppendLe16(0) + AppendLe16(0) +
                 AppendLe16(0) + AppendLe16(0) + AppendLe32(0) + AppendLe32(offset) + entry.name;
  }
  const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  out += AppendLe32(0x06054b50) + AppendLe16(0) + AppendLe16(0) +
         AppendLe16(static_cast<std::uint32_t>(entries.size())) +
         AppendLe16(static_cast<std::uint32_t>(entries.size())) +
         AppendLe32(static_cast<std::uint32_t>(directory.size())) + AppendLe32(directory_offset) + AppendLe16(0);
  return out;
}

namespace {

constexpr std::size_t kSector = 2048;

// One ISO 9660 directory record.
std::string IsoRecord(const std::string& name, std::uint32_t extent, std::uint32_t size, bool folder) {
  std::string record(33 + name.size() + (name.size() % 2 == 0 ? 1 : 0), '\0');
  record[0] = static_cast<char>(record.size());
  PutBoth32(record, 2, extent);
  PutBoth32(record, 10, size);
  record[25] = folder ? 0x02 : 0x00;
  PutBoth16(record, 28, 1);
  record[32] = static_cast<char>(name.size());
  Put(record, 33, name);
  return record;
}

std::string Ucs2(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += '\0';
    out += c;
  }
  return out;
}

// A folder's sector: ".", ".." and the entries.
void IsoFolder(std::string& image, std::uint32_t sector, std::uint32_t parent,
               const std::vector<std::string>& records) {
  std::string folder =
      IsoRecord(std::string(1, '\0'), sector, kSector, true) + IsoRecord(std::string(1, '\1'), parent, kSector, true);
  for (const auto& record : records) folder += record;
  Put(image, sector * kSector, folder);
}

void VolumeDescriptor(std::string& image, std::uint32_t sector, int type, std::uint32_t root, bool joliet) {
  std::string descriptor(kSector, '\0');
  descriptor[0] = static_cast<char>(type);
  Put(descriptor, 1, "CD001");
  descriptor[6] = 1;
  if (type != 255) {
    PutBoth16(descriptor, 128, kSector);
    PutBoth32(descriptor, 80, static_cast<std::uint32_t>(image.size() / kSector));
    if (joliet) Put(descriptor, 88, "%/E");
    Put(descriptor, 156, IsoRecord(std::string(1, '\0'), root, kSector, true));
  }
  Put(image, sector * kSector, descriptor);
}

// UDF: a descriptor tag of `id` at the start of a sector's bytes.
std::string UdfSector(std::uint16_t id) {
  std::string sector(kSector, '\0');
  PutLe16(sector, 0, id);
  return sector;
}

std::string UdfFid(const std::string& name, bool folder, bool parent, std::uint32_t icb, bool wide) {
  std::string identifier;
  if (!parent) identifier = wide ? std::string(1, '\x10') + Ucs2(name) : std::string(1, '\x08') + name;
  std::string fid(38 + identifier.size(), '\0');
  PutLe16(fid, 0, 257);
  fid[18] = static_cast<char>((folder ? 0x02 : 0) | (parent ? 0x08 : 0));
  fid[19] = static_cast<char>(identifier.size());
  PutLe32(fid, 20, kSector);
  PutLe32(fid, 24, icb);
  Put(fid, 38, identifier);
  fid.resize((fid.size() + 3) / 4 * 4, '\0');
  return fid;
}

// A file entry whose data is either in the sector at `data_block` (short
// allocation descriptor, whose extent claims `extent_length` bytes, 0: the
// data's size) or, with `embedded`, inside the entry itself.
std::string UdfFileEntry(const std::string& data, std::uint32_t data_block, bool embedded, bool folder,
                         std::uint32_t extent_length = 0) {
  std::string entry = UdfSector(261);
  entry[16 + 11] = folder ? 4 : 5;
  PutLe16(entry, 34, embedded ? 3 : 0);
  PutLe32(entry, 56, static_cast<std::uint32_t>(data.size()));
  if (embedded) {
    PutLe32(entry, 172, static_cast<std::uint32_t>(data.size()));
    Put(entry, 176, data);
  } else {
    PutLe32(entry, 172, 8);
    PutLe32(entry, 176, extent_length != 0 ? extent_length : static_cast<std::uint32_t>(data.size()));
    PutLe32(entry, 180, data_block);
  }
  return entry;
}

}  // namespace

std::string MakeIsoImage(const IsoLayout& layout) {
  std::string image(320 * kSector, '\0');
  if (layout.hybrid_mbr) {
    image[446 + 4] = static_cast<char>(0x17);  // a partition, as isohybrid writes it
    image[510] = static_cast<char>(0x55);
    image[511] = static_cast<char>(0xaa);
  }
  const bool iso_tree = layout.tree == IsoLayout::Tree::Iso9660;
  const bool joliet = layout.tree == IsoLayout::Tree::JolietOnly;
  const std::string installer_upper = [&] {
    std::string name = layout.installer;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name + ";1";
  }();
  // Sectors: 16 primary, 17 Joliet or end, 18 end; 20 root, 21 sources,
  // 22 the installer's bytes, 23 README, 24-25 the Joliet folders.
  VolumeDescriptor(image, 16, 1, 20, false);
  VolumeDescriptor(image, 17, joliet ? 2 : 255, 24, joliet);
  if (joliet) VolumeDescriptor(image, 18, 255, 0, false);
  Put(image, 22 * kSector, "MSWIM");
  Put(image, 23 * kSector, "This disc contains a \"UDF\" file system.");
  if (iso_tree) {
    IsoFolder(image, 20, 20, {IsoRecord("SOURCES", 21, kSector, true)});
    std::vector<std::string> sources = {IsoRecord("BOOT.WIM;1", 22, 5, false)};
    if (!layout.installer.empty()) sources.push_back(IsoRecord(installer_upper, 22, 5, false));
    IsoFolder(image, 21, 20, sources);
  } else {
    IsoFolder(image, 20, 20, {IsoRecord("README.TXT;1", 23, 40, false)});
  }
  if (joliet) {
    IsoFolder(image, 24, 24, {IsoRecord(Ucs2("sources"), 25, kSector, true)});
    std::vector<std::string> sources = {IsoRecord(Ucs2("boot.wim"), 22, 5, false)};
    if (!layout.installer.empty()) sources.push_back(IsoRecord(Ucs2(layout.installer + ";1"), 22, 5, false));
    IsoFolder(image, 25, 24, sources);
  }
  if (layout.tree == IsoLayout::Tree::UdfOnly) {
    // The anchor, the volume descriptor sequence at 257..259 and the
    // partition from sector 300: file set, root entry and folder, sources'
    // entry (its folder embedded), the installer's entry.
    std::string anchor = UdfSector(2);
    PutLe32(anchor, 16, 3 * kSector);
    PutLe32(anchor, 20, 257);
    Put(image, 256 * kSector, anchor);
    std::string partition = UdfSector(5);
    PutLe16(partition, 22, 0);
    PutLe32(partition, 188, 300);
    PutLe32(partition, 192, 20);
    Put(image, 257 * kSector, partition);
    std::string volume = UdfSector(6);
    PutLe32(volume, 212, kSector);
    PutLe32(volume, 248, kSector);
    PutLe32(volume, 252, 0);
    PutLe32(volume, 268, 1);
    volume[440] = 1;
    volume[441] = 6;
    PutLe16(volume, 442, 1);
    PutLe16(volume, 444, 0);
    Put(image, 258 * kSector, volume);
    Put(image, 259 * kSector, UdfSector(8));
    std::string file_set = UdfSector(256);
    PutLe32(file_set, 400, kSector);
    PutLe32(file_set, 404, 1);
    Put(image, 300 * kSector, file_set);
    const std::string root = UdfFid("", true, true, 1, false) + UdfFid("sources", true, false, 3, false);
    Put(image, 301 * kSector, UdfFileEntry(root, 2, false, true, layout.udf_root_extent));
    Put(image, 302 * kSector, root);
    std::string sources = UdfFid("", true, true, 1, false) + UdfFid("boot.wim", false, false, 5, true);
    if (!layout.installer.empty()) sources += UdfFid(layout.installer, false, false, 5, true);
    Put(image, 303 * kSector, UdfFileEntry(sources, 0, true, true));
    Put(image, 305 * kSector, UdfFileEntry("MSWIM", 6, false, false));
  }
  return image;
}

}  // namespace korvela::test
