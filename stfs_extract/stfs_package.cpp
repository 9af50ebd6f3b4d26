#include "stfs_extract/stfs_package.h"

#include <algorithm>
#include <utility>

#include "files/files.h"

namespace stfs_extract {
namespace {

constexpr std::uint64_t HEADER_SIZE_OFFSET = 0x340;
constexpr std::uint64_t DESCRIPTOR_OFFSET = 0x379;
constexpr std::uint64_t DESCRIPTOR_FLAGS = 0x02;
constexpr std::uint64_t DESCRIPTOR_TABLE_BLOCK_COUNT = 0x03;
constexpr std::uint64_t DESCRIPTOR_TABLE_BLOCK_NUMBER = 0x05;
// The last header byte read is the top byte of the file table block number.
constexpr std::uint64_t MINIMUM_PACKAGE_SIZE =
    DESCRIPTOR_OFFSET + DESCRIPTOR_TABLE_BLOCK_NUMBER + 3;

constexpr std::uint64_t MAX_BLOCK_NUMBER = 0xFFFFFF;
constexpr std::uint64_t BLOCKS_PER_LEVEL1_TABLE = BLOCKS_PER_HASH_TABLE * BLOCKS_PER_HASH_TABLE;

constexpr std::size_t RECORD_SIZE = 0x40;
constexpr std::size_t RECORD_NAME_LENGTH = 0x28;
constexpr std::size_t RECORD_START_BLOCK = 0x2F;
constexpr std::size_t RECORD_PATH_INDICATOR = 0x32;
constexpr std::size_t RECORD_FILE_SIZE = 0x34;
constexpr std::size_t MAX_NAME_LENGTH = 40;

// Callers check bounds; `at` points at the field's first byte.
std::uint32_t read_u32_be(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           std::uint32_t{at[3]};
}
std::uint32_t read_u24_le(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16;
}
std::uint16_t read_u16_le(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
std::int16_t read_i16_be(const std::uint8_t* at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] << 8 | at[1]));
}

bool is_name_character(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == ' ';
}

bool is_accepted_magic(std::string_view magic) {
    return std::find(ACCEPTED_MAGICS.begin(), ACCEPTED_MAGICS.end(), magic) !=
           ACCEPTED_MAGICS.end();
}

}  // namespace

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

StfsPackage::StfsPackage(const std::filesystem::path& path) : path_(path) {
    std::error_code ec;
    file_ = files::ReadOnlyFile::open(path, ec);
    if (ec) throw StfsError(files::describe(ec, path));
    size_ = file_.size();
    _open();
}

StfsPackage::StfsPackage(std::string path_text, std::vector<std::uint8_t> data)
    : path_(files::path_from_utf8(path_text)), memory_(std::move(data)), size_(memory_.size()) {
    _open();
}

std::size_t StfsPackage::_read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset >= size_) return 0;
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
    if (!file_.is_open()) {
        std::copy_n(memory_.begin() + static_cast<std::ptrdiff_t>(offset), length, out.begin());
        return length;
    }
    // A package that shrinks while it is read reads as one that ends there.
    std::size_t got = 0;
    if (const auto ec = file_.read_at(offset, out.first(length), got))
        throw StfsError(files::describe(ec, path_));
    return got;
}

void StfsPackage::_open() {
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
    file_table_block_count_ = read_u16_le(descriptor + DESCRIPTOR_TABLE_BLOCK_COUNT);
    file_table_block_number_ = read_u24_le(descriptor + DESCRIPTOR_TABLE_BLOCK_NUMBER);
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

std::uint64_t StfsPackage::_hash_blocks_before(std::uint64_t block_num) const {
    std::uint64_t tables = block_num / BLOCKS_PER_HASH_TABLE + 1;
    if (block_num >= BLOCKS_PER_HASH_TABLE) tables += block_num / BLOCKS_PER_LEVEL1_TABLE + 1;
    if (block_num >= BLOCKS_PER_LEVEL1_TABLE) tables += 1;
    // Packages rewritten on a console keep two copies of every hash table.
    return read_only_ ? tables : 2 * tables;
}

std::uint64_t StfsPackage::_block_offset(std::uint64_t block_num) const {
    return base_offset_ + (block_num + _hash_blocks_before(block_num)) * BLOCK_SIZE;
}

std::vector<std::uint8_t> StfsPackage::_read_block(std::uint64_t block_num) const {
    const std::uint64_t offset = _block_offset(block_num);
    if (offset >= size_) return {};
    std::vector<std::uint8_t> block(
        static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_SIZE, size_ - offset)));
    block.resize(_read_at(offset, block));
    return block;
}

std::uint64_t StfsPackage::_stored_size(std::uint32_t start_block, std::uint32_t file_size) const {
    // Block offsets grow with the block number, so the blocks wholly inside the package are a
    // prefix of the file's blocks, followed by at most one short block.
    const std::uint64_t block_count = (std::uint64_t{file_size} + BLOCK_SIZE - 1) / BLOCK_SIZE;
    std::uint64_t whole = 0, beyond = block_count;  // blocks [0, whole) fit, [beyond, ...) do not
    while (whole < beyond) {
        const std::uint64_t mid = whole + (beyond - whole) / 2;
        if (_block_offset(std::uint64_t{start_block} + mid) + BLOCK_SIZE <= size_)
            whole = mid + 1;
        else
            beyond = mid;
    }
    std::uint64_t stored = whole * BLOCK_SIZE;
    if (whole < block_count) {
        const std::uint64_t offset = _block_offset(std::uint64_t{start_block} + whole);
        if (offset < size_) stored += size_ - offset;
    }
    return std::min<std::uint64_t>(stored, file_size);
}

std::vector<StfsPackage::Span> StfsPackage::_file_spans(std::uint32_t start_block,
                                                        std::uint32_t file_size) const {
    std::vector<Span> spans;
    std::uint64_t left = _stored_size(start_block, file_size);
    // Hash blocks sit only before a block whose number is a multiple of BLOCKS_PER_HASH_TABLE.
    for (std::uint64_t block = start_block; left > 0;) {
        const std::uint64_t run = BLOCKS_PER_HASH_TABLE - block % BLOCKS_PER_HASH_TABLE;
        const std::uint64_t length = std::min(left, run * BLOCK_SIZE);
        spans.push_back({_block_offset(block), length});
        left -= length;
        block += run;
    }
    return spans;
}

std::vector<std::uint8_t> StfsPackage::read_file_data(std::uint32_t start_block,
                                                      std::uint32_t file_size) const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(_stored_size(start_block, file_size)));
    std::size_t at = 0;
    for (const Span& span : _file_spans(start_block, file_size)) {
        const auto length = static_cast<std::size_t>(span.length);
        const std::size_t got = _read_at(span.offset, std::span(out).subspan(at, length));
        at += got;
        if (got < length) break;
    }
    out.resize(at);
    return out;
}

std::vector<StfsFileEntry> StfsPackage::list_files() const {
    std::vector<StfsFileEntry> entries;
    const std::uint64_t package_size = size_;
    for (std::uint64_t i = 0; i < file_table_block_count_; ++i) {
        // Full blocks hold whole records, so records never straddle two blocks; a short block
        // is the end of the file and its partial last record is dropped.
        const auto block = _read_block(std::uint64_t{file_table_block_number_} + i);
        for (std::size_t at = 0; at + RECORD_SIZE <= block.size(); at += RECORD_SIZE) {
            const std::uint8_t* record = block.data() + at;
            if (record[0] == 0) continue;
            const std::size_t name_length = record[RECORD_NAME_LENGTH] & 0x3F;
            if (name_length == 0 || name_length > MAX_NAME_LENGTH) continue;
            if (!std::all_of(record, record + name_length, is_name_character)) continue;
            StfsFileEntry entry{std::string(reinterpret_cast<const char*>(record), name_length),
                                read_u24_le(record + RECORD_START_BLOCK),
                                read_u32_be(record + RECORD_FILE_SIZE),
                                read_i16_be(record + RECORD_PATH_INDICATOR)};
            if (entry.file_size > package_size) continue;
            if (std::uint64_t{entry.start_block} * BLOCK_SIZE > package_size) continue;
            entries.push_back(std::move(entry));
        }
        if (block.size() < BLOCK_SIZE) break;
    }
    return entries;
}

}  // namespace stfs_extract
