#pragma once

#include <string>

#include "media/write_job.h"

namespace korvela::media {

// What a failed write(2) to the drive means for the user: EPERM or EROFS on
// the first write is a write-protected drive (a read-only device takes the
// open and refuses the first write), EROFS later too; ENOSPC or EFBIG a
// drive that is full or smaller than it claims; the rest an I/O error.
WriteFailure ClassifyWriteError(int error_number, bool first_write);

// True for the errors a drive pulled out gives (EIO, ENODEV, ENXIO,
// ENOMEDIUM, ESHUTDOWN): the job then waits briefly to see whether the
// drive's object goes before it blames the drive.
bool SuggestsRemoval(int error_number);

// The sentence for a failure (WriteFailure::Io and Other take the system's
// words in `detail`).
std::string FailureText(WriteFailure failure, const std::string& detail = {});

}  // namespace korvela::media
