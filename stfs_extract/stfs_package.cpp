/*
 * Opens an STFS package and checks it before anything is listed. Each constructor runs _open
 * (magic, size and descriptor fields), then _check_header (the header's own SHA-1), then
 * _check_tree (the hash tables from the top down, recording each level-0 table's live copy and
 * digest), then _read_listing (records from the checked listing blocks). Each step relies on the
 * fields the ones before it set. Where blocks and tables lie is computed from block numbers alone,
 * with hash tables interleaved and doubled in packages that are not read-only. read_summary, the
 * damage messages and StfsPackage's forwarding to PackageReader live here too.
 */
#include "stfs_extract/stfs_package.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "files/files.h"
#include "stfs_extract/internal/file_names.h"
#include "stfs_extract/internal/hash_pool.h"
#include "stfs_extract/internal/package_reader.h"

namespace stfs_extract {
namespace {

// The digest stored here covers from HEADER_HASHED_FROM up to base_offset_.
constexpr std::uint64_t HEADER_DIGEST = 0x32C;
// The header's own digest covers from here to the first block, the descriptor included.
constexpr std::uint64_t HEADER_HASHED_FROM = 0x344;
// The header size, rounded up to whole blocks, gives base_offset_, where the first block lies.
constexpr std::uint64_t HEADER_SIZE_OFFSET = 0x340;
// The DESCRIPTOR_ fields below are offsets from here. MINIMUM_PACKAGE_SIZE comes to 0x379 + 0x1C +
// 4 = 921 bytes.
constexpr std::uint64_t DESCRIPTOR_OFFSET = 0x379;
constexpr std::uint64_t DESCRIPTOR_FLAGS = 0x02;
constexpr std::uint64_t DESCRIPTOR_TABLE_BLOCK_COUNT = 0x03;
constexpr std::uint64_t DESCRIPTOR_TABLE_BLOCK_NUMBER = 0x05;
constexpr std::uint64_t DESCRIPTOR_TOP_HASH = 0x08;
constexpr std::uint64_t DESCRIPTOR_ALLOCATED_BLOCKS = 0x1C;
constexpr std::uint64_t DESCRIPTOR_SIZE = 0x24;
// The last header byte read is the last of the allocated block count.
constexpr std::uint64_t MINIMUM_PACKAGE_SIZE = DESCRIPTOR_OFFSET + DESCRIPTOR_ALLOCATED_BLOCKS + 4;

// The header's metadata, which its own digest covers.
constexpr std::uint64_t HEADER_CONTENT_TYPE = 0x344;
constexpr std::uint64_t HEADER_TITLE_ID = 0x360;
// The name field ends at 0x411 + 0x80 = 0x491, so a header read must reach that far to hold it.
constexpr std::uint64_t HEADER_DISPLAY_NAME = 0x411;  // UTF-16BE, the first language's
constexpr std::size_t DISPLAY_NAME_BYTES = 0x80;

// The highest block number that 24 bits hold; _open refuses a file longer than this block's end.
constexpr std::uint64_t MAX_BLOCK_NUMBER = 0xFFFFFF;
constexpr std::uint64_t BLOCKS_PER_LEVEL1_TABLE = BLOCKS_PER_HASH_TABLE * BLOCKS_PER_HASH_TABLE;

// Each 64-byte record holds the name at 0, its length in the low 6 bits of byte 0x28, a 24-bit LE
// start block at 0x2F, a 16-bit BE parent record at 0x32 and a 32-bit BE size at 0x34.
constexpr std::size_t RECORD_SIZE = 0x40;
constexpr std::size_t RECORD_NAME_LENGTH = 0x28;
constexpr std::size_t RECORD_START_BLOCK = 0x2F;
constexpr std::size_t RECORD_PATH_INDICATOR = 0x32;
constexpr std::size_t RECORD_FILE_SIZE = 0x34;
constexpr std::size_t MAX_NAME_LENGTH = 40;

constexpr std::size_t HASH_ENTRY_STATUS = 20;
// Status bit of an entry for a lower table: its live copy is the second block.
constexpr std::uint8_t SECOND_COPY_LIVE = 0x40;
constexpr std::uint8_t TOP_SECOND_COPY_LIVE = 0x02;  // descriptor flags
// The most blocks a level-2 top table reaches: N tables of N tables of N blocks, with N =
// BLOCKS_PER_HASH_TABLE.
constexpr std::uint64_t MAX_ALLOCATED_BLOCKS = BLOCKS_PER_LEVEL1_TABLE * BLOCKS_PER_HASH_TABLE;

// Callers check bounds; `at` points at the field's first byte.
std::uint32_t read_u32_be(const std::uint8_t* at) {
    // Bytes 00 00 10 00 give 4096.
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           std::uint32_t{at[3]};
}
// Bytes 01 02 03 give 0x030201.
std::uint32_t read_u24_le(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16;
}
std::uint16_t read_u16_le(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
// Bytes FF FF give -1, the parent indicator that folder_paths treats as the top of the tree.
std::int16_t read_i16_be(const std::uint8_t* at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] << 8 | at[1]));
}

// Neither '/' nor '\\' is allowed, so no accepted name holds a path separator.
bool is_name_character(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == ' ';
}

bool is_accepted_magic(std::string_view magic) {
    return std::find(ACCEPTED_MAGICS.begin(), ACCEPTED_MAGICS.end(), magic) !=
           ACCEPTED_MAGICS.end();
}

// UTF-16BE up to the first NUL as UTF-8; what is no character becomes U+FFFD.
std::string utf8_from_utf16be(std::span<const std::uint8_t> bytes) {
    // Encodes one code point as 1 to 4 UTF-8 bytes. U+00E9 becomes C3 A9.
    std::string out;
    const auto put = [&](std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    // A trailing odd byte is ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const std::uint32_t unit = std::uint32_t{bytes[i]} << 8 | bytes[i + 1];
        if (unit == 0) break;
        // A high surrogate followed by a low one joins into one code point. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written F0 9F 98 80. A surrogate without its
        // partner falls through and becomes U+FFFD.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            const std::uint32_t low = std::uint32_t{bytes[i + 2]} << 8 | bytes[i + 3];
            if (low >= 0xDC00 && low < 0xE000) {
                put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A control character would break the one-line forms the name is shown in.
        const bool unfit = (unit >= 0xD800 && unit < 0xE000) || unit < 0x20 || unit == 0x7F;
        put(unfit ? 0xFFFD : unit);
    }
    return out;
}

}  // namespace

// A quick look with no digest checked. The fields are as the header holds them, so they may differ
// from what opening a damaged package accepts. Returns nothing when the header is shorter than
// MINIMUM_PACKAGE_SIZE or has the wrong magic.
std::optional<PackageSummary> read_summary(const ByteSource& source) {
    std::array<std::uint8_t, HEADER_DISPLAY_NAME + DISPLAY_NAME_BYTES> header{};
    const std::size_t got = source.read_at(0, header);
    if (got < MINIMUM_PACKAGE_SIZE ||
        !is_accepted_magic({reinterpret_cast<const char*>(header.data()), 4}))
        return std::nullopt;
    PackageSummary summary;
    summary.size = source.size();
    summary.content_type = read_u32_be(header.data() + HEADER_CONTENT_TYPE);
    summary.title_id = read_u32_be(header.data() + HEADER_TITLE_ID);
    // The display name only when the whole name field was read; a shorter header leaves it empty.
    if (got == header.size())
        summary.display_name =
            utf8_from_utf16be(std::span(header).subspan(HEADER_DISPLAY_NAME, DISPLAY_NAME_BYTES));
    return summary;
}

// For an incomplete package, what "its header" gives: "This package is incomplete: it ends inside
// its header, so the copy did not finish. Copy the package … once more: <path>".
std::string damage_message(Fault fault, const std::string& what,
                           const std::filesystem::path& path) {
    const std::string tail =
        ". Copy the package from the console again, then extract it once more: " +
        files::path_to_utf8(path);
    if (fault == Fault::incomplete)
        return "This package is incomplete: it ends inside " + what +
               ", so the copy did not finish" + tail;
    return "This package is damaged: its own checksums reject " + what + tail;
}

// Writes the bytes in the form of a Python bytes literal. Double quotes are used only when the
// bytes hold ' and no ", so `it's` gives b"it's". Bytes outside printable ASCII become \xNN, and
// tab, newline and carriage return get their short escapes.
std::string escaped_byte_literal(std::string_view bytes) {
    const bool has_single = bytes.find('\'') != std::string_view::npos;
    const bool has_double = bytes.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "b";
    out += quote;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += ch;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    out += quote;
    return out;
}

// The four steps run in this order: each needs what the one before set, such as base_offset_ for
// the header digest and level0_ for the listing.
PackageReader::PackageReader(const std::filesystem::path& path)
    : path_(path), source_(open_file_source(path)), size_(source_->size()) {
    _open();
    _check_header();
    _check_tree();
    _read_listing();
}

// The bytes are read from memory through the same checks as a file.
PackageReader::PackageReader(std::string path_text, std::vector<std::uint8_t> data)
    : PackageReader(std::move(path_text), memory_source(std::move(data))) {}

PackageReader::PackageReader(std::string path_text, std::shared_ptr<const ByteSource> source)
    : path_(files::path_from_utf8(path_text)), source_(std::move(source)), size_(source_->size()) {
    _open();
    _check_header();
    _check_tree();
    _read_listing();
}

PackageReader::~PackageReader() = default;

// Clamps to size_, the size known when the package was opened. A read at or past the end returns 0
// without asking the source.
std::size_t PackageReader::_read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset >= size_) return 0;
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
    return source_->read_at(offset, out.first(length));
}

// The magic is checked before the length, so a short file that is not a package is reported as not
// a package. Its first bytes are shown, up to 4 and fewer when the file is shorter. "Too short" is
// reported only for a file that starts with an accepted magic.
void PackageReader::_open() {
    std::array<std::uint8_t, MINIMUM_PACKAGE_SIZE> header{};
    const std::size_t got = _read_at(0, header);
    const std::string_view head(reinterpret_cast<const char*>(header.data()),
                                std::min<std::size_t>(got, 4));
    if (!is_accepted_magic(head)) {
        throw StfsError("not an STFS package (magic=" + escaped_byte_literal(head) +
                        "): " + files::path_to_utf8(path_));
    }
    if (got < MINIMUM_PACKAGE_SIZE) {
        throw StfsError("too short to be an STFS package (" + std::to_string(size_) +
                        " bytes): " + files::path_to_utf8(path_));
    }
    std::copy_n(head.begin(), 4, magic_.begin());
    const std::uint8_t* descriptor = header.data() + DESCRIPTOR_OFFSET;
    header_size_ = read_u32_be(header.data() + HEADER_SIZE_OFFSET);
    read_only_ = (descriptor[DESCRIPTOR_FLAGS] & 0x01) != 0;
    // The top table's second copy counts only in packages that keep two copies of each table.
    top_second_copy_ = !read_only_ && (descriptor[DESCRIPTOR_FLAGS] & TOP_SECOND_COPY_LIVE) != 0;
    top_digest_ = entry_digest(descriptor + DESCRIPTOR_TOP_HASH);
    header_digest_ = entry_digest(header.data() + HEADER_DIGEST);
    allocated_blocks_ = read_u32_be(descriptor + DESCRIPTOR_ALLOCATED_BLOCKS);
    file_table_block_count_ = read_u16_le(descriptor + DESCRIPTOR_TABLE_BLOCK_COUNT);
    file_table_block_number_ = read_u24_le(descriptor + DESCRIPTOR_TABLE_BLOCK_NUMBER);
    // Rounds up to whole blocks: a header size of 38682 gives 10 blocks, 40960.
    base_offset_ = (std::uint64_t{header_size_} + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    // Nothing past the last block that a 24-bit block number reaches is ever read: a file longer
    // than that is no package (a disk image, a sparse file).
    const std::uint64_t largest = _block_offset(MAX_BLOCK_NUMBER) + BLOCK_SIZE;
    if (size_ > largest) {
        throw StfsError(
            "too large to be an STFS package (" + std::to_string(size_) +
            " bytes, more than its block numbers reach): " + files::path_to_utf8(path_));
    }
}

void PackageReader::_check_header() {
    const std::string what = "its header";
    // Blocks that start before the descriptor ends leave the descriptor to no digest.
    if (base_offset_ < DESCRIPTOR_OFFSET + DESCRIPTOR_SIZE) throw _damage(Fault::damaged, what);
    if (size_ < base_offset_) throw _damage(Fault::incomplete, what);
    // Hashed in chunks of at most 1 MiB, so a large header size does not allocate it whole. The
    // first check makes base_offset_ at least 0x39D, above 0x344, so the size here is positive.
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(
        std::min<std::uint64_t>(base_offset_ - HEADER_HASHED_FROM, 1 << 20)));
    sha1_.start();
    for (std::uint64_t at = HEADER_HASHED_FROM; at < base_offset_;) {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(base_offset_ - at, chunk.size()));
        if (_read_at(at, std::span(chunk).first(take)) < take)
            throw _damage(Fault::incomplete, what);
        sha1_.add(std::span(chunk).first(take));
        at += take;
    }
    if (!_digest_matches(sha1_.finish(), header_digest_)) throw _damage(Fault::damaged, what);
    // Read again now that the digest vouches for them.
    std::array<std::uint8_t, HEADER_DISPLAY_NAME + DISPLAY_NAME_BYTES> metadata{};
    const std::size_t got = _read_at(0, metadata);
    content_type_ = read_u32_be(metadata.data() + HEADER_CONTENT_TYPE);
    title_id_ = read_u32_be(metadata.data() + HEADER_TITLE_ID);
    // The display name is taken only when it lies below base_offset_, inside the bytes just
    // hashed. The content type and title ID always do, since base_offset_ is at least 0x39D.
    if (got == metadata.size() && base_offset_ >= metadata.size())
        display_name_ =
            utf8_from_utf16be(std::span(metadata).subspan(HEADER_DISPLAY_NAME, DISPLAY_NAME_BYTES));
}

// Counts the tables stored before a block, with N = BLOCKS_PER_HASH_TABLE. There is one level-0
// table per N blocks, its own included; from block N on, one level-1 table per N^2 blocks; and
// from block N^2 on, the single level-2 table. Block N - 1 follows 1 table. Block N follows 3, so
// level-1 table 0 and level-0 table 1 sit between them.
std::uint64_t PackageReader::_hash_blocks_before(std::uint64_t block_num) const {
    std::uint64_t tables = block_num / BLOCKS_PER_HASH_TABLE + 1;
    if (block_num >= BLOCKS_PER_HASH_TABLE) tables += block_num / BLOCKS_PER_LEVEL1_TABLE + 1;
    if (block_num >= BLOCKS_PER_LEVEL1_TABLE) tables += 1;
    // Packages rewritten on a console keep two copies of every hash table.
    return read_only_ ? tables : 2 * tables;
}

// In a read-only package, block 0 lies one block past base_offset_; with two copies, two blocks
// past.
std::uint64_t PackageReader::_block_offset(std::uint64_t block_num) const {
    return base_offset_ + (block_num + _hash_blocks_before(block_num)) * BLOCK_SIZE;
}

// Returns the first copy; the second, when the package keeps one, is the next block. Level-1 table
// 0 sits just before level-0 table 1, and level-1 table k before level-0 table k·N. The one
// level-2 table sits just before level-1 table 1, so `index` is not used for it.
std::uint64_t PackageReader::_table_offset(int level, std::uint64_t index) const {
    // Each table sits right before the first table or block it covers that comes after it.
    const std::uint64_t table_blocks = read_only_ ? 1 : 2;
    const std::uint64_t before = table_blocks * BLOCK_SIZE;
    if (level == 0) return _block_offset(index * BLOCKS_PER_HASH_TABLE) - before;
    if (level == 1)
        return _table_offset(0, index == 0 ? 1 : index * BLOCKS_PER_HASH_TABLE) - before;
    return _table_offset(1, 1) - before;
}

std::vector<std::uint8_t> PackageReader::_read_block(std::uint64_t block_num) const {
    const std::uint64_t offset = _block_offset(block_num);
    if (offset >= size_) return {};
    std::vector<std::uint8_t> block(
        static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_SIZE, size_ - offset)));
    block.resize(_read_at(offset, block));
    return block;
}

bool PackageReader::_digest_matches(const Sha1Digest& actual, const Sha1Digest& expected) {
#ifdef STFS_EXTRACT_FUZZING
    static_cast<void>(actual);
    static_cast<void>(expected);
    return true;
#else
    return actual == expected;
#endif
}

StfsDamage PackageReader::_damage(Fault fault, const std::string& what) const {
    return StfsDamage(fault, damage_message(fault, what, path_));
}

// The size test comes before the read, and subtracting avoids overflowing offset + BLOCK_SIZE. A
// table even partly past the end is incomplete.
std::array<std::uint8_t, BLOCK_SIZE> PackageReader::_read_table(std::uint64_t offset,
                                                                const Sha1Digest& expected,
                                                                const std::string& what) const {
    std::array<std::uint8_t, BLOCK_SIZE> table{};
    if (offset >= size_ || size_ - offset < BLOCK_SIZE || _read_at(offset, table) < BLOCK_SIZE)
        throw _damage(Fault::incomplete, what);
    if (!_digest_matches(sha1_.digest(table), expected)) throw _damage(Fault::damaged, what);
    return table;
}

void PackageReader::_check_tree() {
    const std::string what = "its hash tables";
    if (allocated_blocks_ > MAX_ALLOCATED_BLOCKS) throw _damage(Fault::damaged, what);
    // The depth follows from the allocated count. Up to N blocks, one level-0 table is the top; up
    // to N^2, a level-1 table; beyond that, a level-2 table.
    top_level_ = allocated_blocks_ <= BLOCKS_PER_HASH_TABLE     ? 0
                 : allocated_blocks_ <= BLOCKS_PER_LEVEL1_TABLE ? 1
                                                                : 2;
    const std::uint64_t second = read_only_ ? 0 : BLOCK_SIZE;
    // Where the live copy of the table that `entry` (in its parent) describes lies.
    const auto live = [&](std::uint64_t first_copy, const std::uint8_t* entry) {
        return first_copy + ((entry[HASH_ENTRY_STATUS] & SECOND_COPY_LIVE) ? second : 0);
    };
    // At least one level-0 table, even with no blocks allocated, so level0_[0] always exists.
    const std::uint64_t tables0 = std::max<std::uint64_t>(
        1, (allocated_blocks_ + BLOCKS_PER_HASH_TABLE - 1) / BLOCKS_PER_HASH_TABLE);
    const std::uint64_t top_offset =
        _table_offset(top_level_, 0) + (top_second_copy_ ? BLOCK_SIZE : 0);
    const auto top = _read_table(top_offset, top_digest_, what);
    level0_.clear();
    level0_.reserve(tables0);
    // Checks the level-0 tables [first, end) that `parent` describes from its entry 0 on.
    const auto check_level0 = [&](const std::uint8_t* parent, std::uint64_t first,
                                  std::uint64_t end) {
        // Every table is read and checked now, so later reads meet damage only if the package
        // changed since.
        for (std::uint64_t t = first; t < end; ++t) {
            const std::uint8_t* entry = parent + (t - first) * HASH_ENTRY_SIZE;
            const std::uint64_t offset = live(_table_offset(0, t), entry);
            const Sha1Digest digest = entry_digest(entry);
            _read_table(offset, digest, what);
            level0_.push_back({offset, digest});
        }
    };
    if (top_level_ == 0) {
        // The top table is the only level-0 table, already checked against the descriptor's
        // digest.
        level0_.push_back({top_offset, top_digest_});
        return;
    }
    if (top_level_ == 1) return check_level0(top.data(), 0, tables0);
    // Each level-1 table covers N level-0 tables. With N^2 + 1 blocks allocated, tables0 is N + 1
    // and tables1 is 2, and the second level-1 table covers level-0 table N alone.
    const std::uint64_t tables1 = (tables0 + BLOCKS_PER_HASH_TABLE - 1) / BLOCKS_PER_HASH_TABLE;
    for (std::uint64_t k = 0; k < tables1; ++k) {
        const std::uint8_t* entry = top.data() + k * HASH_ENTRY_SIZE;
        const auto level1 =
            _read_table(live(_table_offset(1, k), entry), entry_digest(entry), what);
        check_level0(level1.data(), k * BLOCKS_PER_HASH_TABLE,
                     std::min(tables0, (k + 1) * BLOCKS_PER_HASH_TABLE));
    }
}

void PackageReader::_read_listing() {
    const std::string what = "its file listing";
    const std::uint64_t package_size = size_;
    std::array<std::uint8_t, BLOCK_SIZE> block{};
    // Counts every record slot, empty and skipped ones too, so record_numbers_ matches the numbers
    // that path indicators refer to.
    std::uint32_t record_number = 0;
    for (const Run& r : _chain(file_table_block_number_, file_table_block_count_, what)) {
        for (std::uint32_t b = r.first; b < r.first + r.count; ++b) {
            if (_read_at(_block_offset(b), block) < BLOCK_SIZE)
                throw _damage(Fault::incomplete, what);
            if (!_digest_matches(sha1_.digest(block), _block_digest(b)))
                throw _damage(Fault::damaged, what);
            // Records never straddle two blocks.
            for (std::size_t at = 0; at + RECORD_SIZE <= block.size();
                 at += RECORD_SIZE, ++record_number) {
                const std::uint8_t* record = block.data() + at;
                // A slot whose first byte is 0 holds no record and is not counted as skipped.
                if (record[0] == 0) continue;
                // Masked to 6 bits, so lengths up to 63 are possible; those above 40 are skipped.
                const std::size_t name_length = record[RECORD_NAME_LENGTH] & 0x3F;
                if (name_length == 0 || name_length > MAX_NAME_LENGTH) {
                    ++skipped_.name_length;
                    continue;
                }
                if (!std::all_of(record, record + name_length, is_name_character)) {
                    ++skipped_.name_characters;
                    continue;
                }
                StfsFileEntry entry{std::string(reinterpret_cast<const char*>(record), name_length),
                                    read_u24_le(record + RECORD_START_BLOCK),
                                    read_u32_be(record + RECORD_FILE_SIZE),
                                    read_i16_be(record + RECORD_PATH_INDICATOR)};
                // A checked listing that points past the end: the copy was cut short.
                if (entry.file_size > package_size ||
                    std::uint64_t{entry.start_block} * BLOCK_SIZE > package_size)
                    throw _damage(Fault::incomplete, quoted_file(entry.name));
                entries_.push_back(std::move(entry));
                record_numbers_.push_back(record_number);
            }
        }
    }
}

// Gives each entry the path of the folder holding it, "" at the top; its own name is not part of
// it. Entries were listed in record order, so `folders` is sorted by record number and lower_bound
// can search it. A record 3 that is folder "data" with indicator -1 gives "data" to every entry
// whose indicator is 3.
std::vector<std::string> PackageReader::folder_paths() const {
    // Record number -> entry, for the entries that can be folders.
    std::vector<std::pair<std::uint32_t, std::size_t>> folders;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].file_size == 0) folders.emplace_back(record_numbers_[i], i);
    const auto folder_of = [&](std::int16_t indicator) -> std::optional<std::size_t> {
        const auto at = std::lower_bound(
            folders.begin(), folders.end(),
            std::pair<std::uint32_t, std::size_t>(static_cast<std::uint32_t>(indicator), 0));
        // A negative indicator other than -1 would turn into a large number when cast, so it is
        // refused here.
        if (indicator < 0 || at == folders.end() ||
            at->first != static_cast<std::uint32_t>(indicator))
            return std::nullopt;
        return at->second;
    };
    std::vector<std::string> paths(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::string path;
        std::int16_t indicator = entries_[i].path_indicator;
        // A parent chain longer than the folders there are is a loop.
        for (std::size_t depth = 0; indicator != -1; ++depth) {
            const auto parent = folder_of(indicator);
            // Each step up must reach a known folder. More steps than there are folders can only
            // come from a loop.
            if (!parent || depth > folders.size())
                throw _damage(Fault::damaged, "its folder structure");
            const std::string& name = entries_[*parent].name;
            // Dots alone would lead out of the output folder.
            if (name == "." || name == "..") throw _damage(Fault::damaged, "its folder structure");
            path = path.empty() ? name : name + "/" + path;
            indicator = entries_[*parent].path_indicator;
        }
        paths[i] = std::move(path);
    }
    return paths;
}

bool SecondCopies::copied(std::string_view name) const {
    // With no folder to copy into, no name counts as copied.
    return !folder.empty() && std::find(names.begin(), names.end(), name) != names.end();
}

// The reader runs every opening check in its constructor, so a StfsPackage only exists for a
// package that passed them.
StfsPackage::StfsPackage(const std::filesystem::path& path)
    : reader_(std::make_unique<PackageReader>(path)) {}
StfsPackage::StfsPackage(std::string path_text, std::vector<std::uint8_t> data)
    : reader_(std::make_unique<PackageReader>(std::move(path_text), std::move(data))) {}
StfsPackage::StfsPackage(std::string path_text, std::shared_ptr<const ByteSource> source)
    : reader_(std::make_unique<PackageReader>(std::move(path_text), std::move(source))) {}
StfsPackage::~StfsPackage() = default;
// Moves only the pointer. The reader stays where it is, so references from reader_of and
// list_files stay valid.
StfsPackage::StfsPackage(StfsPackage&&) noexcept = default;
StfsPackage& StfsPackage::operator=(StfsPackage&&) noexcept = default;

const PackageReader& reader_of(const StfsPackage& package) {
    return *package.reader_;
}

// These forward with the reader's contracts unchanged.
const std::vector<StfsFileEntry>& StfsPackage::list_files() const {
    return reader_->list_files();
}
const SkippedRecords& StfsPackage::skipped_records() const {
    return reader_->skipped_records();
}
std::vector<std::uint8_t> StfsPackage::read_file_data(std::uint32_t start_block,
                                                      std::uint32_t file_size,
                                                      std::string_view name) const {
    return reader_->read_file_data(start_block, file_size, name);
}
void StfsPackage::check_links() const {
    reader_->check_links();
}
void StfsPackage::check_file(const StfsFileEntry& entry) const {
    reader_->check_file(entry);
}
void StfsPackage::check_files(const std::vector<StfsFileEntry>& entries,
                              const FileVerdict& verdict) const {
    reader_->check_files(entries, verdict);
}
std::vector<std::string> StfsPackage::folder_paths() const {
    return reader_->folder_paths();
}
std::vector<std::string> StfsPackage::extract_all(const std::filesystem::path& out_dir,
                                                  const ProgressCallback& progress,
                                                  const ExtractOptions& options) const {
    return reader_->extract_all(out_dir, progress, options);
}
const std::filesystem::path& StfsPackage::path() const {
    return reader_->path();
}
std::uint64_t StfsPackage::size() const {
    return reader_->size();
}
std::string_view StfsPackage::magic() const {
    return reader_->magic();
}
std::uint32_t StfsPackage::header_size() const {
    return reader_->header_size();
}
std::uint16_t StfsPackage::file_table_block_count() const {
    return reader_->file_table_block_count();
}
std::uint32_t StfsPackage::file_table_block_number() const {
    return reader_->file_table_block_number();
}
std::uint64_t StfsPackage::base_offset() const {
    return reader_->base_offset();
}
bool StfsPackage::is_read_only() const {
    return reader_->is_read_only();
}
std::uint32_t StfsPackage::allocated_blocks() const {
    return reader_->allocated_blocks();
}
int StfsPackage::top_level() const {
    return reader_->top_level();
}
std::uint32_t StfsPackage::content_type() const {
    return reader_->content_type();
}
std::uint32_t StfsPackage::title_id() const {
    return reader_->title_id();
}
const std::string& StfsPackage::display_name() const {
    return reader_->display_name();
}

}  // namespace stfs_extract
