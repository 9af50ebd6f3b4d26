/*
 * Builds STFS packages for tests from a PackageRecipe. write_package places each file and the
 * listing on logical blocks, and BlockMap decides which placement owns each block, later ones
 * winning. It then walks the blocks in order: it counts the hash tables stored before each block
 * to find its physical place, fills the block from its Placement and hashes it into a level-0
 * table. Each table is closed into its parent, with its stale copy, once its blocks are done, and
 * the header comes last. A Sink receives every write: MemorySink for build_package, FileSink for
 * package files, sparse or not.
 */
#include "support/stfs_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>

#include "files/files.h"
#include "launcher/core/game_files.h"
#include "stfs_extract/sha1.h"
#include "support/file_io.h"

namespace test_support {
namespace {

constexpr std::uint64_t BLOCK = 4096;
constexpr std::uint64_t RECORD = 64;
constexpr std::uint64_t GROUP = 170;              // data blocks per level-0 hash table
constexpr std::uint64_t SUPER_GROUP = 170 * 170;  // data blocks per level-1 hash table

// Ceiling division: 4097 bytes need 2 blocks, 0 bytes none.
std::uint64_t blocks_for(std::uint64_t bytes) {
    return (bytes + BLOCK - 1) / BLOCK;
}

void put_u32_be(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}
void put_u24_le(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v >> 16);
}

// A generated file's size wins over its bytes.
std::uint64_t content_size(const PackageFile& file) {
    return file.generated ? file.generated->size : file.bytes.size();
}

std::array<std::uint8_t, RECORD> make_record(const PackageFile& file, std::uint32_t start_block) {
    // A raw record is used as given, so start_block and every other field are ignored.
    if (file.raw_record) return *file.raw_record;
    std::array<std::uint8_t, RECORD> r{};
    // Names over 40 bytes are cut; unused name bytes stay zero.
    const std::size_t stored = std::min<std::size_t>(file.name.size(), 40);
    std::memcpy(r.data(), file.name.data(), stored);
    // Without flag_byte, the name length's low six bits: 11 gives 0x0B, 70 gives 6.
    r[0x28] = file.flag_byte.value_or(static_cast<std::uint8_t>(file.name.size() & 0x3F));
    // Block counts of the file, as real packages carry them; the reader does not use them.
    const auto blocks = static_cast<std::uint32_t>(blocks_for(content_size(file)));
    put_u24_le(r.data() + 0x29, blocks);
    put_u24_le(r.data() + 0x2C, blocks);
    put_u24_le(r.data() + 0x2F, start_block);
    // A path indicator of -1, as the sample's folder entry uses, is stored big-endian as 0xFFFF.
    const auto path = static_cast<std::uint16_t>(file.path_indicator);
    r[0x32] = static_cast<std::uint8_t>(path >> 8);
    r[0x33] = static_cast<std::uint8_t>(path);
    // declared_size, when set, replaces the real size; otherwise the real size is cut to 32 bits.
    put_u32_be(r.data() + 0x34,
               file.declared_size.value_or(static_cast<std::uint32_t>(content_size(file))));
    return r;
}

}  // namespace

PackageFile raw_record(const std::array<std::uint8_t, 64>& bytes) {
    PackageFile file;
    file.raw_record = bytes;
    return file;
}

// Reads the header size, big-endian at 0x340, rounds it up to whole blocks, and stores the SHA-1
// of everything from 0x344 up to that point at 0x32C. E.g. a header size of 0x971A hashes 0x344
// through 0x9FFF. It does nothing when the package is too short to hold the descriptor or the
// rounded size falls outside it.
void seal_header(std::span<std::uint8_t> package) {
    constexpr std::size_t DIGEST = 0x32C, FROM = 0x344, DESCRIPTOR_END = 0x379 + 0x24;
    if (package.size() < DESCRIPTOR_END) return;
    const std::uint32_t header_size = std::uint32_t{package[0x340]} << 24 |
                                      std::uint32_t{package[0x341]} << 16 |
                                      std::uint32_t{package[0x342]} << 8 | package[0x343];
    const std::uint64_t base = blocks_for(header_size) * BLOCK;
    if (base < DESCRIPTOR_END || base > package.size()) return;
    stfs_extract::Sha1 sha1;
    const auto digest = sha1.digest(package.subspan(FROM, static_cast<std::size_t>(base - FROM)));
    std::memcpy(package.data() + DIGEST, digest.data(), digest.size());
}

// Gives the physical block of each logical block, counting the tables stored before it, each
// taking one block or, with two copies, two. Read-only: block 0 is at 1, block 169 at 170, and
// block 170, after a level-0 and the first level-1 table, at 173. The counting matches
// tables_before.
std::vector<std::uint64_t> backing_blocks(std::uint64_t count, bool read_only) {
    const std::uint64_t blocks_per_table = read_only ? 1 : 2;
    std::vector<std::uint64_t> backing;
    backing.reserve(count);
    std::uint64_t next = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
        // Tables stored just before block n: the level-0 table of its group of 170; the level-1
        // table after the first group and at every further 28,900; the one level-2 table.
        std::uint64_t tables = n % GROUP == 0 ? 1 : 0;
        if (n == GROUP || (n >= SUPER_GROUP && n % SUPER_GROUP == 0)) ++tables;
        if (n == SUPER_GROUP) ++tables;
        next += tables * blocks_per_table;
        backing.push_back(next++);
    }
    return backing;
}

namespace {

// A hash entry: 20 bytes of SHA-1, a status byte, then the next block as 24-bit big-endian.
constexpr std::uint64_t ENTRY = 24;
constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFF;

using Block = std::array<std::uint8_t, BLOCK>;

void put_u24_be(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 16);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v);
}

// Filler for a table's stale copy.
Block pattern_block() {
    Block block;
    for (std::uint64_t i = 0; i < BLOCK; ++i)
        block[i] = static_cast<std::uint8_t>(HASH_BLOCK_PATTERN[i % HASH_BLOCK_PATTERN.size()]);
    return block;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// splitmix64 from `seed`, the 8-byte words from word `first_word` on, into `out`.
void fill_pseudo_random(std::uint64_t seed, std::uint64_t first_word, std::span<std::uint8_t> out) {
    // Word w of the stream depends only on seed and w, so a block can start mid-stream: block k
    // starts at word k * 512 and matches bytes k * 4096 on of the whole stream. Each word is
    // copied in the host's byte order, and a short last word is cut.
    std::uint64_t state = seed + first_word * 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < out.size(); i += 8) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, out.size() - i));
    }
}

// Tables stored just before logical block n: the level-0 table of its group of 170; the level-1
// table after the first group and at every further 28,900; the one level-2 table.
std::uint64_t tables_before(std::uint64_t n) {
    std::uint64_t tables = n % GROUP == 0 ? 1 : 0;
    if (n == GROUP || (n >= SUPER_GROUP && n % SUPER_GROUP == 0)) ++tables;
    if (n == SUPER_GROUP) ++tables;
    return tables;
}

// One run of logical blocks laid by one file or by the listing: block k of `chain` (consecutive
// from `first` past its end) holds block k of the content.
struct Placement {
    // The content as bytes; when null, generated holds it instead.
    const std::vector<std::uint8_t>* bytes = nullptr;
    const PackageFile::Generated* generated = nullptr;
    std::uint64_t size = 0;
    std::uint64_t first = 0;
    const std::vector<std::uint32_t>* chain = nullptr;
    // Blocks laid: set by place to the larger of the chain's length and the content's block count.
    std::uint64_t count = 0;

    // Listed chain blocks come first, then first + k: chain {9, 3} with first 9 and count 4 gives
    // 9, 3, 11, 12.
    std::uint64_t block(std::uint64_t k) const {
        return k < chain->size() ? (*chain)[k] : first + k;
    }
    std::uint32_t link(std::uint64_t k) const {
        // The next block of the run, or the end of chain for block count - 1.
        return k + 1 < count ? static_cast<std::uint32_t>(block(k + 1)) : END_OF_CHAIN;
    }
    // Zero past the content, and a short last block is zero-padded. Generated content is the
    // random stream at block k's words with the prefix laid over its start, even when the prefix
    // spans several blocks.
    void fill(std::uint64_t k, Block& out) const {
        out.fill(0);
        if (k * BLOCK >= size) return;
        const std::size_t length = std::min<std::uint64_t>(BLOCK, size - k * BLOCK);
        if (bytes) {
            std::memcpy(out.data(), bytes->data() + k * BLOCK, length);
            return;
        }
        fill_pseudo_random(generated->seed, k * (BLOCK / 8), {out.data(), length});
        const std::string& prefix = generated->prefix;
        if (k * BLOCK < prefix.size())
            std::memcpy(out.data(), prefix.data() + k * BLOCK,
                        std::min<std::uint64_t>(prefix.size() - k * BLOCK, length));
    }
};

// Which placement's block each used logical block holds, as runs [start, end) whose first block
// is block `k` of placement `placement`; a later placement replaces an earlier one's blocks.
class BlockMap {
  public:
    // Runs are keyed by start and never overlap.
    struct Run {
        std::uint64_t end;
        std::size_t placement;
        std::uint64_t k;
    };

    // Chain blocks are painted one by one; the rest form one run from first + listed, matching
    // Placement::block.
    void lay(std::size_t index, const Placement& p) {
        const std::uint64_t listed = std::min<std::uint64_t>(p.chain->size(), p.count);
        for (std::uint64_t k = 0; k < listed; ++k) paint(p.block(k), p.block(k) + 1, index, k);
        if (p.count > listed) paint(p.first + listed, p.first + p.count, index, listed);
    }
    const std::map<std::uint64_t, Run>& runs() const { return runs_; }
    // One past the highest used block; 0 when nothing is laid.
    std::uint64_t used() const { return runs_.empty() ? 0 : runs_.rbegin()->second.end; }

  private:
    // Cuts the run that strictly contains at, and the right part's k moves on by the cut: run [10,
    // 20) at k 0 cut at 12 gives [10, 12) at 0 and [12, 20) at 2.
    void split_at(std::uint64_t at) {
        auto it = runs_.upper_bound(at);
        if (it == runs_.begin()) return;
        --it;
        if (it->first >= at || it->second.end <= at) return;
        const Run right{it->second.end, it->second.placement, it->second.k + (at - it->first)};
        it->second.end = at;
        runs_.emplace(at, right);
    }
    // Splitting at both ends first keeps the outside parts of straddling runs before the inside is
    // erased and replaced.
    void paint(std::uint64_t start, std::uint64_t end, std::size_t placement, std::uint64_t k) {
        split_at(start);
        split_at(end);
        runs_.erase(runs_.lower_bound(start), runs_.lower_bound(end));
        runs_.emplace(start, Run{end, placement, k});
    }
    std::map<std::uint64_t, Run> runs_;
};

// Where the package's bytes go, by offset; the last byte is at `size` - 1 once finished.
class Sink {
  public:
    virtual ~Sink() = default;
    // Offsets are absolute; finish sets the final length, so blocks never written still count as
    // zeros.
    virtual void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual void finish(std::uint64_t size) = 0;
};

class MemorySink final : public Sink {
  public:
    void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        // All-zero writes are skipped because growing the vector already fills with zeros; finish
        // then sets the full length.
        if (all_zero(bytes)) return;
        if (bytes_.size() < offset + bytes.size()) bytes_.resize(offset + bytes.size(), 0);
        std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
    }
    void finish(std::uint64_t size) override { bytes_.resize(size, 0); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

  private:
    std::vector<std::uint8_t> bytes_;
};

// Writes through a buffer of up to 1 MiB that gathers consecutive blocks; with `sparse`, blocks
// that are all zero are left as holes.
class FileSink final : public Sink {
  public:
    // Opening creates or truncates the file; failure throws with errno's description.
    FileSink(const std::filesystem::path& path, bool sparse)
        : path_(path), sparse_(sparse), out_(files::open_file(path, "wb")) {
        if (!out_) fail();
        pending_.reserve(PENDING);
    }
    void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        // In sparse mode zero blocks are never written, and later seeks simply skip over them.
        if (sparse_ && all_zero(bytes)) return;
        // A write that does not continue the buffer, or would push it past 1 MiB, flushes it
        // first; a single larger write still goes in whole.
        if (pending_.empty() || offset != pending_at_ + pending_.size() ||
            pending_.size() + bytes.size() > PENDING) {
            flush();
            pending_at_ = offset;
        }
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    // The file is closed before resizing, so the length set last covers trailing unwritten blocks
    // and no buffered output lands after it.
    void finish(std::uint64_t size) override {
        flush();
        if (std::fflush(out_.get()) != 0) fail();
        out_.reset();
        std::error_code ec;
        std::filesystem::resize_file(files::system_path(path_), size, ec);
        if (ec) throw std::runtime_error(files::describe(ec, path_));
    }

  private:
    static constexpr std::size_t PENDING = 1 << 20;
    [[noreturn]] void fail() const {
        throw std::runtime_error(files::describe({errno, std::generic_category()}, path_));
    }
    void flush() {
        if (pending_.empty()) return;
        if (files::seek_to(out_.get(), pending_at_) ||
            std::fwrite(pending_.data(), 1, pending_.size(), out_.get()) != pending_.size())
            fail();
        pending_.clear();
    }
    std::filesystem::path path_;
    bool sparse_;
    files::UniqueFile out_;
    std::vector<std::uint8_t> pending_;
    std::uint64_t pending_at_ = 0;
};

// Lays the recipe out and writes every block to `sink`, then the header.
void write_package(const PackageRecipe& recipe, Sink& sink) {
    // Logical block 0 starts at base, which is the header rounded up to whole blocks.
    const std::uint64_t base = blocks_for(recipe.header_size) * BLOCK;
    std::vector<Placement> placements;
    placements.reserve(recipe.files.size() + 1);
    BlockMap map;
    const auto place = [&](Placement p) {
        // A chain longer than the content gives zero-filled extra blocks; the reserve above holds
        // every placement, the files plus the listing.
        p.count = std::max<std::uint64_t>(p.chain->size(), blocks_for(p.size));
        placements.push_back(p);
        map.lay(placements.size() - 1, placements.back());
    };

    // 64 records a block, with at least one block: 65 files take 2.
    const std::uint64_t listing_count =
        std::max<std::uint64_t>(1, blocks_for(recipe.files.size() * RECORD));
    const std::uint32_t listing_first = recipe.listing_blocks.empty()
                                            ? recipe.file_table_block_number
                                            : recipe.listing_blocks.front();
    // Files start past the listing and past every explicit listing block.
    std::uint64_t next_free = listing_first + listing_count;
    for (const std::uint32_t b : recipe.listing_blocks)
        next_free = std::max<std::uint64_t>(next_free, b + 1);
    std::vector<std::uint8_t> listing(listing_count * BLOCK, 0);
    for (std::size_t i = 0; i < recipe.files.size(); ++i) {
        const PackageFile& file = recipe.files[i];
        const std::uint64_t size = content_size(file);
        std::uint64_t start = next_free;
        // The start comes from next_free, then the chain's first block, then start_block, with the
        // last one that is set winning.
        if (!file.blocks.empty()) start = file.blocks.front();
        if (file.start_block) start = *file.start_block;
        // Raw records and empty files place nothing but still get a record with this start.
        if (!file.raw_record && size > 0) {
            place({.bytes = file.generated ? nullptr : &file.bytes,
                   .generated = file.generated ? &*file.generated : nullptr,
                   .size = size,
                   .first = start,
                   .chain = &file.blocks});
            next_free = std::max(next_free, start + blocks_for(size));
            for (const std::uint32_t b : file.blocks)
                next_free = std::max<std::uint64_t>(next_free, b + 1);
        }
        const auto record = make_record(file, static_cast<std::uint32_t>(start));
        std::memcpy(listing.data() + i * RECORD, record.data(), RECORD);
    }
    // Placed last, so the listing wins any block a file also claims.
    place({.bytes = &listing,
           .size = listing.size(),
           .first = listing_first,
           .chain = &recipe.listing_blocks});

    const std::uint64_t used = map.used();
    // allocated_blocks overrides the count written to the descriptor and the count used to size
    // the tables.
    const std::uint64_t allocated =
        recipe.allocated_blocks.value_or(static_cast<std::uint32_t>(used));
    // Up to 170 blocks a level-0 table is the top; up to 28,900 a level-1 table is; beyond that, a
    // single level-2 table.
    const int level = allocated <= GROUP ? 0 : allocated <= SUPER_GROUP ? 1 : 2;
    const std::uint64_t tables0 = std::max<std::uint64_t>(1, (allocated + GROUP - 1) / GROUP);
    // The walk covers every used and allocated block and reaches the first block of the last
    // level-0 table.
    const std::uint64_t logical = std::max({used, allocated, (tables0 - 1) * GROUP + 1});
    // The last block that counts toward the length: used 5 with allocated 0 gives block 4.
    const std::uint64_t last = std::max(used, allocated == 0 ? 1 : allocated) - 1;
    const std::uint64_t copies = recipe.read_only ? 1 : 2;

    // Read-only tables always use their first copy; otherwise live_copy decides. Alternating flips
    // on level plus index, so level-0 table 1 and level-1 table 0 use their second copy.
    const auto second_live = [&](int table_level, std::uint64_t index) {
        if (recipe.read_only) return false;
        if (recipe.live_copy == LiveCopy::alternating) return (table_level + index) % 2 == 1;
        return recipe.live_copy == LiveCopy::second;
    };
    // Writes a table's live and stale copies from the first copy's block `at`; returns its entry
    // for the parent.
    const Block stale = pattern_block();
    stfs_extract::Sha1 sha1;
    const auto store_table = [&](int table_level, std::uint64_t index, std::uint64_t at,
                                 const Block& table, std::uint8_t* parent_entry) {
        const bool second = second_live(table_level, index);
        sink.write(base + (at + (second ? 1 : 0)) * BLOCK, table);
        if (copies == 2) sink.write(base + (at + (second ? 0 : 1)) * BLOCK, stale);
        const auto digest = sha1.digest(table);
        std::memcpy(parent_entry, digest.data(), digest.size());
        // 0x40 in the status byte marks the second copy as live; the descriptor's flags read it
        // back for the top table.
        parent_entry[20] = static_cast<std::uint8_t>(second ? 0x40 : 0x00);
    };

    // The logical blocks in order, each table written once its last block is hashed. The
    // tables' first copies sit just before the first block they cover: level 2, then 1, then 0.
    Block top_parent{};  // entry 0 of it is the descriptor's top hash and live flag
    Block level2{};
    std::uint64_t level2_at = 0;
    Block level1{};
    std::uint64_t level1_at = 0, level1_index = 0;
    Block level0{};
    std::uint64_t level0_at = 0;
    // At level 1 the level-1 table is the top, so its entry goes to top_parent; at level 2 it
    // fills entry level1_index of the level-2 table.
    const auto close_level1 = [&] {
        if (level == 1) store_table(1, 0, level1_at, level1, top_parent.data());
        if (level == 2)
            store_table(1, level1_index, level1_at, level1, level2.data() + level1_index * ENTRY);
        level1 = Block{};
    };
    const auto close_level0 = [&](std::uint64_t t) {
        // At level 0 the single level-0 table is the top. Otherwise table t fills entry t % 170 of
        // the current level-1 table, which closes after its 170th table or after the last one.
        std::uint8_t* parent = level == 0 ? top_parent.data() : level1.data() + t % GROUP * ENTRY;
        store_table(0, t, level0_at, level0, parent);
        level0 = Block{};
        if (level >= 1 && (t % GROUP == GROUP - 1 || t + 1 == tables0)) {
            close_level1();
            ++level1_index;
        }
    };
    auto run = map.runs().begin();
    Block block;
    std::uint64_t backing = 0;  // of block n: n and the tables stored before it
    std::uint64_t end = 0;      // of the package: just past the last allocated or used block
    for (std::uint64_t n = 0; n < logical; ++n) {
        // Tables before n are stored level 2, then 1, then 0, each taking copies blocks, so the
        // level-0 table lies just before n. Read-only n = 170: backing goes from 171 to 173,
        // level-0 at 172, level-1 at 171, block 170 at 173.
        const std::uint64_t tables = tables_before(n);
        backing += tables * copies;
        if (tables > 0) {
            if (n % GROUP == 0) level0_at = backing - copies;
            if (tables >= 2) level1_at = backing - 2 * copies;
            if (tables == 3) level2_at = backing - 3 * copies;
        }
        const std::uint64_t physical = backing++;
        // end is just past the physical block of block last.
        if (n == last) end = base + backing * BLOCK;
        while (run != map.runs().end() && run->second.end <= n) ++run;
        // Blocks no placement holds are never written and keep a zero hash entry.
        if (run != map.runs().end() && run->first <= n) {
            const Placement& p = placements[run->second.placement];
            const std::uint64_t k = run->second.k + (n - run->first);
            p.fill(k, block);
            sink.write(base + physical * BLOCK, block);
            // Only blocks a level-0 table covers get entries. Each gets status 0x80 and its next
            // block, taken from links when set there and otherwise from the placement's chain.
            if (n < tables0 * GROUP) {
                std::uint8_t* entry = level0.data() + n % GROUP * ENTRY;
                const auto digest = sha1.digest(block);
                std::memcpy(entry, digest.data(), digest.size());
                entry[20] = 0x80;
                const auto link = recipe.links.find(static_cast<std::uint32_t>(n));
                put_u24_be(entry + 21, link != recipe.links.end() ? link->second : p.link(k));
            }
        }
        // Closes table n / 170 after its last block, when that table exists.
        if (n % GROUP == GROUP - 1 && n / GROUP < tables0) close_level0(n / GROUP);
    }
    // A last table whose group the walk does not fill is closed after the loop.
    if (logical % GROUP != 0 && (logical - 1) / GROUP < tables0)
        close_level0((logical - 1) / GROUP);
    // The level-2 table is written once, after every level-1 table has been hashed into it.
    if (level == 2) store_table(2, 0, level2_at, level2, top_parent.data());

    // Where blocks start at 0, the header wins over the first block (a whole block, so nothing of
    // what was there stays).
    std::vector<std::uint8_t> header(std::max<std::uint64_t>(base, BLOCK), 0);
    // Up to four bytes of magic; a shorter one leaves zeros.
    std::memcpy(header.data(), recipe.magic.data(), std::min<std::size_t>(recipe.magic.size(), 4));
    put_u32_be(header.data() + 0x340, recipe.header_size);
    put_u32_be(header.data() + 0x344, recipe.content_type);
    put_u32_be(header.data() + 0x360, recipe.title_id);
    // The first language's display name, UTF-16BE; ASCII is all the tests need.
    for (std::size_t i = 0; i < recipe.display_name.size() && i < 63; ++i) {
        if (0x411 + 2 * i + 1 >= header.size()) break;
        // Only the low byte of each UTF-16BE unit is set and the high byte stays zero; a header
        // too small for the name stops it early.
        header[0x411 + 2 * i + 1] = static_cast<std::uint8_t>(recipe.display_name[i]);
    }
    std::uint8_t* descriptor = header.data() + 0x379;
    // The descriptor's size. The table block count follows little-endian at 3, the listing's first
    // block at 5, the top hash at 8 and the allocated count at 0x1C.
    descriptor[0] = 0x24;
    const std::uint16_t count =
        recipe.file_table_block_count.value_or(static_cast<std::uint16_t>(listing_count));
    descriptor[3] = static_cast<std::uint8_t>(count);
    descriptor[4] = static_cast<std::uint8_t>(count >> 8);
    put_u24_le(descriptor + 5, listing_first);
    put_u32_be(descriptor + 0x1C, static_cast<std::uint32_t>(allocated));
    std::memcpy(descriptor + 0x08, top_parent.data(), 20);
    // Bit 0 marks read-only; bit 1 marks that the top table's second copy is live.
    descriptor[2] = static_cast<std::uint8_t>((recipe.read_only ? 0x01 : 0x00) |
                                              ((top_parent[20] & 0x40) ? 0x02 : 0x00));
    // Sealed only once every field is set, since the digest covers them.
    seal_header(header);
    sink.write(0, header);
    sink.finish(end);
}

}  // namespace

// Holes come back as zeros in the returned vector, whose length is the package's end.
std::vector<std::uint8_t> build_package(const PackageRecipe& recipe) {
    MemorySink sink;
    write_package(recipe, sink);
    return sink.take();
}

// Zero blocks are left unwritten, so the file's length can exceed the data actually written.
void write_sparse_package(const std::filesystem::path& path, const PackageRecipe& recipe) {
    FileSink sink(path, true);
    write_package(recipe, sink);
}

void write_package_file(const std::filesystem::path& path, const PackageRecipe& recipe) {
    FileSink sink(path, false);
    write_package(recipe, sink);
}

std::vector<std::uint8_t> pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    fill_pseudo_random(seed, 0, out);
    return out;
}

// These are the same bytes Placement::fill produces for this Generated, block by block, so a
// recipe holding them as bytes builds the same package.
std::vector<std::uint8_t> generated_bytes(const PackageFile::Generated& generated) {
    auto bytes = pseudo_random_bytes(generated.size, generated.seed);
    std::memcpy(bytes.data(), generated.prefix.data(),
                std::min(generated.prefix.size(), bytes.size()));
    return bytes;
}

namespace {

PackageFile::Generated sample_xex() {
    // Fixed size, seed and prefix, so default.xex and its SHA-256 never change.
    return {.size = 1 << 20, .seed = 0x58455832, .prefix = "XEX2"};
}

}  // namespace

std::vector<std::uint8_t> sample_xex_bytes() {
    return generated_bytes(sample_xex());
}

PackageRecipe sample_package_plan(const SampleOptions& options) {
    static constexpr std::array<std::string_view, 8> EXTRA_NAMES = {
        "audio.xwb",   "music.xwb",   "intro.wmv",  "shaders.bin",
        "credits.txt", "strings.loc", "levels.pak", "nxeart"};
    constexpr std::uint64_t MIB = 1 << 20;

    std::vector<std::string> names(launcher::RAWFILES_NAMES.begin(),
                                   launcher::RAWFILES_NAMES.end());
    for (std::size_t i = 0; i < options.extra_files; ++i) {
        std::string name(EXTRA_NAMES[i % EXTRA_NAMES.size()]);
        // Names past the eighth get a round prefix: i = 9 gives "1_music.xwb".
        if (i >= EXTRA_NAMES.size()) name = std::to_string(i / EXTRA_NAMES.size()) + "_" + name;
        names.push_back(name);
    }

    // Sizes: odd lengths, one of exactly one block, the rest spread by weight. With a size
    // wanted, assets.pix.cmp takes 30% of it, like the large texture archive of real packages.
    std::vector<std::uint64_t> sizes(names.size());
    if (options.size_mb == 0) {
        // i = 0 gives 1000, and i = 2 gives 1000 + 7919 * 4 + 74 = 32750; i = 1 is then set to
        // exactly one block.
        for (std::size_t i = 0; i < names.size(); ++i)
            sizes[i] = 1000 + 7919 * (i * i % 23) + 37 * i;
        sizes[1] = BLOCK;
    } else {
        const std::uint64_t total = options.size_mb * MIB;
        const std::uint64_t largest = total * 3 / 10;
        // One MiB less, the size of default.xex; when the total is too small for that, one block
        // per file is spread instead.
        const std::uint64_t rest =
            total > largest + MIB ? total - largest - MIB : names.size() * BLOCK;
        constexpr std::size_t LARGEST = 5;  // assets.pix.cmp
        std::uint64_t weight_sum = 0;
        // Weights are 1 + i % 7, with the largest file excluded.
        for (std::size_t i = 0; i < names.size(); ++i) weight_sum += i == LARGEST ? 0 : 1 + i % 7;
        // Each file's few odd bytes more are noise in the size wanted over a few files; over
        // thousands they would outgrow it, so there they stay small and come out of it.
        const auto odd_sum = [&](const auto& odd) {
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < names.size(); ++i) sum += i == LARGEST ? 0 : odd(i);
            return sum;
        };
        // Captureless lambdas convert to a function pointer, so odd can be swapped for the smaller
        // rule.
        std::uint64_t (*odd)(std::size_t) = [](std::size_t i) -> std::uint64_t { return 13 * i; };
        std::uint64_t spread = rest;
        // E.g. size_mb 10: total 10,485,760, largest 3,145,728, rest 6,291,456; odd bytes of 13 *
        // i stay unless their sum passes 62,914.
        if (odd_sum(odd) > rest / 100) {
            odd = [](std::size_t i) -> std::uint64_t { return 1 + i % 13; };
            spread = rest - std::min(rest, odd_sum(odd));
        }
        for (std::size_t i = 0; i < names.size(); ++i)
            sizes[i] = spread * (1 + i % 7) / weight_sum + odd(i);
        sizes[LARGEST] = largest;
    }

    PackageRecipe recipe;
    recipe.magic = options.console ? "CON " : "LIVE";
    // LIVE packages are read-only with one copy a table; CON ones keep two.
    recipe.read_only = !options.console;
    recipe.files.push_back({.name = "default.xex", .generated = sample_xex()});
    if (options.planted_marker) {
        const std::string_view planted = "planted by the package\n";
        recipe.files.push_back(
            {.name = ".extracted_ok", .bytes = {planted.begin(), planted.end()}});
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The folder entry sits before names[3], with no content and no blocks.
        if (i == 3) recipe.files.push_back({.name = "media", .path_indicator = -1});  // a folder
        std::uint64_t seed = 0x5EED;
        // The seed comes from the name, so each file's content depends only on its name and size.
        for (const char c : names[i]) seed = seed * 131 + static_cast<unsigned char>(c);
        recipe.files.push_back(
            {.name = names[i],
             .generated = PackageFile::Generated{.size = sizes[i], .seed = seed}});
    }
    for (const auto& name : options.also_names) {
        const std::string_view text = "one more file\n";
        recipe.files.push_back({.name = name, .bytes = {text.begin(), text.end()}});
    }
    return recipe;
}

PackageRecipe sample_package_recipe(const SampleOptions& options) {
    PackageRecipe recipe = sample_package_plan(options);
    // Generated content is turned into plain bytes, for callers that need the whole file in the
    // recipe.
    for (PackageFile& file : recipe.files) {
        if (!file.generated) continue;
        file.bytes = generated_bytes(*file.generated);
        file.generated.reset();
    }
    return recipe;
}

void write_sample_package(const std::filesystem::path& path, const SampleOptions& options) {
    // Uses the plan, so generated content is filled block by block while writing and no file is
    // held whole in memory.
    write_package_file(path, sample_package_plan(options));
}

}  // namespace test_support
