/*
 * Reads a FATX partition through a Medium, which joins one or more files (a stick's Data files, or
 * one image) into a single run of bytes. The Volume constructor checks the boot sector and the
 * allocation table's media mark, and works out the cluster size, table width, cluster count and
 * where the data area starts; every later step relies on these. list walks a '/'-separated path
 * folder by folder through _read_folder. open turns an entry's checked cluster chain into runs,
 * which ClusterFile reads as one contiguous byte source. Damage and short copies are thrown as
 * StfsDamage, with text from storage_message.
 */
#include "volume.h"

#include <algorithm>
#include <unordered_set>

#include "stfs_extract/stfs_package.h"

namespace fatx {
namespace {

// The allocation table begins right after this many bytes of boot sector, so the data area starts
// at BOOT_SECTOR_BYTES plus the table's size.
constexpr std::uint64_t BOOT_SECTOR_BYTES = 0x1000;  // the table starts a page in
constexpr std::uint64_t SECTOR = 512;
constexpr std::uint64_t PAGE = 4096;
// A folder entry is 64 bytes. _read_folder takes byte 0 as the name's length (or a mark), byte 1
// as its attributes, the name from byte 2, the first cluster at 0x2C and the size at 0x30.
constexpr std::size_t ENTRY_BYTES = 0x40;
constexpr std::size_t MAX_NAME = 42;
constexpr std::uint8_t DELETED = 0xE5;
constexpr std::uint8_t FOLDER = 0x10;
// A stick's Data files after Data0001 hold this much each, but the last.
constexpr std::uint64_t DATA_FILE_BYTES = 0x40000000;

// Big-endian, the order in which the boot sector, the table and folder entries are all read in
// this file.
std::uint32_t read_u32_be(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           std::uint32_t{at[3]};
}
std::uint16_t read_u16_be(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

// Printable ASCII, minus the characters that cannot stand in a path name; a folder entry with any
// other byte in its name counts as damage.
bool is_name_byte(std::uint8_t c) {
    return c >= 0x20 && c < 0x7F && c != '/' && c != '\\' && c != ':' && c != '*' && c != '?' &&
           c != '"' && c != '<' && c != '>' && c != '|';
}

// Zero-pads to at least four digits: 7 gives "Data0007", 12345 gives "Data12345".
std::string data_file_name(std::uint64_t number) {
    std::string digits = std::to_string(number);
    return "Data" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

// Presents a file's clusters as one run of bytes: an offset maps to a cluster index, then to the
// run holding it, then to that cluster's place on the medium. The runs come already checked from
// Volume::_chain, so reads look nothing up in the table.
class ClusterFile final : public stfs_extract::ByteSource {
  public:
    ClusterFile(std::shared_ptr<const Medium> medium, std::uint64_t data_start,
                std::uint32_t cluster_size, std::vector<Volume::Run> runs, std::uint64_t size)
        : medium_(std::move(medium)),
          data_start_(data_start),
          cluster_size_(cluster_size),
          runs_(std::move(runs)),
          size_(size) {
        // run_starts_ lets read_at binary-search for the run holding a cluster index: runs {10,3}
        // and {20,2} give starts {0,3}.
        std::uint64_t before = 0;
        for (const auto& run : runs_) {
            run_starts_.push_back(before);
            before += run.count;
        }
    }
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        std::size_t done = 0;
        while (done < out.size() && offset < size_) {
            const std::uint64_t index = offset / cluster_size_;
            // upper_bound finds the first run starting after the index, so the run before it holds
            // the index: with starts {0,3}, index 3 lands on the second run and index 2 on the
            // first.
            const auto at = std::upper_bound(run_starts_.begin(), run_starts_.end(), index) - 1;
            const auto& run = runs_[static_cast<std::size_t>(at - run_starts_.begin())];
            const std::uint64_t in_run = index - *at;
            const std::uint64_t run_end = (*at + run.count) * cluster_size_;
            // Each pass stops at the run's end, the buffer's end or the file's size, whichever
            // comes first, because the next run may lie elsewhere on the medium.
            const std::uint64_t take =
                std::min<std::uint64_t>({out.size() - done, run_end - offset, size_ - offset});
            // Cluster numbers start at 1 in the data area. With 16 KiB clusters and runs
            // {10,3},{20,2}, offset 0xC100 is index 3, which is cluster 20, so the read starts at
            // data_start + 19 * 0x4000 + 0x100.
            const std::uint64_t where =
                data_start_ + (run.first - 1 + in_run) * cluster_size_ + offset % cluster_size_;
            const std::size_t got =
                medium_->read_at(where, out.subspan(done, static_cast<std::size_t>(take)));
            done += got;
            offset += got;
            // A short read from the medium ends the loop, and the caller gets fewer bytes than it
            // asked for.
            if (got < take) break;
        }
        return done;
    }

  private:
    std::shared_ptr<const Medium> medium_;
    std::uint64_t data_start_;  // in the medium
    std::uint32_t cluster_size_;
    std::vector<Volume::Run> runs_;
    std::vector<std::uint64_t> run_starts_;  // clusters before each run
    std::uint64_t size_;
};

}  // namespace

// Two wordings. An incomplete copy tells the player to copy again or to use the device itself;
// damaged storage points to the console's Storage menu. Both end with the origin's path.
std::string storage_message(bool incomplete, const std::string& what,
                            const std::filesystem::path& origin) {
    const std::string where = files::path_to_utf8(origin);
    if (incomplete)
        return "This copy of the console's storage is incomplete: " + what +
               ", so the copy did not finish. Copy it from the console again, or use the stick "
               "or drive itself: " +
               where;
    return "The console's storage is damaged: " + what +
           ". Check it in the console's Storage menu, then copy the game to it again: " + where;
}

Medium::Medium(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) {
        std::error_code ec;
        // Each piece starts at the medium's size so far, so pieces follow one another without
        // gaps, in the order given.
        Piece piece{path, files::ReadOnlyFile::open_file_or_drive(path, ec), size_};
        if (ec) throw stfs_extract::StfsError(files::describe(ec, path));
        size_ += piece.file.size();
        pieces_.push_back(std::move(piece));
    }
}

const Medium::Piece& Medium::piece_at(std::uint64_t offset) const {
    // Searching from the last piece returns the last one whose start is at or below offset. An
    // offset past every end still maps to the last piece; read_at's size check keeps such offsets
    // from arriving.
    for (std::size_t i = pieces_.size(); i-- > 0;)
        if (pieces_[i].start <= offset) return pieces_[i];
    return pieces_.front();
}

std::size_t Medium::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size() && offset < size_) {
        const Piece& piece = piece_at(offset);
        const std::uint64_t inside = offset - piece.start;
        const std::uint64_t take =
            std::min<std::uint64_t>(out.size() - done, piece.file.size() - inside);
        std::size_t got = 0;
        if (const auto ec =
                piece.file.read_at(inside, out.subspan(done, static_cast<std::size_t>(take)), got))
            throw stfs_extract::StfsError(files::describe(ec, piece.path));
        done += got;
        offset += got;
        if (got < take) break;  // shrank since it was opened
    }
    return done;
}

Volume::Volume(std::shared_ptr<const Medium> medium, std::uint64_t offset, std::uint64_t length,
               std::uint64_t fat_bytes, std::filesystem::path origin, std::string data_file_hint)
    : medium_(std::move(medium)),
      offset_(offset),
      length_(length),
      origin_(std::move(origin)),
      data_file_hint_(std::move(data_file_hint)) {
    const std::string boot = "its boot sector";
    std::array<std::uint8_t, 16> head{};
    // Fewer than 16 bytes where the partition should start means the copy ends before its boot
    // sector.
    if (medium_->read_at(offset_, head) < head.size()) _incomplete(boot, offset_);
    if (std::string_view(reinterpret_cast<const char*>(head.data()), 4) != "XTAF") _damaged(boot);
    // Bytes 8 to 11 hold sectors per cluster, and bytes 12 to 15 hold the top folder's first
    // cluster.
    const std::uint32_t sectors = read_u32_be(head.data() + 8);
    root_cluster_ = read_u32_be(head.data() + 12);
    // Powers of two up to 64 KiB clusters: what consoles format; anything else is noise.
    if (sectors == 0 || sectors > 128 || (sectors & (sectors - 1)) != 0) _damaged(boot);
    // Checked above to be at most 128, so the product is at most 64 KiB and fits in 32 bits; 32
    // sectors give 16 KiB clusters.
    cluster_size_ = static_cast<std::uint32_t>(sectors * SECTOR);

    // The table's first entry is the media mark, and its width shows in it.
    const std::string table = "its file allocation table";
    std::array<std::uint8_t, 4> mark{};
    if (medium_->read_at(offset_ + BOOT_SECTOR_BYTES, mark) < mark.size())
        _incomplete(table, offset_ + BOOT_SECTOR_BYTES);
    // The mark sets the entry width that _next and _is_end use for every later lookup; any other
    // first entry counts as damage.
    if (read_u32_be(mark.data()) == 0xFFFFFFF8)
        entry_bits_ = 32;
    else if (read_u16_be(mark.data()) == 0xFFF8)
        entry_bits_ = 16;
    else
        _damaged(table);
    const std::uint64_t width = static_cast<std::uint64_t>(entry_bits_ / 8);
    // A table size taken from the medium must be whole pages; clusters_ then counts its entries,
    // entry 0 included.
    if (fat_bytes > 0) {
        if (fat_bytes % PAGE != 0) _damaged(table);
        clusters_ = fat_bytes / width;
    } else {
        // Without a given size, the table is sized to number every cluster of the partition,
        // rounded up to a page. For example, 256 MiB with 16 KiB clusters is 16384 clusters: 64
        // KiB of 32-bit entries or 32 KiB of 16-bit ones.
        clusters_ = length_ / cluster_size_;
        fat_bytes = (clusters_ * width + PAGE - 1) / PAGE * PAGE;
        // A table reaching the partition's end leaves no room for data.
        if (BOOT_SECTOR_BYTES + fat_bytes >= length_) _damaged(table);
    }
    fat_bytes_ = fat_bytes;
    // A 16-bit table cannot number more clusters than its end values leave.
    if (entry_bits_ == 16 && clusters_ > 0xFFF0) clusters_ = 0xFFF0;
    data_start_ = BOOT_SECTOR_BYTES + fat_bytes_;
    // A stick's partition is as long as its table numbers clusters, whatever Data files remain.
    if (fat_bytes > 0 && length_ == 0) length_ = data_start_ + (clusters_ - 1) * cluster_size_;
    // Cluster 0 has no data, and a number past the table's count cannot be followed.
    if (root_cluster_ == 0 || root_cluster_ >= clusters_) _damaged(boot);
}

void Volume::_damaged(const std::string& what) const {
    throw stfs_extract::StfsDamage(stfs_extract::Fault::damaged,
                                   storage_message(false, what, origin_));
}

void Volume::_incomplete(const std::string& what, std::uint64_t offset) const {
    std::string text = "it ends inside " + what;
    if (!data_file_hint_.empty()) {
        // A stick's Data files: the one that should hold `offset`.
        const std::uint64_t first = medium_->pieces().front().file.size();
        // Data0001 is the first piece, and each later one holds DATA_FILE_BYTES. So offset first +
        // 0x40000000 gives 2 + 1, which is Data0003.
        const std::uint64_t number = offset < first ? 1 : 2 + (offset - first) / DATA_FILE_BYTES;
        text = "its file “" + data_file_name(number) + "” is missing or cut short, where " + what +
               " lies";
    }
    throw stfs_extract::StfsDamage(stfs_extract::Fault::incomplete,
                                   storage_message(true, text, origin_));
}

std::uint64_t Volume::_cluster_offset(std::uint32_t cluster) const {
    // Cluster 1 is the first in the data area, hence cluster - 1; the result is an offset in the
    // medium, not in the partition.
    return offset_ + data_start_ + std::uint64_t{cluster - 1} * cluster_size_;
}

bool Volume::_is_end(std::uint32_t value) const {
    // A value of 0xFFF8 or more (16-bit), or 0xFFFFFFF8 or more (32-bit), ends a chain.
    return entry_bits_ == 16 ? value >= 0xFFF8 : value >= 0xFFFFFFF8;
}

std::uint32_t Volume::_next(std::uint32_t cluster) const {
    const std::uint64_t width = static_cast<std::uint64_t>(entry_bits_ / 8);
    // With 32-bit entries, cluster 1500 sits at byte 6000 of the table: page 1, 1904 bytes in.
    const std::uint64_t at = std::uint64_t{cluster} * width;
    const std::uint64_t page = at / PAGE;
    if (page != cached_page_) {
        // The page is marked invalid before the read. If the read throws, the half-filled buffer
        // is never taken for the cached page.
        cached_page_ = UINT64_MAX;
        page_.assign(PAGE, 0);
        const std::uint64_t where = offset_ + BOOT_SECTOR_BYTES + page * PAGE;
        if (medium_->read_at(where, page_) < PAGE) _incomplete("its file allocation table", where);
        cached_page_ = page;
    }
    const std::uint8_t* entry = page_.data() + at % PAGE;
    return entry_bits_ == 16 ? read_u16_be(entry) : read_u32_be(entry);
}

std::vector<Volume::Run> Volume::_chain(std::uint32_t first, std::uint64_t count,
                                        const std::string& what, bool to_end) const {
    std::vector<Run> runs;
    // Every cluster visited is remembered, so a chain that comes back to one already seen is
    // reported instead of looping forever.
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t cluster = first;
    for (std::uint64_t i = 0; to_end || i < count; ++i) {
        if (cluster == 0 || cluster >= clusters_)
            _damaged("the chain of " + what + " leads outside the partition");
        const std::uint64_t at = _cluster_offset(cluster);
        // A cluster must lie within the partition's length as well as the table's count. The next
        // check, against the medium's size, tells a cut-short copy apart from damage.
        if (at - offset_ + cluster_size_ > length_)
            _damaged("the chain of " + what + " leads outside the partition");
        if (at + cluster_size_ > medium_->size()) _incomplete(what, at);
        if (!seen.insert(cluster).second) _damaged("the chain of " + what + " runs in a loop");
        // Consecutive clusters extend the last run: 5, 6, 7, 9 become {5,3} and {9,1}.
        if (!runs.empty() && runs.back().first + runs.back().count == cluster)
            ++runs.back().count;
        else
            runs.push_back({cluster, 1});
        // With a count, the last wanted cluster's table entry is never read, so a file takes
        // exactly count clusters whatever the table holds after them.
        if (!to_end && i + 1 == count) break;
        const std::uint32_t next = _next(cluster);
        // For a folder, the end mark is the normal finish; for a file, it means the chain is
        // shorter than its size needs.
        if (_is_end(next)) {
            if (to_end) break;
            _damaged("the chain of " + what + " ends before the file does");
        }
        if (next == 0) _damaged("the chain of " + what + " runs into a free cluster");
        cluster = next;
    }
    return runs;
}

std::vector<DirectoryEntry> Volume::_read_folder(std::uint32_t first,
                                                 const std::string& what) const {
    std::vector<DirectoryEntry> entries;
    // A folder's chain is followed to its end mark, and each cluster is read whole and cut into
    // 64-byte entries.
    std::vector<std::uint8_t> bytes(cluster_size_);
    for (const Run& run : _chain(first, 0, what, true)) {
        for (std::uint32_t c = run.first; c < run.first + run.count; ++c) {
            if (medium_->read_at(_cluster_offset(c), bytes) < bytes.size())
                _incomplete(what, _cluster_offset(c));
            for (std::size_t at = 0; at + ENTRY_BYTES <= bytes.size(); at += ENTRY_BYTES) {
                const std::uint8_t* e = bytes.data() + at;
                // Either mark ends the folder: what follows was never written.
                if (e[0] == 0x00 || e[0] == 0xFF) return entries;
                if (e[0] == DELETED) continue;
                // Byte 0 is the name's length. It is clamped for the read; then a length over 42,
                // a byte failing is_name_byte, or the names "." and ".." count as damage.
                const std::size_t length = e[0];
                const std::string name(reinterpret_cast<const char*>(e + 2),
                                       std::min(length, MAX_NAME));
                if (length > MAX_NAME ||
                    !std::all_of(
                        name.begin(), name.end(),
                        [](char ch) { return is_name_byte(static_cast<std::uint8_t>(ch)); }) ||
                    name == "." || name == "..")
                    _damaged("a bad entry in " + what);
                // Bit 0x10 of byte 1 marks a folder.
                DirectoryEntry entry{name, (e[1] & FOLDER) != 0, read_u32_be(e + 0x2C),
                                     read_u32_be(e + 0x30)};
                entries.push_back(std::move(entry));
            }
        }
    }
    return entries;
}

std::vector<DirectoryEntry> Volume::list(const std::string& path) const {
    std::uint32_t cluster = root_cluster_;
    std::string walked;
    for (std::size_t from = 0; from < path.size();) {
        // Each part names a folder inside the previous one. A part not found as a folder returns
        // an empty list rather than throwing, and so does a part naming a file.
        const std::size_t slash = std::min(path.find('/', from), path.size());
        const std::string part = path.substr(from, slash - from);
        const auto entries = _read_folder(
            cluster, walked.empty() ? "its top folder" : "the folder “" + walked + "”");
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.folder && e.name == part; });
        if (found == entries.end()) return {};
        cluster = found->first_cluster;
        walked += (walked.empty() ? "" : "/") + part;
        from = slash + 1;
    }
    return _read_folder(cluster, walked.empty() ? "its top folder" : "the folder “" + walked + "”");
}

std::shared_ptr<const stfs_extract::ByteSource> Volume::open(const DirectoryEntry& entry,
                                                             const std::string& path_text) const {
    const std::string what = "the package “" + path_text + "”";
    std::vector<Run> runs;
    // A size of 0 reads no chain at all. Otherwise the cluster count is rounded up: 40000 bytes in
    // 16 KiB clusters need 3.
    if (entry.size > 0)
        runs = _chain(entry.first_cluster,
                      (std::uint64_t{entry.size} + cluster_size_ - 1) / cluster_size_, what, false);
    // The whole chain is checked here, so later reads through ClusterFile can only meet errors
    // from the medium.
    return std::make_shared<ClusterFile>(medium_, offset_ + data_start_, cluster_size_,
                                         std::move(runs), entry.size);
}

}  // namespace fatx
