/*
 * Replays a traced list of filesystem calls against an in-memory model of the tree under a root,
 * and enumerates the trees a power cut could leave after each call that changed something. The
 * model keeps two copies of every node: what the program sees, and what is certainly on disk.
 * Between them sits a list of pending changes in trace order, which fsync, fdatasync, sync and
 * syncfs move to the durable copy. `replay` builds crash trees from the durable nodes plus chosen
 * subsets of the pending changes, including torn writes, skips trees already seen by their digest,
 * and stops at the first tree the check refuses. `snapshot`, `materialize`, `subtree` and
 * `first_difference` convert and compare trees between the disk and the `Tree` map.
 */
#include "powercut/crash_states.h"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "launcher/core/sha256.h"

namespace powercut {
namespace fs = std::filesystem;

// Keys are paths relative to `dir`. A link is recorded with its target text and is not descended
// into. Anything that is neither a link nor a folder is read whole as bytes. A missing or
// non-folder `dir` gives an empty tree.
Tree snapshot(const fs::path& dir) {
    Tree tree;
    if (!fs::is_directory(dir)) return tree;  // a link at the top is followed
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        // Generic form always uses '/', which `subtree`, `Model` and `walk` rely on when they
        // split and join names.
        const auto rel = it->path().lexically_relative(dir).generic_string();
        Entry e;
        if (it->is_symlink()) {
            e.kind = Entry::Kind::link;
            e.bytes = fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            e.kind = Entry::Kind::folder;
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            e.bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        tree.emplace(rel, std::move(e));
    }
    return tree;
}

// `dir` must already exist. Entries are created in map order, so a folder is made before its
// contents. `create_directory` accepts a folder that is already there, but `create_symlink` and
// other filesystem errors throw.
void materialize(const Tree& tree, const fs::path& dir) {
    for (const auto& [rel, e] : tree) {  // a folder sorts before what is in it
        const auto path = dir / rel;
        switch (e.kind) {
            case Entry::Kind::folder:
                fs::create_directory(path);
                break;
            case Entry::Kind::link:
                fs::create_symlink(e.bytes, path);
                break;
            case Entry::Kind::file: {
                std::ofstream out(path, std::ios::binary);
                out.write(e.bytes.data(), static_cast<std::streamsize>(e.bytes.size()));
                // A failed file write throws with its path. Folder and link failures surface as
                // the library's `filesystem_error`.
                if (!out) throw std::runtime_error("cannot write " + path.string());
            }
        }
    }
}

// Returns the entries below `folder`, keyed relative to it, without `folder` itself. Keys with a
// shared prefix are contiguous in a sorted map, so the scan starts at `lower_bound` and stops at
// the first key without the prefix. Example: for keys "a", "a/x", "a/y/z" and "ab", folder "a"
// gives "x" and "y/z".
Tree subtree(const Tree& tree, const std::string& folder) {
    Tree out;
    const std::string prefix = folder + "/";
    for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.starts_with(prefix);
         ++it)
        out.emplace(it->first.substr(prefix.size()), it->second);
    return out;
}

// An empty string means the trees are equal. Entries of `expected` are checked first, in key
// order, so the first message names the smallest differing path. Extra entries of `got` are
// reported only after that.
std::string first_difference(const Tree& expected, const Tree& got) {
    for (const auto& [rel, e] : expected) {
        const auto it = got.find(rel);
        if (it == got.end()) return rel + ": missing";
        if (it->second.kind != e.kind) return rel + ": another kind of entry";
        // Sizes are compared before contents so the message can give both lengths.
        if (it->second.bytes.size() != e.bytes.size())
            return rel + ": " + std::to_string(it->second.bytes.size()) + " bytes where " +
                   std::to_string(e.bytes.size()) + " belong";
        if (it->second.bytes != e.bytes) return rel + ": other bytes of the same length";
    }
    for (const auto& [rel, e] : got)
        if (!expected.contains(rel)) return rel + ": not expected there";
    return {};
}

namespace {

using Kind = Entry::Kind;

// One object of the model, addressed by its index in a node vector, with index 0 the root.
// `entries` is used only by folders. Two names may hold the same index, as a hard link or an
// exchange leaves them.
struct Node {
    Kind kind = Kind::file;
    std::string data;  // a file's bytes, a link's target
    std::map<std::string, int> entries;
};

struct DataOp {
    // `replace` sets the whole contents, `truncate` sets an exact size, and `extend` only ever
    // grows.
    enum class What { write, truncate, extend, replace } what = What::write;
    std::uint64_t offset = 0;  // where a write goes; the new size otherwise
    std::string bytes;
};

// A name set (node >= 0) or removed (node < 0) in a folder.
struct Effect {
    // Index of the folder whose entry changes.
    int folder;
    std::string name;
    int node;
};

// A change not yet flushed: a file's data, or names of one folder.
struct Change {
    // True for a list of name effects; false for a single data operation on `node`.
    bool names = false;
    int node = -1;  // the file, or the folder
    DataOp data;
    std::vector<Effect> effects;
    // Human-readable description, used in the operation log and in the list of lost changes.
    std::string what;
};

// A write grows the data with zero bytes to cover offset plus length, then overwrites. Example: 3
// bytes at offset 4 into 2 bytes of data gives 7 bytes, with bytes 2 and 3 zero. A truncate may
// shrink or grow, while an extend never shrinks.
void apply_data(std::string& data, const DataOp& op) {
    switch (op.what) {
        case DataOp::What::write:
            if (data.size() < op.offset + op.bytes.size()) data.resize(op.offset + op.bytes.size());
            std::copy(op.bytes.begin(), op.bytes.end(),
                      data.begin() + static_cast<std::ptrdiff_t>(op.offset));
            break;
        case DataOp::What::truncate:
            data.resize(op.offset);
            break;
        case DataOp::What::extend:
            if (data.size() < op.offset) data.resize(op.offset);
            break;
        case DataOp::What::replace:
            data = op.bytes;
            break;
    }
}

// A write of at least two bytes, which a cut may tear.
bool tearable(const Change& c) {
    return !c.names && c.data.what == DataOp::What::write && c.data.bytes.size() >= 2;
}

// What lands of a torn write: its first half, or its whole length with zeros for the second
// half (the size reached the disk before the data).
Change torn_part(const Change& c, bool zeros) {
    Change part = c;
    // Example: a 5-byte write has half 2. The first form keeps 2 bytes; the zeros form keeps all 5
    // with the last 3 set to zero.
    const std::size_t half = c.data.bytes.size() / 2;
    if (zeros)
        std::fill(part.data.bytes.begin() + static_cast<std::ptrdiff_t>(half),
                  part.data.bytes.end(), '\0');
    else
        part.data.bytes.resize(half);
    return part;
}

// Effects are applied in their stored order. An effect with a negative node erases the name; any
// other sets or replaces it.
void apply_change(std::vector<Node>& nodes, const Change& c) {
    if (!c.names) {
        apply_data(nodes[c.node].data, c.data);
        return;
    }
    for (const auto& e : c.effects) {
        if (e.node < 0)
            nodes[e.folder].entries.erase(e.name);
        else
            nodes[e.folder].entries[e.name] = e.node;
    }
}

// Builds the tree reachable from `folder` into `out`. `above` holds the folders on the current
// path, which lets combinations of renames that form a cycle still produce a finite tree. A folder
// reached by two names that do not form a loop is listed under both names.
void walk(const std::vector<Node>& nodes, int folder, const std::string& prefix,
          std::set<int>& above, Tree& out) {
    above.insert(folder);
    for (const auto& [name, id] : nodes[folder].entries) {
        const auto& n = nodes[id];
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        if (n.kind == Kind::folder && above.contains(id)) continue;  // a loop no disk can hold
        // Folders carry no bytes, so two folder entries compare equal whatever their contents.
        out[rel] = Entry{n.kind, n.kind == Kind::folder ? std::string() : n.data};
        if (n.kind == Kind::folder) walk(nodes, id, rel, above, out);
    }
    above.erase(folder);
}

// Digest of a whole tree, used by `replay` to skip trees already checked. Each entry is prefixed
// with the lengths of its name and bytes and with its kind. That prevents a name and its bytes
// from being shifted against one another to produce the same stream.
std::string key_of(const Tree& tree) {
    launcher::Sha256 sha;
    for (const auto& [rel, e] : tree) {
        const std::uint64_t sizes[3] = {rel.size(), static_cast<std::uint64_t>(e.kind),
                                        e.bytes.size()};
        sha.update(sizes, sizeof sizes);
        sha.update(rel.data(), rel.size());
        sha.update(e.bytes.data(), e.bytes.size());
    }
    return sha.hex_digest();
}

// An open file as the model tracks it. `pos` is the offset the next plain write or read uses, and
// `path` is absolute.
struct Descriptor {
    int node = -1;  // -1: not under the root
    std::uint64_t pos = 0;
    bool append = false;
    std::string path;
};

class Model {
  public:
    // Node 0 is the root. Initial entries arrive in key order, so each parent folder is already
    // present when `lookup` searches for it.
    Model(const fs::path& root, const Tree& initial) : root_(root.lexically_normal().string()) {
        nodes_.push_back({Kind::folder, {}, {}});
        for (const auto& [rel, e] : initial) {
            const auto parent = fs::path(rel).parent_path().generic_string();
            const int folder = parent.empty() ? 0 : lookup(parent);
            nodes_.push_back({e.kind, e.bytes, {}});
            nodes_[folder].entries[fs::path(rel).filename().string()] =
                static_cast<int>(nodes_.size() - 1);
        }
        // The initial tree counts as already on disk, with nothing pending.
        durable_ = nodes_;
    }

    // Follows one call; true when it changed what a cut may leave.
    bool follow(const Call& c);

    const std::vector<Change>& pending() const { return pending_; }
    const std::string& last_operation() const { return last_; }

    // The tree when exactly the pending changes marked in `kept` reached the disk, the one
    // `torn` (a write) only in part.
    Tree crash_tree(const std::vector<bool>& kept, const std::optional<Torn>& torn = {}) const {
        // Starts from the durable nodes and applies the kept pending changes in trace order.
        // `kept` must have one flag per pending change.
        std::vector<Node> nodes = durable_;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (!kept[i]) continue;
            if (torn && torn->change == i)
                apply_change(nodes, torn_part(pending_[i], torn->zeros));
            else
                apply_change(nodes, pending_[i]);
        }
        Tree tree;
        std::set<int> above;
        walk(nodes, 0, "", above, tree);
        return tree;
    }

  private:
    // The message carries the trace line and at most 300 characters of the call's text.
    [[noreturn]] void unsupported(const Call& c, const std::string& why) const {
        throw std::runtime_error("trace line " + std::to_string(c.line) + ": " + why +
                                 "; the replay cannot follow it: " + c.text.substr(0, 300));
    }

    // Walks names from the root without following links. Returns -1 at the first missing name.
    int lookup(const std::string& rel) const {
        int at = 0;
        for (const auto& part : fs::path(rel)) {
            const auto it = nodes_[at].entries.find(part.string());
            if (it == nodes_[at].entries.end()) return -1;
            at = it->second;
        }
        return at;
    }

    // The path relative to the root, when `abs` lies under it.
    std::optional<std::string> relative(const std::string& abs) const {
        // Example with root "/r": "/r/a/../b" gives "b", "/r" gives "", and "/rx/a" gives nothing,
        // because the prefix test includes the slash.
        const auto norm = fs::path(abs).lexically_normal().string();
        if (norm == root_ || norm == root_ + "/") return std::string();
        if (!norm.starts_with(root_ + "/")) return std::nullopt;
        auto rel = norm.substr(root_.size() + 1);
        while (rel.ends_with("/")) rel.pop_back();
        return rel;
    }

    // Where a path argument points, made absolute against its folder descriptor.
    std::string absolute(const Call& c, std::size_t dir_arg, std::size_t path_arg) const {
        // An absolute path is returned unchanged. A relative one needs a folder descriptor
        // argument, so `open`, `mkdir` and the other calls without one are refused when given a
        // relative path.
        const auto path = decode_string(c.args.at(path_arg));
        if (path.starts_with("/")) return path;
        std::optional<std::string> base;
        if (dir_arg != npos) {
            // Where the folder is now (strace asks the system), which a rename since the open
            // may have changed; else where it was opened.
            base = fd_annotation(c.args.at(dir_arg));
            const int fd = decode_fd(c.args.at(dir_arg));
            // `AT_FDCWD`, or a descriptor never seen opening, without an annotation leaves no base
            // and is refused.
            if (const auto it = fds_.find(fd); !base && fd != AT_FDCWD && it != fds_.end())
                base = it->second.path;
        }
        if (!base) unsupported(c, "a relative path without its folder");
        return *base + "/" + path;
    }

    struct Resolved {
        bool tracked = false;
        std::string rel;   // relative to the root
        int parent = -1;   // the folder holding the last name
        std::string name;  // the last name
        int node = -1;     // what is there, or -1
    };

    // Resolves a path of the model, following links (the last one only when `follow_last`).
    Resolved resolve(const Call& c, std::string abs, bool follow_last) const {
        // Each link met restarts resolution from the beginning with a rewritten absolute path. A
        // link that leads outside the root therefore ends as untracked. After 40 restarts the call
        // is refused.
        for (int hops = 0; hops < 40; ++hops) {
            Resolved r;
            const auto rel = relative(abs);
            if (!rel) return r;
            r.tracked = true;
            r.rel = *rel;
            // The root itself resolves with parent -1, so every caller that needs a parent refuses
            // it.
            if (rel->empty()) {
                r.node = 0;
                return r;
            }
            int at = 0;
            std::string walked = root_;
            const fs::path rel_path(*rel);
            const std::vector<fs::path> parts(rel_path.begin(), rel_path.end());
            bool restarted = false;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                const bool last = i + 1 == parts.size();
                const auto name = parts[i].string();
                const auto it = nodes_[at].entries.find(name);
                if (last) {
                    r.parent = at;
                    r.name = name;
                    r.node = it == nodes_[at].entries.end() ? -1 : it->second;
                    if (r.node >= 0 && nodes_[r.node].kind == Kind::link && follow_last) {
                        // `walked` is the absolute path of the folder holding the link, against
                        // which a relative target is taken.
                        abs = link_target(walked, nodes_[r.node].data);
                        restarted = true;
                    }
                    break;
                }
                if (it == nodes_[at].entries.end()) return r;  // a missing folder: the call failed
                const auto& n = nodes_[it->second];
                // A link in the middle of the path is always followed. Example: with "/r/a"
                // linking to "b", the path "/r/a/c" restarts as "/r/b/c".
                if (n.kind == Kind::link) {
                    fs::path rest;
                    for (std::size_t j = i + 1; j < parts.size(); ++j) rest /= parts[j];
                    abs = (fs::path(link_target(walked, n.data)) / rest).string();
                    restarted = true;
                    break;
                }
                at = it->second;
                walked += "/" + name;
            }
            if (!restarted) return r;
        }
        unsupported(c, "too many links");
    }

    static std::string link_target(const std::string& folder, const std::string& target) {
        return target.starts_with("/") ? target : folder + "/" + target;
    }

    // The node is appended to both vectors at the same index, which keeps indices valid across
    // them. The durable copy of a file starts empty because its data arrives only through pending
    // changes. A link's target is stored in both at once. The node is unreachable in any crash
    // tree until its name change is kept.
    int add_node(Kind kind, std::string data = {}) {
        nodes_.push_back({kind, data, {}});
        durable_.push_back({kind, kind == Kind::link ? data : std::string(), {}});
        return static_cast<int>(nodes_.size() - 1);
    }

    void change_names(std::vector<Effect> effects, std::string what) {
        // One change, even between two folders: a rename is one step of the journal.
        Change ch;
        ch.names = true;
        // The first effect's folder becomes `node`, which the sampling in `replay` uses to group
        // changes.
        ch.node = effects.front().folder;
        ch.effects = std::move(effects);
        ch.what = std::move(what);
        // Applied to the program's view at once, and queued for the disk.
        apply_change(nodes_, ch);
        pending_.push_back(std::move(ch));
    }

    void change_data(int node, DataOp op, std::string what) {
        Change ch;
        ch.node = node;
        ch.data = std::move(op);
        ch.what = std::move(what);
        apply_change(nodes_, ch);
        pending_.push_back(std::move(ch));
    }

    // Moves to durable every pending change that touches `node`. For a file, that means its data
    // changes. For a folder, it means any name change with an effect in it, including the other
    // folder's half of a rename. Other changes stay pending in their order. Example: after a
    // rename of a/x to b/y, an fsync of b makes the whole rename durable.
    void flush(int node) {
        const bool folder = nodes_[node].kind == Kind::folder;
        std::vector<Change> rest;
        const auto touches = [&](const Change& ch) {
            if (!folder) return !ch.names && ch.node == node;
            return ch.names && std::any_of(ch.effects.begin(), ch.effects.end(),
                                           [&](const Effect& e) { return e.folder == node; });
        };
        for (auto& ch : pending_) {
            if (touches(ch))
                apply_change(durable_, ch);
            else
                rest.push_back(std::move(ch));
        }
        pending_ = std::move(rest);
    }

    void flush_all() {
        for (const auto& ch : pending_) apply_change(durable_, ch);
        pending_.clear();
    }

    // The returned pointer refers to the stored descriptor, so position updates persist. An
    // unknown number is refused when strace places it under the root, and otherwise yields null,
    // which callers treat as a call outside the model.
    Descriptor* descriptor(const Call& c, std::size_t arg) {
        const int fd = decode_fd(c.args.at(arg));
        const auto it = fds_.find(fd);
        if (it != fds_.end()) return &it->second;
        // Opened before the trace began, or by a call not traced: only harmless when outside.
        if (const auto path = fd_annotation(c.args.at(arg)); path && relative(*path))
            unsupported(c, "a descriptor under the root that was never seen opening");
        return nullptr;
    }

    // The bytes a copy reads: from the model under the root, from the disk outside it.
    std::string source_bytes(const Call& c, std::size_t arg, std::uint64_t offset,
                             std::uint64_t length) {
        // A tracked source is read from the program's view of the model. Any other source is read
        // from the real disk at replay time, by its path.
        const int fd = decode_fd(c.args.at(arg));
        const auto it = fds_.find(fd);
        if (it != fds_.end() && it->second.node >= 0) {
            const auto& d = nodes_[it->second.node].data;
            // `substr` clamps the length to what remains.
            return offset >= d.size() ? std::string() : d.substr(offset, length);
        }
        const auto path =
            it != fds_.end() ? std::optional(it->second.path) : fd_annotation(c.args.at(arg));
        if (!path) unsupported(c, "a copy from an unknown file");
        std::error_code ec;
        const auto size = fs::file_size(*path, ec);
        if (ec) unsupported(c, "a copy from a file that is gone");
        if (offset >= size) return {};
        std::ifstream in(*path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        // At most the bytes between `offset` and the end are read, and `gcount` shortens the
        // result if the file turned out smaller.
        std::string out(std::min<std::uint64_t>(length, size - offset), '\0');
        in.read(out.data(), static_cast<std::streamsize>(out.size()));
        out.resize(static_cast<std::size_t>(in.gcount()));
        return out;
    }

    // Root-relative when possible, for messages.
    std::string path_of(const Descriptor& d) const {
        const auto rel = relative(d.path);
        return rel ? *rel : d.path;
    }

    void write_at(Descriptor& d, std::uint64_t offset, std::string bytes, const char* how) {
        const auto size = bytes.size();
        change_data(d.node, {DataOp::What::write, offset, std::move(bytes)},
                    std::string(how) + " of " + std::to_string(size) + " bytes at " +
                        std::to_string(offset) + " to " + path_of(d));
    }

    // A descriptor is stored even for an untracked path, with node -1, so later writes through it
    // are ignored. A missing tracked name needs O_CREAT and an existing parent. O_TRUNC on an
    // existing file queues a truncation to 0. Flags are matched as text in strace's flag list.
    bool open_call(const Call& c, std::size_t dir_arg, std::size_t path_arg,
                   const std::string& flags) {
        const auto abs = absolute(c, dir_arg, path_arg);
        const bool create = flags.find("O_CREAT") != std::string::npos;
        Descriptor d;
        d.path = abs;
        d.append = flags.find("O_APPEND") != std::string::npos;
        const auto r = resolve(c, abs, flags.find("O_NOFOLLOW") == std::string::npos);
        bool changed = false;
        if (r.tracked) {
            if (flags.find("O_TMPFILE") != std::string::npos) unsupported(c, "O_TMPFILE");
            // The resolved location is stored, so later relative paths through this descriptor use
            // where links led.
            d.path = root_ + (r.rel.empty() ? "" : "/" + r.rel);
            d.node = r.node;
            if (d.node < 0) {
                if (!create || r.parent < 0) unsupported(c, "an open of a name the model lacks");
                d.node = add_node(Kind::file);
                change_names({{r.parent, r.name, d.node}}, "creation of " + r.rel);
                changed = true;
            } else if (flags.find("O_TRUNC") != std::string::npos &&
                       nodes_[d.node].kind == Kind::file) {
                change_data(d.node, {DataOp::What::truncate, 0, {}}, "truncation of " + r.rel);
                changed = true;
            }
        }
        // The returned number replaces any stale descriptor stored under it.
        fds_[static_cast<int>(c.ret)] = d;
        if (changed) last_ = c.name + ": " + pending_.back().what;
        return changed;
    }

    bool rename_call(const Call& c, std::size_t d1, std::size_t p1, std::size_t d2, std::size_t p2,
                     const std::string& flags) {
        // With neither side under the root, the rename is ignored. A rename out of the root is a
        // removal, and a rename into it from outside is refused.
        const auto from = resolve(c, absolute(c, d1, p1), false);
        const auto to = resolve(c, absolute(c, d2, p2), false);
        if (!from.tracked && !to.tracked) return false;
        if (!from.tracked) unsupported(c, "a rename from outside the root");
        if (from.node < 0 || from.parent < 0) unsupported(c, "a rename of a name the model lacks");
        const std::string what =
            "rename of " + from.rel + " to " + (to.tracked ? to.rel : "outside");
        last_ = c.name + ": " + what;
        if (!to.tracked) {
            change_names({{from.parent, from.name, -1}}, what);
            return true;
        }
        // Two names of the same node stay as they are, as rename leaves them when both refer to
        // the same file.
        if (from.node == to.node) return false;
        if (flags.find("RENAME_EXCHANGE") != std::string::npos) {
            change_names({{from.parent, from.name, to.node}, {to.parent, to.name, from.node}},
                         what);
        } else if (flags.find("RENAME_WHITEOUT") != std::string::npos) {
            unsupported(c, "RENAME_WHITEOUT");
        } else {
            // Erasing the source and setting the target form one change, so a crash tree holds
            // either both effects or neither. Whatever the target name held is replaced.
            change_names({{from.parent, from.name, -1}, {to.parent, to.name, from.node}}, what);
        }
        return true;
    }

    // Unlink and rmdir are treated alike. The removed node's contents drop out of crash trees
    // because `walk` no longer reaches them.
    bool remove_call(const Call& c, std::size_t dir_arg, std::size_t path_arg) {
        const auto r = resolve(c, absolute(c, dir_arg, path_arg), false);
        if (!r.tracked) return false;
        if (r.node < 0 || r.parent < 0) unsupported(c, "a removal of a name the model lacks");
        change_names({{r.parent, r.name, -1}}, "removal of " + r.rel);
        last_ = c.name + ": " + pending_.back().what;
        return true;
    }

    // Used by mkdir, mkdirat, symlink and symlinkat. An existing name, or the root itself, is
    // refused.
    bool make_call(const Call& c, std::size_t dir_arg, std::size_t path_arg, Kind kind,
                   std::string target = {}) {
        const auto r = resolve(c, absolute(c, dir_arg, path_arg), false);
        if (!r.tracked) return false;
        if (r.node >= 0 || r.parent < 0) unsupported(c, "a name made where the model has one");
        const int node = add_node(kind, target);
        change_names({{r.parent, r.name, node}},
                     (kind == Kind::folder ? "folder " : "link ") + r.rel);
        last_ = c.name + ": " + pending_.back().what;
        return true;
    }

    // Used by copy_file_range and sendfile, with `c.ret` as the number of bytes copied. An
    // explicit offset argument leaves the descriptor position alone. Otherwise the position is
    // used and advanced by the count. The input position advances even when the output lies
    // outside the model.
    bool copy_call(const Call& c, std::size_t in_arg, std::size_t in_off, std::size_t out_arg,
                   std::size_t out_off) {
        Descriptor* out = descriptor(c, out_arg);
        Descriptor* in = descriptor(c, in_arg);
        const auto n = static_cast<std::uint64_t>(c.ret);
        std::uint64_t from = 0;
        // strace prints "NULL" for an absent offset pointer.
        if (in_off != npos && c.args.at(in_off) != "NULL") {
            from = static_cast<std::uint64_t>(decode_number(c.args[in_off]));
        } else {
            if (!in) unsupported(c, "a copy from a position not followed");
            from = in->pos;
            in->pos += n;
        }
        if (!out || out->node < 0) return false;
        std::uint64_t to = out->pos;
        if (out_off != npos && c.args.at(out_off) != "NULL")
            to = static_cast<std::uint64_t>(decode_number(c.args[out_off]));
        else
            out->pos += n;
        write_at(*out, to, source_bytes(c, in_arg, from, n), c.name.c_str());
        last_ = c.name + ": " + pending_.back().what;
        return true;
    }

    // Marks a call with no folder-descriptor argument.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::string root_;
    std::vector<Node> nodes_;    // as the program sees them
    std::vector<Node> durable_;  // what is on disk for certain
    // Changes in trace order that are visible to the program but not certainly on disk.
    std::vector<Change> pending_;
    std::map<int, Descriptor> fds_;
    // Description of the last change `follow` made, empty when it made none.
    std::string last_;
};

// Failed calls change nothing. Returns true only when the pending or durable state changed, which
// is when `replay` enumerates states. Any call name not matched below is ignored.
bool Model::follow(const Call& c) {
    if (!c.ok) return false;
    const auto& n = c.name;
    const auto& a = c.args;
    last_.clear();
    if (n == "openat") return open_call(c, 0, 1, a.at(2));
    if (n == "open") return open_call(c, npos, 0, a.at(1));
    if (n == "creat") return open_call(c, npos, 0, "O_CREAT|O_WRONLY|O_TRUNC");
    if (n == "openat2") return open_call(c, 0, 1, struct_field(a.at(2), "flags").value_or(""));
    if (n == "close") {
        // Pending changes outlive the descriptor; closing flushes nothing.
        fds_.erase(decode_fd(a.at(0)));
        return false;
    }
    if (n == "close_range") {
        const auto lo = decode_number(a.at(0)), hi = decode_number(a.at(1));
        // Both bounds are inclusive.
        std::erase_if(fds_, [&](const auto& kv) { return kv.first >= lo && kv.first <= hi; });
        return false;
    }
    if (n == "dup" || n == "dup2" || n == "dup3" ||
        (n == "fcntl" && a.at(1).starts_with("F_DUPFD"))) {
        const auto it = fds_.find(decode_fd(a.at(0)));
        // The new number gets a copy of the descriptor, position included.
        if (it != fds_.end()) fds_[static_cast<int>(c.ret)] = it->second;
        return false;
    }
    if (n == "read" || n == "lseek") {
        if (Descriptor* d = descriptor(c, 0))
            d->pos = n == "lseek" ? static_cast<std::uint64_t>(c.ret)
                                  : d->pos + static_cast<std::uint64_t>(c.ret);
        return false;
    }
    if (n == "write" || n == "writev" || n == "pwrite64" || n == "pwritev" || n == "pwritev2") {
        Descriptor* d = descriptor(c, 0);
        if (!d || d->node < 0) return false;
        std::string bytes;
        if (n == "write" || n == "pwrite64") {
            bytes = decode_string(a.at(1));
        } else {
            const auto& list = a.at(1);
            std::size_t at = 0;
            // Vector writes concatenate the strings of every `iov_base` in order.
            while ((at = list.find("iov_base=", at)) != std::string::npos) {
                at += 9;
                const auto end = list.find(", iov_len=", at);
                bytes += decode_string(list.substr(at, end - at));
            }
        }
        // Only the count the call returned is kept.
        bytes.resize(static_cast<std::size_t>(c.ret));
        // Append writes land at the current size in the program's view. Positional writes take
        // their offset from argument 3 and leave `pos` untouched.
        std::uint64_t offset = d->append ? nodes_[d->node].data.size() : d->pos;
        if (n == "pwrite64" || n == "pwritev" || n == "pwritev2")
            offset = static_cast<std::uint64_t>(decode_number(a.at(3)));
        else
            d->pos = offset + bytes.size();
        write_at(*d, offset, std::move(bytes), "write");
        last_ = n + ": " + pending_.back().what;
        return true;
    }
    if (n == "ftruncate" || n == "truncate") {
        int node = -1;
        std::string where;
        if (n == "ftruncate") {
            Descriptor* d = descriptor(c, 0);
            if (!d || d->node < 0) return false;
            node = d->node;
            where = path_of(*d);
        } else {
            // The path form follows links at the last name.
            const auto r = resolve(c, absolute(c, npos, 0), true);
            if (!r.tracked) return false;
            node = r.node;
            where = r.rel;
        }
        const auto size = static_cast<std::uint64_t>(decode_number(a.at(1)));
        change_data(node, {DataOp::What::truncate, size, {}},
                    "truncation of " + where + " to " + std::to_string(size));
        last_ = n + ": " + pending_.back().what;
        return true;
    }
    if (n == "fallocate") {
        Descriptor* d = descriptor(c, 0);
        if (!d || d->node < 0) return false;
        // KEEP_SIZE leaves the size, and so the model, unchanged. A plain mode-0 call grows the
        // file to offset plus length if that is larger.
        if (a.at(1).find("KEEP_SIZE") != std::string::npos) return false;
        if (a.at(1) != "0") unsupported(c, "a fallocate mode other than plain or KEEP_SIZE");
        const auto end =
            static_cast<std::uint64_t>(decode_number(a.at(2)) + decode_number(a.at(3)));
        change_data(d->node, {DataOp::What::extend, end, {}}, "allocation in " + path_of(*d));
        last_ = n + ": " + pending_.back().what;
        return true;
    }
    if (n == "fsync" || n == "fdatasync") {
        Descriptor* d = descriptor(c, 0);
        if (!d || d->node < 0) return false;
        // On a folder this flushes its name changes; on a file, its data changes.
        flush(d->node);
        last_ = n + " of " + path_of(*d);
        return true;
    }
    if (n == "sync" || n == "syncfs") {
        flush_all();
        last_ = n;
        return true;
    }
    if (n == "rename") return rename_call(c, npos, 0, npos, 1, "");
    if (n == "renameat") return rename_call(c, 0, 1, 2, 3, "");
    if (n == "renameat2") return rename_call(c, 0, 1, 2, 3, a.at(4));
    if (n == "unlink" || n == "rmdir") return remove_call(c, npos, 0);
    if (n == "unlinkat") return remove_call(c, 0, 1);
    if (n == "mkdir") return make_call(c, npos, 0, Kind::folder);
    if (n == "mkdirat") return make_call(c, 0, 1, Kind::folder);
    // The target is argument 0 and the new name follows, so the path argument index is one higher
    // than for mkdir.
    if (n == "symlink") return make_call(c, npos, 1, Kind::link, decode_string(a.at(0)));
    if (n == "symlinkat") return make_call(c, 1, 2, Kind::link, decode_string(a.at(0)));
    if (n == "link" || n == "linkat") {
        const bool at = n == "linkat";
        // Only linkat with AT_SYMLINK_FOLLOW follows a link at the source.
        const bool follow = at && a.at(4).find("AT_SYMLINK_FOLLOW") != std::string::npos;
        if (at && a.at(4).find("AT_EMPTY_PATH") != std::string::npos)
            unsupported(c, "a link of a descriptor");
        const auto from = resolve(c, absolute(c, at ? 0 : npos, at ? 1 : 0), follow);
        const auto to = resolve(c, absolute(c, at ? 2 : npos, at ? 3 : 1), false);
        if (!to.tracked) return false;
        if (!from.tracked || from.node < 0) unsupported(c, "a link to a file the model lacks");
        // Adds a second name for the same node.
        change_names({{to.parent, to.name, from.node}}, "link " + to.rel + " to " + from.rel);
        last_ = n + ": " + pending_.back().what;
        return true;
    }
    if (n == "copy_file_range") return copy_call(c, 0, 1, 2, 3);
    // sendfile takes the output first: its argument 1 is the input, 2 the offset and 0 the output.
    if (n == "sendfile") return copy_call(c, 1, 2, 0, npos);
    if (n == "ioctl") {
        // FICLONE replaces the whole contents, and FICLONERANGE writes a range. Deduplication is
        // refused, and every other ioctl is ignored.
        const bool whole = a.at(1) == "FICLONE";
        if (!whole && a.at(1) != "FICLONERANGE") {
            if (a.at(1).find("DEDUPE") != std::string::npos) unsupported(c, "a deduplication");
            return false;
        }
        Descriptor* out = descriptor(c, 0);
        if (!out || out->node < 0) return false;
        if (whole) {
            // A clone sets the contents and the size at once.
            change_data(out->node,
                        {DataOp::What::replace, 0,
                         source_bytes(c, 2, 0, static_cast<std::uint64_t>(-1) >> 2)},
                        "clone into " + path_of(*out));
        } else {
            const auto field = [&](const char* f) {
                const auto v = struct_field(a.at(2), f);
                if (!v) unsupported(c, std::string("a clone range without ") + f);
                return static_cast<std::uint64_t>(decode_number(*v));
            };
            const auto src = struct_field(a.at(2), "src_fd").value();
            Call shaped = c;
            // The source descriptor from the struct becomes the sole argument of a reshaped call,
            // so `source_bytes` can decode it at index 0.
            shaped.args = {src};
            std::uint64_t length = field("src_length");
            // A zero length means up to the end of the source.
            if (length == 0) length = static_cast<std::uint64_t>(-1) >> 2;
            write_at(*out, field("dest_offset"),
                     source_bytes(shaped, 0, field("src_offset"), length), "clone range");
        }
        last_ = n + ": " + pending_.back().what;
        return true;
    }
    return false;
}

}  // namespace

// `enumerated` counts every combination tried, and `checked` counts only distinct trees.
// `violating` and `violation` hold the first refused state. `calls` are followed in order, and
// states are enumerated before the first call, after each changing call, and once more after the
// run.
ReplayResult replay(const std::vector<Call>& calls, const fs::path& root, const Tree& initial,
                    const Check& check, const Bounds& bounds) {
    Model model(root, initial);
    ReplayResult result;
    std::unordered_set<std::string> seen;
    bool returned = false;
    // Hands one combination to the check; false once a state is refused.
    const auto try_state = [&](const std::vector<bool>& kept, std::optional<Torn> torn = {}) {
        ++result.enumerated;
        Tree tree = model.crash_tree(kept, torn);
        // `seen` persists across calls, so a tree already checked after an earlier call is not
        // checked again.
        if (!seen.insert(key_of(tree)).second) return true;
        ++result.checked;
        const auto verdict = check(tree, returned);
        if (!verdict) return true;
        CrashState state;
        // The number of operations followed so far, so the cut lies after that many.
        state.after = result.operations.size();
        state.returned = returned;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (torn && torn->change == i)
                state.lost.push_back("part of the " + model.pending()[i].what +
                                     (torn->zeros ? " (its second half zeros)" : ""));
            else if (kept[i])
                ++state.kept;
            else
                state.lost.push_back(model.pending()[i].what);
        }
        state.tree = std::move(tree);
        result.violating = std::move(state);
        result.violation = *verdict;
        return false;
    };
    // Each write torn on its own, the others all kept or all lost.
    const auto torn_states = [&]() {
        const std::size_t n = model.pending().size();
        for (std::size_t i = 0; i < n && bounds.torn; ++i) {
            if (!tearable(model.pending()[i])) continue;
            for (const bool others : {true, false}) {
                std::vector<bool> kept(n, others);
                kept[i] = true;
                for (const bool zeros : {false, true})
                    if (!try_state(kept, Torn{i, zeros})) return false;
            }
        }
        return true;
    };
    // Every subset is tried when `n` is at most `bounds.exhaustive`. For example, n = 3 gives 8
    // masks, from none kept to all kept. Larger lists get 2 + 2n single-flip states and then
    // `bounds.sampled` random draws.
    const auto all_states = [&](std::size_t point) {
        const std::size_t n = model.pending().size();
        result.most_unflushed = std::max(result.most_unflushed, n);
        if (!torn_states()) return false;
        if (n <= bounds.exhaustive) {
            for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << n); ++mask) {
                std::vector<bool> kept(n);
                for (std::size_t i = 0; i < n; ++i) kept[i] = (mask >> i) & 1;
                if (!try_state(kept)) return false;
            }
            return true;
        }
        // With base true: all kept, and each change lost alone. With base false: none kept, and
        // each change kept alone.
        for (const bool base : {true, false}) {
            if (!try_state(std::vector<bool>(n, base))) return false;
            for (std::size_t i = 0; i < n; ++i) {
                std::vector<bool> kept(n, base);
                kept[i] = !base;
                if (!try_state(kept)) return false;
            }
        }
        // Half the draws by change, half by file or folder: all of one's changes alike.
        std::mt19937_64 random(0x5eed0000 + point);
        std::map<std::pair<bool, int>, std::size_t> group;
        for (const auto& ch : model.pending()) group.emplace(std::pair(ch.names, ch.node), 0);
        for (std::size_t s = 0; s < bounds.sampled; ++s) {
            std::vector<bool> kept(n);
            if (s % 2 == 0) {
                for (std::size_t i = 0; i < n; ++i) kept[i] = random() & 1;
            } else {
                for (auto& [key, fate] : group) fate = random() & 1;
                for (std::size_t i = 0; i < n; ++i) {
                    const auto& ch = model.pending()[i];
                    kept[i] = group[{ch.names, ch.node}];
                }
            }
            if (!try_state(kept)) return false;
        }
        return true;
    };
    // Point 0 checks the initial tree with nothing pending.
    if (!all_states(0)) return result;
    for (const auto& call : calls) {
        if (!model.follow(call)) continue;
        result.operations.push_back(model.last_operation());
        if (!all_states(result.operations.size())) return result;
    }
    // Once the run has returned, the same states again, for what it promises from then on.
    returned = true;
    // Clearing `seen` makes every state be checked again with `returned` set, since the check may
    // require more once the run has returned.
    seen.clear();
    // Any refused state is already recorded in `result`, so the boolean is not needed.
    all_states(result.operations.size() + 1);
    return result;
}

}  // namespace powercut
