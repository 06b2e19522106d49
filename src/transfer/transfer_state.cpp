#include "transfer/transfer_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/file_io.h"
#include "core/web_address.h"

namespace korvela::transfer {
namespace {

constexpr std::string_view kHeader = "korvela-transfer 1";
// The kept page's links and the rest, with room to spare.
constexpr std::size_t kMaxStateBytes = kMaxKeptLinkBytes + kMaxKeptMirrorBytes + 64 * 1024;
constexpr int kMaxMirrorPriority = 999999;
constexpr std::size_t kMaxReasonBytes = 500;
constexpr std::string_view kPartSuffix = ".part";

bool IsPrintable(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string StateNameFor(const std::string& part_name) { return part_name + std::string(kStateSuffix); }

std::optional<std::string> PartNameOf(const std::string& state_name) {
  const std::string_view name = state_name;
  const std::size_t suffix = kPartSuffix.size() + kStateSuffix.size();
  if (name.size() <= suffix || !name.ends_with(kStateSuffix)) return std::nullopt;
  const std::string_view part = name.substr(0, name.size() - kStateSuffix.size());
  if (!part.ends_with(kPartSuffix) || part.front() == '.' || part.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(part);
}

std::string FormatState(const TransferState& state) {
  std::string text(kHeader);
  text += '\n';
  const auto line = [&](std::string_view key, const std::string& value) {
    // A value that could break the format is left out rather than written
    // half; the parser would refuse the whole file otherwise.
    if (value.empty() || !IsPrintable(value)) return;
    text.append(key).append("=").append(value).append("\n");
  };
  line("address", state.address);
  line("final_address", state.final_address);
  line("start_address", core::AddressWithoutUserInfo(state.start_address));
  line("referer", state.referer);
  line("suggested_name", state.suggested_name);
  line("vendor", state.vendor_entry);
  line("etag", state.etag);
  line("last_modified", state.last_modified);
  if (state.total) line("total", std::to_string(*state.total));
  const ByteRanges ranges = state.VouchedRanges();
  line("vouched", std::to_string(ranges.FromStart()));
  for (const auto& range : ranges.Ranges())
    line("range", std::to_string(range.first) + "-" + std::to_string(range.end));
  line("page", state.page_address);
  for (const auto& link : state.page_links) line("link", link);
  // "mirror=PRIORITY ADDRESS" and "left_out=ADDRESS REASON", as far as the
  // room for them goes; an address is kept without user name or password.
  std::size_t mirror_bytes = 0;
  const auto mirror_line = [&](std::string_view key, const std::string& value) {
    if (mirror_bytes + value.size() > kMaxKeptMirrorBytes) return;
    mirror_bytes += value.size();
    line(key, value);
  };
  for (const auto& mirror : state.mirrors) {
    const std::string address = core::AddressWithoutUserInfo(mirror.address);
    if (!core::IsWebAddress(address) || address.find(' ') != std::string::npos) continue;
    mirror_line("mirror", std::to_string(mirror.priority) + " " + address);
  }
  for (const auto& mirror : state.left_out) {
    const std::string address = core::AddressWithoutUserInfo(mirror.address);
    if (!core::IsWebAddress(address) || address.find(' ') != std::string::npos) continue;
    mirror_line("left_out", address + " " + mirror.reason.substr(0, kMaxReasonBytes));
  }
  return text;
}

std::uint64_t VouchedBytes(const TransferState& state, std::uint64_t size) {
  ByteRanges ranges = state.VouchedRanges();
  ranges.CutAt(size);
  return ranges.Covered();
}

ByteRanges TransferState::VouchedRanges() const {
  if (!on_disk.Empty()) return on_disk;
  ByteRanges ranges;
  ranges.Add(0, vouched);
  return ranges;
}

std::optional<TransferState> ParseState(std::string_view text) {
  if (text.size() > kMaxStateBytes || !text.starts_with(kHeader) || text.size() == kHeader.size() ||
      text[kHeader.size()] != '\n') {
    return std::nullopt;
  }
  text.remove_prefix(kHeader.size() + 1);
  TransferState state;
  bool have_vouched = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a write cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || !IsPrintable(line)) return std::nullopt;
    const std::string_view key = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    if (key == "address") {
      state.address = value;
    } else if (key == "final_address") {
      state.final_address = value;
    } else if (key == "start_address") {
      // It only adds to a resume: one that is not a web address is dropped.
      if (core::IsWebAddress(value)) state.start_address = value;
    } else if (key == "referer") {
      state.referer = value;
    } else if (key == "suggested_name") {
      state.suggested_name = value;
    } else if (key == "vendor") {
      // Only a web address names an entry; anything else names none, and
      // the rest of the state still holds.
      if (core::IsWebAddress(value)) state.vendor_entry = value;
    } else if (key == "etag") {
      state.etag = value;
    } else if (key == "last_modified") {
      state.last_modified = value;
    } else if (key == "total") {
      state.total = ParseNumber(value);
      if (!state.total) return std::nullopt;
    } else if (key == "vouched") {
      const auto vouched = ParseNumber(value);
      if (!vouched) return std::nullopt;
      state.vouched = *vouched;
      have_vouched = true;
    } else if (key == "range") {
      const auto dash = value.find('-');
      if (dash == std::string::npos) return std::nullopt;
      const auto first = ParseNumber(value.substr(0, dash));
      const auto stop = ParseNumber(value.substr(dash + 1));
      if (!first || !stop || *stop <= *first) return std::nullopt;
      state.on_disk.Add(*first, *stop);
    } else if (key == "page") {
      if (!core::IsWebAddress(value)) return std::nullopt;
      state.page_address = value;
    } else if (key == "link") {
      if (!core::IsWebAddress(value) || state.page_links.size() >= kMaxKeptLinks) return std::nullopt;
      state.page_links.push_back(value);
    } else if (key == "mirror" || key == "left_out") {
      // A mirror that is not one is left out of the list and the rest of
      // the state still holds: the mirrors only speed a resume up.
      const auto space = value.find(' ');
      if (space == std::string::npos) continue;
      if (key == "mirror") {
        const auto priority = ParseNumber(std::string_view(value).substr(0, space));
        const std::string address = value.substr(space + 1);
        if (!priority || *priority > kMaxMirrorPriority || !core::IsWebAddress(address)) continue;
        state.mirrors.push_back({address, static_cast<int>(*priority)});
      } else {
        const std::string address = value.substr(0, space);
        if (!core::IsWebAddress(address)) continue;
        state.left_out.push_back({address, value.substr(space + 1, kMaxReasonBytes)});
      }
    }
  }
  if (!have_vouched || !core::IsWebAddress(state.address)) return std::nullopt;
  if (!state.final_address.empty() && !core::IsWebAddress(state.final_address)) return std::nullopt;
  if (!state.referer.empty() && !core::IsWebAddress(state.referer)) return std::nullopt;
  if (state.total && state.vouched > *state.total) return std::nullopt;
  if (!state.on_disk.Empty()) {
    // The ranges say the same as the length from the start, or the file was
    // not written by us.
    if (state.on_disk.FromStart() != state.vouched) return std::nullopt;
    if (state.total && state.on_disk.Ranges().back().end > *state.total) return std::nullopt;
  }
  // The name is only ever made safe before use, but a state that names a
  // path rather than a file was not written by us.
  const auto& name = state.suggested_name;
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  return state;
}

void KeepPage(TransferState& state, const downloads::PageSnapshot& page) {
  state.page_address = core::IsWebAddress(page.address) ? core::AddressWithoutUserInfo(page.address) : std::string();
  state.page_links.clear();
  std::size_t bytes = 0;
  for (const auto& link : page.links) {
    if (state.page_links.size() >= kMaxKeptLinks) break;
    if (!core::IsWebAddress(link)) continue;  // mailto:, javascript: and the like lead to no checksum
    std::string kept = core::AddressWithoutUserInfo(link);
    if (kept.empty() || !IsPrintable(kept)) continue;
    if (bytes + kept.size() > kMaxKeptLinkBytes) break;
    bytes += kept.size();
    state.page_links.push_back(std::move(kept));
  }
}

downloads::PageSnapshot KeptPage(const TransferState& state) {
  downloads::PageSnapshot page;
  page.address = state.page_address;
  page.links = state.page_links;
  return page;
}

std::optional<TransferState> ReadState(const downloads::InFlightFolder& folder, const std::string& part_name) {
  downloads::FileIdentity identity;
  std::string error;
  const auto fd = folder.OpenExisting(StateNameFor(part_name), identity, error);
  if (!fd) return std::nullopt;
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0 || info.st_size < 0 || static_cast<std::size_t>(info.st_size) > kMaxStateBytes) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::pread(fd.Get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return ParseState(text);
}

bool WriteState(const downloads::InFlightFolder& folder, const std::string& part_name, const TransferState& state,
                std::string& error) {
  const std::string name = StateNameFor(part_name);
  const std::string temporary = name + ".new";
  // A temporary file left by a run that was killed while writing it.
  if (const auto stale = folder.Identify(temporary)) folder.RemoveIfSame(temporary, *stale);
  downloads::FileIdentity identity;
  const auto fd = folder.Create(temporary, identity, error);
  if (!fd) return false;
  int write_error = 0;
  if (!core::WriteAll(fd.Get(), FormatState(state), write_error) || ::fdatasync(fd.Get()) != 0) {
    error = std::string("The download's state cannot be written: ") + std::strerror(errno);
    folder.RemoveIfSame(temporary, identity);
    return false;
  }
  if (!folder.Replace(temporary, name, error)) {
    folder.RemoveIfSame(temporary, identity);
    return false;
  }
  return true;
}

void RemoveState(const downloads::InFlightFolder& folder, const std::string& part_name) {
  const std::string name = StateNameFor(part_name);
  if (const auto identity = folder.Identify(name)) folder.RemoveIfSame(name, *identity);
}

}  // namespace korvela::transfer
