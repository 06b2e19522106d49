#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/downloads.h"
#include "downloads/inflight_folder.h"
#include "transfer/byte_ranges.h"

namespace korvela::transfer {

// What is kept beside an unfinished part so that it can be continued later,
// also by the next run of the program. It never holds cookies or
// credentials: the addresses are stored without any user name or password.
struct TransferState {
  std::string address;        // what was asked for
  std::string final_address;  // where the data came from after redirects
  // Where the download's navigation set out for, when that was another
  // address (a vendor's that redirects to mirrors): a resume asks for the
  // metalink beside it, and the row is listed under it again.
  std::string start_address;
  std::string referer;
  std::string suggested_name;
  // The catalogue entry whose vendor the download is judged against
  // ("vendor=" line); empty in a state from before it was kept.
  std::string vendor_entry;
  std::string etag;
  std::string last_modified;
  std::optional<std::uint64_t> total;
  // How many bytes of the part were on the disk when this was written. Data
  // beyond it may not have reached the disk, so it is not trusted.
  std::uint64_t vouched = 0;
  // Which bytes of the part were on the disk when this was written, as
  // ranges ("range=FIRST-END" lines). A state from before ranges were kept
  // has none: its `vouched` bytes from the start stand for them. Written
  // beside `vouched`, which stays the run from byte 0.
  ByteRanges on_disk;
  // The page the download started from, as far as the checksum check needs
  // it after a restart: its address and the web addresses it links to, never
  // its text (which may show what the user is signed in as).
  std::string page_address;
  std::vector<std::string> page_links;
  // The mirrors the download used and those it left out (with the reason),
  // so that a resume goes on with the same ones at once and never goes back
  // to one that was left out. Outside input once read: a resume passes them
  // through the mirror choice again.
  struct KeptMirror {
    std::string address;
    int priority = 0;
    bool operator==(const KeptMirror&) const = default;
  };
  struct LeftOutMirror {
    std::string address;
    std::string reason;
    bool operator==(const LeftOutMirror&) const = default;
  };
  std::vector<KeptMirror> mirrors;
  std::vector<LeftOutMirror> left_out;

  bool HasValidator() const { return !etag.empty() || !last_modified.empty(); }
  // The vouched bytes as ranges, also for a state that kept only a length.
  ByteRanges VouchedRanges() const;
  bool HasPage() const { return !page_address.empty() || !page_links.empty(); }
};

// How many bytes of a part of `size` bytes the state vouches for, in all
// its ranges.
std::uint64_t VouchedBytes(const TransferState& state, std::uint64_t size);

// How much of a page is kept: the first links up to these limits, which a
// vendor's download page stays well inside.
inline constexpr std::size_t kMaxKeptLinks = 2000;
inline constexpr std::size_t kMaxKeptLinkBytes = 256 * 1024;
// How much of the mirrors is kept, the two lists together: the first
// mirrors up to this, which a metalink's list stays well inside.
inline constexpr std::size_t kMaxKeptMirrorBytes = 32 * 1024;

// Puts the page's address and links into the state: web addresses only,
// without user name or password, within the limits above.
void KeepPage(TransferState& state, const downloads::PageSnapshot& page);
// The page as the state keeps it, for the checksum check of a restored
// download.
downloads::PageSnapshot KeptPage(const TransferState& state);

// "NAME.part.state" beside "NAME.part".
inline constexpr std::string_view kStateSuffix = ".state";
std::string StateNameFor(const std::string& part_name);
// The part a state file belongs to, or nothing when the name is not one of
// ours.
std::optional<std::string> PartNameOf(const std::string& state_name);

std::string FormatState(const TransferState& state);
// The state a file holds, or nothing when it is not one written by this
// program (garbage, a truncated write, values that could lead elsewhere).
std::optional<TransferState> ParseState(std::string_view text);

// Reads and writes the state of `part_name` inside the in-flight folder. The
// new content goes to a temporary file that is then renamed over the old
// one, so a state file is always whole.
std::optional<TransferState> ReadState(const downloads::InFlightFolder& folder, const std::string& part_name);
bool WriteState(const downloads::InFlightFolder& folder, const std::string& part_name, const TransferState& state,
                std::string& error);
void RemoveState(const downloads::InFlightFolder& folder, const std::string& part_name);

}  // namespace korvela::transfer
