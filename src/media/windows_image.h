#pragma once

namespace korvela::media {

// True for a Windows installation disc image: its ISO 9660 tree (plain or
// Joliet names) or its UDF tree, which is all that recent Microsoft images
// really use, has sources/install.wim or sources/install.esd. Reads only
// the volume descriptors and the two folders, on the image open on `fd`.
bool HasWindowsInstaller(int fd);

// True when the image starts with a boot record a USB drive can start from
// (an MBR with partitions, or a GPT): a "hybrid" image, meant to be copied
// byte for byte.
bool HasHybridBootRecord(int fd);

}  // namespace korvela::media
