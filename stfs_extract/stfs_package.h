// Reader for Xbox 360 STFS packages ("LIVE", "PIRS", "CON "): finds the file listing, lists its
// files and reads each along its block links. Every block read is held against the package's own
// SHA-1 hash tree, whose live path is checked when the package is opened; signatures are not.
// Every failure is a StfsError whose what() is the complete player-facing message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stfs_extract/byte_source.h"

namespace stfs_extract {

inline constexpr std::uint64_t BLOCK_SIZE = 4096;
inline constexpr std::uint64_t BLOCKS_PER_HASH_TABLE = 170;
inline constexpr std::array<std::string_view, 3> ACCEPTED_MAGICS = {"LIVE", "PIRS", "CON "};

// The one error type of the reader and extraction; what() is the full message shown to the player.
class StfsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Why a package's bytes cannot be used: they disagree with its own checksums or links
// (damaged), or the package ends before them (incomplete: a copy that did not finish).
enum class Fault { damaged, incomplete };

class StfsDamage : public StfsError {
  public:
    StfsDamage(Fault fault, const std::string& message) : StfsError(message), fault_(fault) {}
    Fault fault() const { return fault_; }

  private:
    Fault fault_;
};

// "This package is damaged: <what> ...", with what to do and the package's path.
std::string damage_message(Fault fault, const std::string& what, const std::filesystem::path& path);

// verdict(index, damage): the entry at `index` was checked; `damage` is null when it is fine.
using FileVerdict = std::function<void(std::size_t index, const StfsDamage* damage)>;

// One accepted listing record.
struct StfsFileEntry {
    std::string name;             // 1-40 characters: letters, digits, '_', '.', '-', ' '
    std::uint32_t start_block;    // logical number of the first data block (24 bits)
    std::uint32_t file_size;      // bytes
    std::int16_t path_indicator;  // record number of the parent folder entry; -1: the top

    friend bool operator==(const StfsFileEntry&, const StfsFileEntry&) = default;
};

// Whether `name` is one a listing record may give a file that extraction writes: 1 to 40 of the
// accepted characters, and neither "." nor "..". Such a name never leads out of a folder.
bool is_file_name(std::string_view name);

// progress(done, total, name): `name` is the file about to be written, or "done" at the end.
using ProgressCallback =
    std::function<void(std::size_t done, std::size_t total, const std::string& name)>;

// Files that get a second copy, in a folder of their own inside the output folder.
struct SecondCopies {
    std::string folder{};              // one folder name (UTF-8); empty: no copies
    std::vector<std::string> names{};  // compared exactly, byte for byte
    // True when `name` gets a second copy.
    bool copied(std::string_view name) const;
};

// What extract_all does beyond writing every file.
struct ExtractOptions {
    // Entries of these names are neither written nor counted. Compared ignoring ASCII case, as
    // Windows file systems compare names.
    std::vector<std::string> skipped_names{};
    // Every written file and both folders are on disk (flushed) when extract_all returns.
    bool durable = false;
    // Files go into the package's folders (size-0 entries) instead of one flat folder.
    bool tree = false;
    // Which files get a second copy, and where; with `tree`, only files at the top.
    SecondCopies second_copies{};
};

// What an extraction takes of its file system's free space: the one rule, which extract_all
// applies before it writes anything and callers ask before they begin.
struct Room {
    std::uint64_t needed = 0;     // the highest point the files written reach, in whole blocks
    std::uint64_t available = 0;  // free on the output's file system now
    // What the caller's earlier copy holds, which stays beside the new files until they are in
    // place and goes only then (as the caller tells it).
    std::uint64_t earlier = 0;
    bool fits() const { return needed <= available; }
    // Whether it would fit were the earlier copy gone first.
    bool fits_without_earlier() const { return fits() || needed - available <= earlier; }
};

// Listing records left out, by reason.
struct SkippedRecords {
    std::size_t name_length = 0;      // 0, or more than 40
    std::size_t name_characters = 0;  // a character outside those accepted
};

// `bytes` as an escaped byte-string literal, e.g. b'PK\x03\x04', b'', b"it's".
std::string escaped_byte_literal(std::string_view bytes);

// What a package's header says of it.
struct PackageSummary {
    std::uint32_t content_type = 0;  // 0x000D0000: an arcade title
    std::uint32_t title_id = 0;
    std::string display_name{};  // the first language's, UTF-8
    std::uint64_t size = 0;      // the package's length in bytes
};

// The header's word alone, for telling packages apart before opening one (nothing but the magic
// is checked); nullopt for what is no package. Throws StfsError when the source cannot be read.
std::optional<PackageSummary> read_summary(const ByteSource& source);

class PackageReader;

class StfsPackage {
  public:
    // Opens and validates the package, keeping the file open and reading file data only when
    // asked. Checks the header's own digest (which covers the descriptor), the hash tables on
    // the live path, and reads the listing along its links, checking every block. Throws
    // StfsDamage for a package that fails those checks or whose listing points past its end, and
    // StfsError: "<system description>: <path>" when the file cannot be read ("Not a regular
    // file" for a FIFO or a device, without waiting on it), "not an STFS package
    // (magic=b'...'): <path>" for a wrong magic, a "too short" message when the header fields
    // are not all there, and a "too large" one beyond what block numbers can address.
    explicit StfsPackage(const std::filesystem::path& path);
    // The same validation over bytes already in memory; `path_text` (UTF-8) names it in messages.
    StfsPackage(std::string path_text, std::vector<std::uint8_t> data);
    // The same validation over any byte source; `path_text` (UTF-8) names it in messages.
    StfsPackage(std::string path_text, std::shared_ptr<const ByteSource> source);
    ~StfsPackage();
    StfsPackage(StfsPackage&&) noexcept;
    StfsPackage& operator=(StfsPackage&&) noexcept;

    // The accepted listing records in listing order; records whose name cannot be a file's
    // are left out and counted in skipped_records().
    const std::vector<StfsFileEntry>& list_files() const;
    const SkippedRecords& skipped_records() const;
    // `file_size` bytes along the links from `start_block`, every block checked. Throws
    // StfsDamage naming `name` (or "a file") when a block is damaged, a link leads outside the
    // package or its chain ends early, or when the package ends first.
    std::vector<std::uint8_t> read_file_data(std::uint32_t start_block, std::uint32_t file_size,
                                             std::string_view name = {}) const;
    // Throws StfsDamage for the first listed file whose links lead outside the package, end
    // early or reach past its end: what can be known without reading the files' bytes.
    void check_links() const;
    // Reads and checks every block of the entry without keeping it; throws as read_file_data.
    void check_file(const StfsFileEntry& entry) const;
    // Checks each of `entries` as check_file does, several files at once, and tells `verdict`
    // about each in order: null when it is fine, else what check_file would throw.
    void check_files(const std::vector<StfsFileEntry>& entries, const FileVerdict& verdict) const;
    // For each listed entry, the folder it is in ("" for the top; "a/b" below), along the
    // path indicators. Throws StfsDamage for a parent that is no folder entry, a loop, or a
    // folder named "." or "..".
    std::vector<std::string> folder_paths() const;
    // Writes every listed file larger than 0 bytes into `out_dir`, and the second copies that
    // `options` asks for; returns the names in the order written. Whatever is at a destination
    // (a file, a link) is replaced, never written through. Before writing anything it checks
    // that the output fits in the free space. Throws StfsError with the player-facing message:
    // "<system description>: <path>" when a folder or file cannot be created or written, a "Not
    // enough disk space" message giving both figures; StfsDamage naming the file for links that
    // fail (before anything is written) or for the first file whose blocks fail their check, of
    // which nothing stays, neither the file nor its second copy.
    std::vector<std::string> extract_all(const std::filesystem::path& out_dir,
                                         const ProgressCallback& progress = {},
                                         const ExtractOptions& options = {}) const;

    // The room that extract_all(out_dir, …, options) takes, with `earlier` as the caller says.
    // Throws StfsError: "<system description>: <path>" when the free space cannot be asked.
    Room room(const std::filesystem::path& out_dir, const ExtractOptions& options = {},
              std::uint64_t earlier = 0) const;

    const std::filesystem::path& path() const;
    // The package's length in bytes.
    std::uint64_t size() const;
    // The first four bytes of the file.
    std::string_view magic() const;
    std::uint32_t header_size() const;
    std::uint16_t file_table_block_count() const;
    std::uint32_t file_table_block_number() const;
    // header_size rounded up to a multiple of BLOCK_SIZE: where block addressing starts.
    std::uint64_t base_offset() const;
    // Bit 0 of the descriptor flags: set on read-only packages, where each hash table takes one
    // block; clear on packages rewritten on a console, where each takes two.
    bool is_read_only() const;
    // Data blocks in use or free, from the descriptor: what the hash tables cover.
    std::uint32_t allocated_blocks() const;
    // 0, 1 or 2: the level of the top hash table.
    int top_level() const;
    // From the header, which its digest covers: the content type, the title id and the first
    // language's display name (UTF-8; empty where the header is too short to hold it).
    std::uint32_t content_type() const;
    std::uint32_t title_id() const;
    const std::string& display_name() const;

  private:
    friend const PackageReader& reader_of(const StfsPackage& package);
    std::unique_ptr<PackageReader> reader_;
};

}  // namespace stfs_extract
