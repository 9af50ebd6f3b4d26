/*
 * Builds a FATX medium on disk for tests. write_fatx collects every folder from the file paths and
 * hands out cluster numbers from 1, folders first and then non-empty files. It then sizes the
 * allocation table, creates the sparse backing files, and writes the boot sector, the table, each
 * folder's entries and each file's bytes. Every write goes through FatxImage::write, which treats
 * the pieces as one medium laid end to end. The returned image keeps the offsets and each path's
 * chain, so a test can later call write or set_link to alter one exact spot.
 */
#include "support/fatx_builder.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace test_support {
namespace {

constexpr std::uint64_t BOOT_SECTOR_BYTES = 0x1000;
constexpr std::uint64_t PAGE = 0x1000;
// Largest size of one Data file on a stick; the clusters' room is split into files of at most
// this.
constexpr std::uint64_t DATA_FILE_BYTES = 0x40000000;
constexpr std::uint64_t DRIVE_CONTENT_OFFSET = 0x130EB0000;
constexpr std::size_t ENTRY_BYTES = 0x40;

void put_u32_be(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

// Opening with "r+b" means the file must already exist and is not truncated. The file is closed
// even when the seek or the write fails, and either failure throws.
void write_at(const std::filesystem::path& path, std::uint64_t offset, const std::uint8_t* bytes,
              std::size_t length) {
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    if (!file) throw std::runtime_error("cannot open " + path.string());
    const bool ok = fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                    std::fwrite(bytes, 1, length, file) == length;
    if (std::fclose(file) != 0 || !ok) throw std::runtime_error("cannot write " + path.string());
}

// Creating the file empty and then resizing it sets the length without writing any data, so
// untouched ranges read back as zeros.
void make_sparse(const std::filesystem::path& path, std::uint64_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot create " + path.string());
    std::fclose(file);
    std::filesystem::resize_file(path, size);
}

// "a/b/c" gives "a/b"; a name with no slash gives "", the top folder.
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}
std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// start is the medium offset of the current piece, from each piece's size on disk at call time.
// While the next unwritten byte lies inside that piece, as much as fits is written there. E.g.
// with pieces of 0x1000 and 0x2000 bytes, 0x200 bytes at 0xF00 put 0x100 into the first piece at
// 0xF00 and 0x100 into the second at 0. Bytes beyond the last piece throw, after the earlier part
// is already written.
void FatxImage::write(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
    std::uint64_t start = 0;
    std::size_t done = 0;
    for (const auto& piece : pieces) {
        const std::uint64_t size = std::filesystem::file_size(piece);
        while (done < bytes.size() && offset + done >= start && offset + done < start + size) {
            const std::uint64_t inside = offset + done - start;
            const auto take = static_cast<std::size_t>(
                std::min<std::uint64_t>(bytes.size() - done, size - inside));
            write_at(piece, inside, bytes.data() + done, take);
            done += take;
        }
        start += size;
    }
    if (done < bytes.size()) throw std::runtime_error("write past the medium's end");
}

void FatxImage::set_link(std::uint32_t cluster, std::uint32_t value) const {
    // The entry is entry_bits / 8 bytes, big-endian, and a 16-bit entry keeps only value's low 16
    // bits. Entry 0 is the media mark, so cluster n sits n entries past fat_offset.
    std::vector<std::uint8_t> entry(static_cast<std::size_t>(entry_bits / 8));
    if (entry_bits == 16) {
        entry = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    } else {
        put_u32_be(entry.data(), value);
    }
    write(fat_offset + std::uint64_t{cluster} * entry.size(), entry);
}

FatxImage write_fatx(const std::filesystem::path& where, const FatxLayout& layout) {
    FatxImage image;
    image.cluster_size = layout.sectors_per_cluster * 512;
    const std::uint64_t cs = image.cluster_size;

    // Folders, each file's parents included, top first.
    std::set<std::string> folders{""};
    for (const auto& file : layout.files)
        for (std::string p = parent_of(file.path); !p.empty(); p = parent_of(p)) folders.insert(p);
    // Each folder's entries in order: subfolders (no file) before files, and a file once for each
    // time it appears in layout.files.
    std::map<std::string, std::vector<std::pair<std::string, const FatxFile*>>> children;
    for (const auto& folder : folders)
        if (!folder.empty()) children[parent_of(folder)].emplace_back(name_of(folder), nullptr);
    for (const auto& file : layout.files)
        children[parent_of(file.path)].emplace_back(name_of(file.path), &file);

    // Clusters: folders first, then files, from cluster 1.
    std::uint32_t next = 1;
    // A chain gets at least one cluster even for no bytes, otherwise the ceiling of bytes / cs:
    // 40000 bytes at 16384 give 3. With reverse the numbers stay the same but the chain runs
    // backwards, e.g. 7, 6, 5.
    const auto take = [&](const std::string& path, std::uint64_t bytes, bool reverse) {
        std::vector<std::uint32_t> clusters;
        for (std::uint64_t i = 0; i < std::max<std::uint64_t>(1, (bytes + cs - 1) / cs); ++i)
            clusters.push_back(next++);
        if (reverse) std::reverse(clusters.begin(), clusters.end());
        image.clusters[path] = clusters;
    };
    for (const auto& folder : folders) {
        // E.g. 3 children with deleted entries: 3 * 2 + 1 = 7 entries, 448 bytes, one cluster.
        const std::size_t entries =
            children[folder].size() * (layout.deleted_entries ? 2 : 1) + 1;  // + the end mark
        take(folder, entries * ENTRY_BYTES, false);
    }
    // Empty files get no clusters, so their entries carry cluster 0.
    for (const auto& file : layout.files)
        if (!file.bytes.empty()) take(file.path, file.bytes.size(), layout.fragmented);

    // Sizes of the table and where things go.
    std::uint64_t entries;  // of the table, entry 0 included
    std::uint64_t partition_bytes = 0;
    if (layout.medium == FatxMedium::stick) {
        // A stick's table holds entry 0 plus one per cluster of data_bytes: 64 MiB at 16 KiB gives
        // 4097. A drive or partition counts its whole size in clusters, boot sector and table
        // included.
        entries = layout.data_bytes / cs + 1;
    } else {
        partition_bytes = layout.data_bytes;
        entries = partition_bytes / cs;
    }
    // When layout.entry_bits is 0, entries are 16-bit unless the count reaches 0xFFF0.
    image.entry_bits = layout.entry_bits ? layout.entry_bits : (entries < 0xFFF0 ? 16 : 32);
    const std::uint64_t width = static_cast<std::uint64_t>(image.entry_bits / 8);
    // Rounded up to whole pages: 4097 two-byte entries are 8194 bytes, so 12288.
    const std::uint64_t fat_bytes = (entries * width + PAGE - 1) / PAGE * PAGE;
    // next is one past the last cluster handed out, and every used cluster needs an entry in the
    // table.
    if (next >= entries) throw std::runtime_error("the files do not fit");

    if (layout.medium == FatxMedium::stick) {
        const auto folder = where / "Xbox360";
        std::filesystem::create_directories(folder);
        image.source = folder;
        // Data0000 is created but is not a piece of the medium. Data0001 holds exactly the boot
        // sector and the table, so cluster 1 starts where Data0002 starts.
        make_sparse(folder / "Data0000", 0x100000);
        make_sparse(folder / "Data0001", BOOT_SECTOR_BYTES + fat_bytes);
        image.pieces.push_back(folder / "Data0001");
        // The console makes every Data file at once, each full but the last.
        std::uint64_t left = (entries - 1) * cs;
        for (int n = 2; left > 0; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "Data%04d", n);
            const std::uint64_t size = std::min(left, DATA_FILE_BYTES);
            make_sparse(folder / name, size);
            image.pieces.push_back(folder / name);
            left -= size;
        }
        image.partition_offset = 0;
    } else {
        image.source = where;
        image.partition_offset = layout.medium == FatxMedium::drive ? DRIVE_CONTENT_OFFSET : 0;
        make_sparse(where, image.partition_offset + partition_bytes);
        image.pieces.push_back(where);
    }
    image.fat_offset = image.partition_offset + BOOT_SECTOR_BYTES;
    image.data_offset = image.fat_offset + fat_bytes;

    // The magic, then a fixed value, the sectors per cluster and 1, each a big-endian 32-bit
    // field; the rest of the boot sector stays zero.
    std::vector<std::uint8_t> boot(16, 0);
    std::copy_n("XTAF", 4, boot.begin());
    put_u32_be(boot.data() + 4, 0x1234ABCD);
    put_u32_be(boot.data() + 8, layout.sectors_per_cluster);
    put_u32_be(boot.data() + 12, 1);
    image.write(image.partition_offset, boot);

    // The table: the media mark, then every chain.
    std::vector<std::uint8_t> table(static_cast<std::size_t>(fat_bytes), 0);
    const auto put = [&](std::uint64_t index, std::uint32_t value) {
        std::uint8_t* at = table.data() + index * width;
        if (width == 2) {
            at[0] = static_cast<std::uint8_t>(value >> 8);
            at[1] = static_cast<std::uint8_t>(value);
        } else {
            put_u32_be(at, value);
        }
    };
    const std::uint32_t end = width == 2 ? 0xFFFF : 0xFFFFFFFF;
    put(0, width == 2 ? 0xFFF8 : 0xFFFFFFF8);
    // Each cluster's entry names the next cluster of its chain, and the last cluster's entry holds
    // the end mark: chain 7, 6, 5 gives 7 to 6, 6 to 5 and 5 to end.
    for (const auto& [path, clusters] : image.clusters)
        for (std::size_t i = 0; i < clusters.size(); ++i)
            put(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : end);
    image.write(image.fat_offset, table);

    // Each cs-byte slice goes to its own cluster's offset, so chains out of order still land
    // right. A short last slice leaves the rest of its cluster as it was.
    const auto write_chain = [&](const std::vector<std::uint32_t>& clusters,
                                 const std::vector<std::uint8_t>& bytes) {
        for (std::size_t i = 0; i < clusters.size() && i * cs < bytes.size(); ++i) {
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(i * cs);
            const auto to = bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                                bytes.size(), (i + 1) * cs));
            image.write(image.cluster_offset(clusters[i]), std::vector<std::uint8_t>(from, to));
        }
    };
    for (const auto& folder : folders) {
        // Filled with 0xFF, so the bytes after a name up to offset 0x2C stay 0xFF. The first
        // unused entry also starts with 0xFF, and that is the end mark.
        std::vector<std::uint8_t> bytes(image.clusters[folder].size() * cs, 0xFF);
        std::size_t at = 0;
        for (const auto& child : children[folder]) {
            // Named, not bound: clang does not let a lambda take structured bindings.
            const std::string& name = child.first;
            const FatxFile* file = child.second;
            const auto entry = [&](bool deleted) {
                std::uint8_t* e = bytes.data() + at;
                // Byte 0 is the name length, or 0xE5 for a deleted entry; byte 1 is 0x10 for a
                // folder and 0 for a file.
                e[0] = deleted ? 0xE5 : static_cast<std::uint8_t>(name.size());
                e[1] = file ? 0x00 : 0x10;
                std::copy(name.begin(), name.end(), e + 2);
                const std::string full = folder.empty() ? name : folder + "/" + name;
                const auto found = image.clusters.find(full);
                // The first cluster of the path's chain; 0 for a deleted entry or a path without
                // clusters.
                put_u32_be(e + 0x2C,
                           found != image.clusters.end() && !deleted ? found->second.front() : 0);
                put_u32_be(e + 0x30, file ? static_cast<std::uint32_t>(file->bytes.size()) : 0);
                std::fill(e + 0x34, e + ENTRY_BYTES, 0);
                at += ENTRY_BYTES;
            };
            // The deleted copy has the same name and kind but no cluster, and comes just before
            // the live entry.
            if (layout.deleted_entries) entry(true);
            entry(false);
        }
        write_chain(image.clusters[folder], bytes);
    }
    for (const auto& file : layout.files)
        if (!file.bytes.empty()) write_chain(image.clusters[file.path], file.bytes);
    return image;
}

}  // namespace test_support
