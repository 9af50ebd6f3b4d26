#include <algorithm>
#include <vector>

#include "files/files.h"
#include "stfs_extract/file_names.h"
#include "stfs_extract/required_files.h"
#include "stfs_extract/stfs_package.h"

namespace stfs_extract {
namespace {

void create_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw StfsError(files::describe(ec, folder));
}

void write_output(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    if (const auto ec = files::write_file(path, bytes)) throw StfsError(files::describe(ec, path));
}

}  // namespace

std::vector<std::string> StfsPackage::extract_all(const std::filesystem::path& out_dir,
                                                  const ProgressCallback& progress) const {
    if (const auto refusal = unstorable_name(list_files())) throw StfsError(*refusal);
    const std::filesystem::path raw_dir = out_dir / "RAWFiles";
    create_folder(out_dir);
    create_folder(raw_dir);

    std::vector<StfsFileEntry> entries = list_files();
    // Size-0 entries are folder placeholders.
    std::erase_if(entries, [](const StfsFileEntry& entry) { return entry.file_size == 0; });

    // One buffer, sized once for the largest file, serves every file: fresh memory for each
    // file would cost a page fault per 4 KiB written, as much again as the writes themselves.
    std::uint64_t largest = 0;
    for (const auto& entry : entries) largest = std::max<std::uint64_t>(largest, entry.file_size);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(largest, data_.size())));

    std::vector<std::string> written;
    written.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const StfsFileEntry& entry = entries[i];
        if (progress) progress(i, entries.size(), entry.name);
        _assemble_file(entry.start_block, entry.file_size, bytes);
        const std::filesystem::path name = files::path_from_utf8(entry.name);
        write_output(out_dir / name, bytes);
        written.push_back(entry.name);
        if (is_required_file(entry.name)) write_output(raw_dir / name, bytes);
    }
    if (progress) progress(entries.size(), entries.size(), "done");
    return written;
}

}  // namespace stfs_extract
