// Reading published checksums: checksum files in their common forms, page
// text, and what a user pastes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verify/checksum_text.h"

namespace korvela::verify {
namespace {

using Hashes = std::vector<std::string>;

const std::string A = "a3f1c2d4e5b60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00";
const std::string B = "0b1c2d3e4f5061728394a5b6c7d8e9f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string C = "ccccccccccccccccccccccccccccccccdddddddddddddddddddddddddddddddd";

std::string Upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct FileCase {
  const char* label;
  std::string text;
  bool accept_lone;
  Hashes expected;  // for "image.iso"
};
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.label; }

class ChecksumFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(ChecksumFileTest, FindsTheEntryForTheFile) {
  const auto& c = GetParam();
  EXPECT_EQ(ChecksumsFor(ParseChecksumFile(c.text), {"image.iso"}, c.accept_lone), c.expected) << c.text;
}

const std::string kSigned =
    "-----BEGIN PGP SIGNED MESSAGE-----\n"
    "Hash: SHA256\n"
    "\n";
const std::string kSignature =
    "-----BEGIN PGP SIGNATURE-----\n"
    "\n"
    "iQIzBAEBCAAdFiEE0000000000000000000000000000000000000000\n"
    "=abcd\n"
    "-----END PGP SIGNATURE-----\n";

INSTANTIATE_TEST_SUITE_P(
    Forms, ChecksumFileTest,
    ::testing::Values(
        FileCase{"gnu_text_mode", B + "  other.iso\n" + A + "  image.iso\n", false, {A}},
        FileCase{"gnu_binary_mode", B + " *other.iso\n" + A + " *image.iso\n", false, {A}},
        FileCase{"upper_case_hex_and_crlf", Upper(A) + "  image.iso\r\n" + B + "  other.iso\r\n", false, {A}},
        FileCase{"dot_slash_and_folders", A + "  ./image.iso\n" + B + "  isos/amd64/other.iso\n", false, {A}},
        FileCase{"name_in_a_folder", B + "  other.iso\n" + A + " *release/image.iso\n", false, {A}},
        FileCase{"bsd_form", "SHA256 (other.iso) = " + B + "\nSHA256 (image.iso) = " + A + "\n", false, {A}},
        FileCase{"openssl_forms", "SHA2-256(image.iso)= " + A + "\nSHA256(other.iso)= " + B + "\n", false, {A}},
        FileCase{"fedora_checksum_with_comments",
                 "# Fedora-Workstation-Live-x86_64-39-1.5.iso: 2213527552 bytes\n"
                 "SHA256 (image.iso) = " +
                     A + "\n",
                 false,
                 {A}},
        FileCase{"other_algorithms_are_passed_over",
                 "SHA512 (image.iso) = " + A + B + "\n" + A + B + "  image.iso\nMD5 (image.iso) = 0123\n",
                 false,
                 {}},
        FileCase{"wrong_name", A + "  image.iso.torrent\n" + B + "  image.iso2\n" + C + "  my-image.iso\n", false, {}},
        FileCase{"two_entries_for_the_name",
                 A + "  amd64/image.iso\n" + B + "  arm64/image.iso\n" + A + "  mirror/image.iso\n",
                 false,
                 {A, B}},
        FileCase{"clear_signed", kSigned + B + "  other.iso\n" + A + "  image.iso\n" + kSignature, false, {A}},
        FileCase{
            "clear_signed_bsd_with_dash_escaping",
            kSigned + "- -----BEGIN PGP SIGNATURE-----\n- --- list ---\nSHA256 (image.iso) = " + A + "\n" + kSignature,
            false,
            {A}},
        FileCase{"text_outside_the_signed_part_is_not_used",
                 C + "  image.iso\n" + kSigned + B + "  other.iso\n" + kSignature + A + "  image.iso\n",
                 false,
                 {}},
        FileCase{"broken_armour_gives_nothing", kSigned + A + "  image.iso\n", false, {}},
        FileCase{"lone_hash_in_a_file_named_after_it", A + "\n", true, {A}},
        FileCase{"lone_hash_with_the_name_after_a_star", A + " *\n", true, {A}},
        FileCase{"lone_hash_not_in_a_shared_list", A + "\n", false, {}},
        FileCase{"lone_hash_among_other_entries", A + "\n" + B + "  other.iso\n", true, {}},
        FileCase{"named_entry_wins_over_lone", C + "\n" + A + "  image.iso\n", true, {A}},
        FileCase{"html_page_instead_of_a_list", "<html><body>Not found: image.iso</body></html>\n", true, {}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ChecksumFile, UndoesCoreutilsEscapesInNames) {
  const auto entries = ParseChecksumFile("\\" + A + "  odd\\\\name\\nhere.iso\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "odd\\name\nhere.iso");
  EXPECT_EQ(entries[0].hash, A);
}

TEST(ChecksumFile, SignedTextLeavesPlainTextAlone) {
  EXPECT_EQ(SignedText("plain\n- dash\n"), "plain\n- dash\n");
  EXPECT_EQ(SignedText(kSigned + "- -x\nline\n" + kSignature), "-x\nline\n");
}

struct PageCase {
  const char* label;
  std::string text;
  Hashes expected;  // for "image.iso"
};
void PrintTo(const PageCase& c, std::ostream* out) { *out << c.label; }

class PageTextTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageTextTest, FindsTheValueNextToTheName) {
  const auto& c = GetParam();
  EXPECT_EQ(ChecksumsOnPage(c.text, {"image.iso"}), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PageTextTest,
    ::testing::Values(
        PageCase{"same_line", "Download\nimage.iso  SHA-256: " + Upper(A) + "\nOther things", {A}},
        PageCase{"table_row", "Name\tSize\tSHA256\nother.iso\t1 GB\t" + B + "\nimage.iso\t3.1 GB\t" + A + "\n", {A}},
        PageCase{"line_after", "Linux image.iso (3.1 GB)\n\nSHA256 checksum: " + A + "\nMirrors", {A}},
        PageCase{"line_before", "Checksum " + A + "\nimage.iso\n", {A}},
        PageCase{"pairs_of_lines", "other.iso\n" + B + "\nimage.iso\n" + A + "\n", {A}},
        PageCase{"sums_shown_in_a_block", B + "  other.iso\n" + A + "  image.iso\n", {A}},
        PageCase{"end_of_sentence", "Get image.iso. Its SHA-256 is " + A + ".", {A}},
        PageCase{"neighbour_names_another_file", "image.iso\nother.iso " + B + "\n", {}},
        PageCase{"longer_names_do_not_count", "image.iso.torrent " + A + "\nmy-image.iso " + B + "\n", {}},
        PageCase{"sha512_is_not_sha256", "image.iso " + A + B + "\n", {}},
        PageCase{"no_name_on_the_page", "The SHA-256 is " + A + "\n", {}}, PageCase{"empty", "", {}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(PageText, NamesWithoutAnExtensionAreOrdinaryWords) {
  // Addresses such as /get/latest or /download?id=7 name the file "latest"
  // or "download"; on a page those are words, and a value near them may
  // belong to anything.
  EXPECT_TRUE(ChecksumsOnPage("Get the latest\n" + A + "\n", {"latest", "download"}).empty());
  EXPECT_EQ(ChecksumsOnPage("Get the latest\nimage.iso " + A + "\n", {"latest", "image.iso"}), Hashes{A});
}

struct PasteCase {
  const char* label;
  std::string text;
  std::optional<std::string> expected;
};
void PrintTo(const PasteCase& c, std::ostream* out) { *out << c.label; }

class PastedChecksumTest : public ::testing::TestWithParam<PasteCase> {};

TEST_P(PastedChecksumTest, ReadsWhatAUserPastes) { EXPECT_EQ(PastedChecksum(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Pastes, PastedChecksumTest,
    ::testing::Values(PasteCase{"plain", A, A}, PasteCase{"spaces_and_line_break", "  \t" + A + " \n", A},
                      PasteCase{"upper_case", Upper(A), A}, PasteCase{"labelled", "SHA256: " + Upper(A), A},
                      PasteCase{"a_whole_sums_line", A + " *image.iso", A},
                      PasteCase{"grouped_digits", A.substr(0, 16) + " " + A.substr(16, 16) + " " + A.substr(32), A},
                      PasteCase{"two_values", A + "\n" + B, std::nullopt},
                      PasteCase{"too_short", A.substr(1), std::nullopt},
                      PasteCase{"not_hex", std::string(64, 'g'), std::nullopt}, PasteCase{"empty", "", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace korvela::verify

namespace korvela::verify {
namespace {

const std::string k512 = std::string(64, 'a') + std::string(64, 'b');
const std::string kSha1 = std::string(40, 'c');
const std::string kMd5 = std::string(32, 'd');
const std::string k256 = std::string(64, 'e');

struct AlgorithmCase {
  const char* label;
  std::string file_name;  // of the checksum file, for its hint
  std::string text;
  bool per_image;
  std::optional<HashAlgorithm> algorithm;  // of the values found for image.iso
  std::vector<std::string> values;
};
void PrintTo(const AlgorithmCase& c, std::ostream* out) { *out << c.label; }

class ChecksumAlgorithmTest : public ::testing::TestWithParam<AlgorithmCase> {};

TEST_P(ChecksumAlgorithmTest, TellsTheAlgorithmAndPrefersTheStrongest) {
  const auto& c = GetParam();
  const auto found =
      BestChecksumsFor(ParseChecksumEntries(c.text, AlgorithmInFileName(c.file_name)), {"image.iso"}, c.per_image);
  ASSERT_EQ(found.has_value(), c.algorithm.has_value()) << c.text;
  if (!found) return;
  EXPECT_EQ(AlgorithmName(found->algorithm), std::string(AlgorithmName(*c.algorithm)));
  EXPECT_EQ(found->values, c.values);
}

INSTANTIATE_TEST_SUITE_P(
    Algorithms, ChecksumAlgorithmTest,
    ::testing::Values(
        AlgorithmCase{"sha512sums", "SHA512SUMS", k512 + "  image.iso\n", false, HashAlgorithm::Sha512, {k512}},
        AlgorithmCase{"b2sums_by_name", "b2sums.txt", k512 + "  image.iso\n", false, HashAlgorithm::Blake2b512, {k512}},
        AlgorithmCase{
            "bsd_tags",
            "CHECKSUM",
            "MD5 (image.iso) = " + kMd5 + "\nSHA1 (image.iso) = " + kSha1 + "\nBLAKE2b (image.iso) = " + k512 + "\n",
            false,
            HashAlgorithm::Blake2b512,
            {k512}},
        AlgorithmCase{"md5_only", "MD5SUM", kMd5 + " *image.iso\n", false, HashAlgorithm::Md5, {kMd5}},
        AlgorithmCase{
            "sha1_over_md5", "", kMd5 + "  image.iso\n" + kSha1 + "  image.iso\n", false, HashAlgorithm::Sha1, {kSha1}},
        AlgorithmCase{"sha256_over_weak",
                      "",
                      kSha1 + "  image.iso\n" + k256 + "  image.iso\n",
                      false,
                      HashAlgorithm::Sha256,
                      {k256}},
        AlgorithmCase{"a_tag_with_the_wrong_length_is_no_entry",
                      "",
                      "SHA512 (image.iso) = " + k256 + "\n",
                      false,
                      std::nullopt,
                      {}},
        // openSUSE: the "Current" alias's file names the dated snapshot.
        AlgorithmCase{"per_image_file_naming_another_file",
                      "image.iso.sha256",
                      k256 + "  openSUSE-Tumbleweed-Snapshot20250101.iso\n",
                      true,
                      HashAlgorithm::Sha256,
                      {k256}},
        AlgorithmCase{"shared_list_naming_another_file", "SHA256SUMS", k256 + "  other.iso\n", false, std::nullopt, {}},
        AlgorithmCase{"per_image_file_with_two_entries",
                      "image.iso.sha256",
                      k256 + "  a.iso\n" + std::string(64, 'f') + "  b.iso\n",
                      true,
                      std::nullopt,
                      {}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace korvela::verify

namespace korvela::verify {
namespace {

// Which entries of a list are the download's when the list is named after
// it, or names the file more than once.
struct MatchCase {
  const char* label;
  std::string text;
  bool per_image_file;
  std::vector<std::string> values;
};
void PrintTo(const MatchCase& c, std::ostream* out) { *out << c.label; }

class EntryMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(EntryMatchTest, TakesOnlyTheDownloadsEntries) {
  const auto& c = GetParam();
  EntryMatch match;
  match.names = {"image-Current.iso"};
  match.per_image_file = c.per_image_file;
  match.lone_names = {"image-20250101.iso"};
  match.paths = {"/pub/12.8/image-20250101.iso", "/get/image-Current.iso"};
  const auto found = BestChecksumsFor(ParseChecksumEntries(c.text), match);
  EXPECT_EQ(found ? found->values : std::vector<std::string>{}, c.values) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, EntryMatchTest,
    ::testing::Values(MatchCase{"lone_entry_naming_the_served_file", A + "  image-20250101.iso\n", true, {A}},
                      MatchCase{"lone_bare_hash", A + "\n", true, {A}},
                      MatchCase{"lone_entry_naming_an_older_image", A + "  image-20240101.iso\n", true, {}},
                      MatchCase{
                          "lone_entry_in_a_list_not_named_after_the_download", A + "  image-20250101.iso\n", false, {}},
                      MatchCase{"the_same_value_in_two_folders",
                                A + "  old/image-Current.iso\n" + A + "  get/image-Current.iso\n",
                                false,
                                {A}},
                      MatchCase{"two_values_in_two_folders_the_files_own_counts",
                                A + "  old/image-Current.iso\n" + B + "  ./get/image-Current.iso\n",
                                false,
                                {B}},
                      MatchCase{"two_values_in_two_folders_neither_the_files",
                                A + "  old/image-Current.iso\n" + B + "  new/image-Current.iso\n",
                                false,
                                {}},
                      MatchCase{"a_folder_name_is_matched_whole",
                                A + "  et/image-Current.iso\n" + B + "  older/image-Current.iso\n",
                                false,
                                {}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace korvela::verify
