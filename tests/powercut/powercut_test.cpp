// What survives a power cut, checked state by state. Each scenario runs the launcher's own code
// (the extraction job, a settings save, provisioning) in a child process under strace; every
// state a POSIX file system may leave after a cut during it (see crash_states.h) is written to
// a folder, and the launcher's own checks are asked what the next start would do there:
//   - the game starts (ready check and start-up decision) only over a game_data equal, byte for
//     byte, to what a clean extraction of one accepted package gives, and once an extraction
//     has succeeded, over its package;
//   - the settings read back as the old record or the new one, and once saved, the new one;
//   - a start that provisions the payload, with the launcher of either version, starts the
//     game only over its complete payload, and the new payload's stamp stands only over the new
//     payload's files.
// Packages and payloads are a few KiB, so a scenario is some dozens of operations. The bounds
// (crash_states.h: every combination up to 10 unflushed changes, else some 50 to 200 per
// moment, and each write torn on its own) make up to some 14,000 states a scenario, 95,000 in
// all, 35,000 of them distinct, in one to two minutes on tmpfs; each scenario prints its figures.
// Every scenario also refuses a marker, anywhere in the scene, beside a tree that does not hold a
// package it may vouch for whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "launcher/core/config.h"
#include "launcher/core/game.h"
#include "launcher/core/game_files.h"
#include "launcher/core/internal/job.h"
#include "launcher/core/internal/provision.h"
#include "launcher/core/job.h"
#include "launcher/core/provision.h"
#include "launcher/core/startup.h"
#include "launcher/core/swap_calls.h"
#include "powercut/crash_states.h"
#include "support/stfs_builder.h"
#include "support/temp_dir.h"

namespace powercut {
namespace {

namespace fs = std::filesystem;
using launcher::Layout;
using test_support::PackageFile;

// The settings before and after the save.
const launcher::Config SAVED_BEFORE{"/home/player/old package.pkg", false};
const launcher::Config SAVED_AFTER{"/home/player/Games/new & better.pkg", true};

// The traced side: one operation of the launcher's, in a process of its own.
int run_operation(const std::vector<std::string>& args) {
    const auto app = fs::path(args.at(1));
    if (args[0] == "extract") {
        struct : launcher::JobSink {
            void status(const std::string&) override {}
            void progress(double) override {}
            void failure(const std::string& text) override { std::cerr << text << "\n"; }
        } sink;
        if (args.size() > 4 && args[4] == "aside")  // the swap as Windows makes it
            launcher::replace_swap_calls({.exchange = [](const fs::path&, const fs::path&) {
                return std::make_error_code(std::errc::operation_not_supported);
            }});
        launcher::run_extraction_job(args.at(2), launcher::make_layout({app, app}), args.at(3),
                                     sink);
        return 0;
    }
    if (args[0] == "save") {
        launcher::save_config(launcher::make_layout({app, app}), {args.at(2), args.at(3) == "1"});
        return 0;
    }
    if (args[0] == "unsafe-save") {
        // How settings must not be written: over the old file, or renamed in unflushed.
        const auto layout = launcher::make_layout({app, app});
        const auto text = launcher::format_config(SAVED_AFTER, "\n");
        const bool in_place = args.at(2) == "in-place";
        const auto target = in_place ? layout.CONFIG_PATH : layout.DATA_DIR / "settings.tmp";
        std::ofstream(target, std::ios::binary) << text;
        if (!in_place) {
            fs::rename(target, layout.CONFIG_PATH);
            const int fd = ::open(layout.DATA_DIR.c_str(), O_RDONLY | O_DIRECTORY);
            ::fsync(fd);
            ::close(fd);
        }
        return 0;
    }
    if (args[0] == "swap") {
        // A tree written beside game_data, its marker last, exchanged with it, and the old one
        // removed, its marker first; with every file and folder flushed before the exchange, or
        // none; or flushed, but the old tree's marker left to go with the rest ("marker-late").
        const auto data = app / "RozozAzoro-Data";
        const auto next = data / ".game_data.new";
        const bool flushed = args.at(3) != "unflushed";
        const bool marker_first = args.at(3) != "marker-late";
        const auto sync = [](const fs::path& p) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            ::fsync(fd);
            ::close(fd);
        };
        const auto put = [&](const fs::path& path, const std::string& bytes) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            // Sized first, as a writer that reserves room does: a cut may keep the size and lose
            // the bytes, which the ready check's sizes cannot tell.
            if (!flushed && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
                ::close(fd);
                return false;
            }
            const bool whole =
                ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            if (flushed) ::fsync(fd);
            ::close(fd);
            return whole;
        };
        std::vector<fs::path> folders = {next};
        fs::create_directory(next);
        const Tree tree = snapshot(args.at(2));
        for (const auto& [rel, e] : tree) {
            if (e.kind == Entry::Kind::folder) {
                fs::create_directory(next / rel);
                folders.push_back(next / rel);
            } else if (rel != ".extracted_ok" && !put(next / rel, e.bytes)) {
                return 1;
            }
        }
        if (flushed)
            for (auto it = folders.rbegin(); it != folders.rend(); ++it) sync(*it);
        // The marker last, once what it vouches for is on disk.
        if (const auto marker = tree.find(".extracted_ok"); marker != tree.end()) {
            if (!put(next / marker->first, marker->second.bytes)) return 1;
            if (flushed) sync(next);
        }
        if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, (data / "game_data").c_str(),
                        RENAME_EXCHANGE) != 0)
            return 1;
        sync(data);
        // The retired tree stops vouching for itself before any of it goes.
        if (marker_first) {
            fs::remove(next / ".extracted_ok");
            sync(next);
        }
        fs::remove_all(next);
        sync(data);
        return 0;
    }
    if (args[0] == "provision") {
        const auto p = launcher::provision_game(launcher::make_layout({app, args.at(2)}));
        if (p.warning) std::cerr << *p.warning << "\n";
        return 0;
    }
    return 2;
}

std::string self_path() {
    return fs::read_symlink("/proc/self/exe").string();
}

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Scratch on tmpfs where there is one: thousands of small trees are written and removed.
fs::path scratch_base() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
}

struct PowerCut : ::testing::Test {
    fs::path work;

    void SetUp() override {
        std::string tmpl = (scratch_base() / "powercut-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // Canonical: the paths the traced code uses must be the ones the replay compares.
        work = fs::canonical(tmpl);
    }
    void TearDown() override { fs::remove_all(work); }

    // A fresh, empty folder under the scratch.
    fs::path fresh(const std::string& name) {
        const auto dir = work / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir;
    }

    // A fresh launcher folder, "app" in a scene of its own: the replay covers the scene, so that
    // a game_data linked elsewhere in it is followed.
    fs::path fresh_app() {
        const auto app = fresh("scene") / "app";
        fs::create_directory(app);
        return app;
    }

    // Says what is wrong with the crash state written at `dir`, if anything; `returned` when
    // the cut came after the run had returned.
    using Check = std::function<std::optional<std::string>(const fs::path& dir, bool returned)>;

    // Records `args` run against `app`, replays every crash state of its scene and checks each
    // in a folder of its own with `check`, given the state's launcher folder; prints the figures.
    void record_and_replay(const std::string& title, const fs::path& app,
                           const std::vector<std::string>& args, const Check& check,
                           ReplayResult& result) {
        const auto started = std::chrono::steady_clock::now();
        const auto scene = app.parent_path();
        const Tree initial = snapshot(scene);
        const auto trace = work / "trace.txt";
        std::vector<std::string> argv = {self_path(), "--run"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(record(argv, trace), 0) << title << ": the traced run failed:\n"
                                          << read_text(trace.string() + ".out");
        result = replay(read_trace(trace), scene, initial, [&](const Tree& tree, bool returned) {
            const auto dir = fresh("state");
            materialize(tree, dir);
            auto verdict = check(dir / app.filename(), returned);
            fs::remove_all(dir);
            return verdict;
        });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf(
            "%-50s %4zu operations (at most %zu changes unflushed), %6zu crash states, %5zu "
            "distinct ones checked, %.1f s\n",
            (title + ":").c_str(), result.operations.size(), result.most_unflushed,
            result.enumerated, result.checked, seconds);
        std::fflush(stdout);
        ASSERT_GT(result.operations.size(), 0u) << title << ": nothing recorded";
    }

    // The same, failing with a description of the first state refused.
    void run_scenario(const std::string& title, const fs::path& app,
                      const std::vector<std::string>& args, const Check& check) {
        ReplayResult result;
        record_and_replay(title, app, args, check, result);
        if (result.violating) ADD_FAILURE() << describe(title, result);
    }

    static std::string describe(const std::string& title, const ReplayResult& result) {
        const auto& s = *result.violating;
        std::string report = title + ": a power cut after operation " + std::to_string(s.after) +
                             " of " + std::to_string(result.operations.size()) +
                             (s.returned ? ", once the run had returned," : "") +
                             " can leave a state the promise refuses:\n  " + result.violation +
                             "\n  operations up to the cut:\n";
        for (std::size_t i = 0; i < s.after; ++i)
            report += "    " + std::to_string(i + 1) + ". " + result.operations[i] + "\n";
        report += "  not yet flushed and lost in this state (" + std::to_string(s.lost.size()) +
                  " lost, " + std::to_string(s.kept) + " kept):\n";
        for (const auto& what : s.lost) report += "    " + what + "\n";
        report += "  the state's files:\n";
        for (const auto& [rel, e] : s.tree) {
            report += "    " + rel;
            if (e.kind == Entry::Kind::folder)
                report += "/\n";
            else if (e.kind == Entry::Kind::link)
                report += " -> " + e.bytes + "\n";
            else
                report += " (" + std::to_string(e.bytes.size()) + " bytes)\n";
        }
        return report;
    }
};

// ---- Extraction ----------------------------------------------------------------------------

// A small package: default.xex, the nine required files and `extras`; `variant` changes every
// file's bytes, `xex_variant` default.xex's alone (another revision).
std::vector<std::uint8_t> package_bytes(std::uint64_t variant, std::uint64_t xex_variant,
                                        std::size_t extras) {
    test_support::PackageRecipe recipe;
    recipe.files.push_back({.name = "default.xex",
                            .bytes = test_support::pseudo_random_bytes(5000, 77 + xex_variant)});
    std::uint64_t seed = variant * 1000;
    for (const auto name : launcher::RAWFILES_NAMES) {
        ++seed;
        recipe.files.push_back(
            {.name = std::string(name),
             .bytes = test_support::pseudo_random_bytes(700 + 300 * (seed % 7), seed)});
    }
    for (std::size_t i = 0; i < extras; ++i)
        recipe.files.push_back({.name = "extra" + std::to_string(i) + ".bin",
                                .bytes = test_support::pseudo_random_bytes(900, ++seed)});
    return test_support::build_package(recipe);
}

struct Package {
    fs::path path;
    std::string digest;  // of its default.xex
    Tree extracted;      // game_data after a clean extraction; empty for a damaged one
};

struct ExtractionCase {
    const char* title;
    bool over_ready;       // a ready extraction of the first package is there before
    std::uint64_t xex;     // the second package's default.xex: 0 the same revision, else another
    std::size_t extras;    // the second package's extra files (the first has 3)
    std::uint64_t bytes;   // the second package's other files: 0 the same as the first's
    bool linked = false;   // game_data is a link to a folder elsewhere
    bool damaged = false;  // the second package's last block fails its check
    bool aside = false;    // the earlier tree renamed aside, as where folders cannot be exchanged
};

// A file of the player's own in a linked game_data.
constexpr const char* OWN_FILE = "my notes.txt";

// `tree` with the player's own file beside it.
Tree with_own_file(Tree tree) {
    tree[OWN_FILE] = Entry{Entry::Kind::file, "the player's own\n"};
    return tree;
}

struct ExtractionTest : PowerCut {
    // A package written under `dir` and what a clean extraction of it gives. Packages are named
    // alike: the marker names the package's file.
    Package make_package(const std::string& dir, std::uint64_t variant, std::uint64_t xex,
                         std::size_t extras, bool damaged = false) {
        Package p;
        p.path = fresh(dir) / "game.pkg";
        auto bytes = package_bytes(variant, xex, extras);
        // The package's last block holds the end of its last file.
        if (damaged) bytes.back() ^= 0x20;
        write(p.path, text_of(bytes));
        write(work / "xex", text_of(test_support::pseudo_random_bytes(5000, 77 + xex)));
        p.digest = launcher::_hash_file(work / "xex");
        const auto clean = fresh(dir + "-clean");
        struct : launcher::JobSink {
            std::string failed;
            void status(const std::string&) override {}
            void progress(double) override {}
            void failure(const std::string& text) override { failed = text; }
        } sink;
        launcher::run_extraction_job(p.path.string(), launcher::make_layout({clean, clean}),
                                     p.digest, sink);
        if (damaged) {
            EXPECT_TRUE(sink.failed.starts_with("This package is damaged: ")) << sink.failed;
            return p;
        }
        EXPECT_EQ(sink.failed, "") << dir;
        p.extracted = snapshot(clean / "RozozAzoro-Data" / "game_data");
        return p;
    }

    // A launcher folder with a stand-in game beside it and an empty data folder, or one where
    // `ready` was extracted. A `linked` game_data leads to a folder elsewhere (another disk),
    // where the player keeps a file of their own.
    fs::path make_app(const Package* ready, bool linked = false) {
        const auto app = fresh_app();
        write(app / std::string(launcher::EXE_NAME), "stand-in game\n");
        fs::create_directories(app / "RozozAzoro-Data");
        if (linked) {
            write(app.parent_path() / "disk2" / "game_data" / OWN_FILE, "the player's own\n");
            fs::create_directory_symlink("../../disk2/game_data",
                                         app / "RozozAzoro-Data" / "game_data");
        }
        if (ready) {
            struct : launcher::JobSink {
                void status(const std::string&) override {}
                void progress(double) override {}
                void failure(const std::string&) override {}
            } quiet;
            const auto layout = launcher::make_layout({app, app});
            launcher::run_extraction_job(ready->path.string(), layout, ready->digest, quiet);
            EXPECT_TRUE(launcher::_game_data_present(layout));
        }
        return app;
    }

    // What an extraction may leave.
    struct Expected {
        // The trees the next start may start the game over, by name.
        std::vector<std::pair<std::string, const Tree*>> accepted;
        // Once the run has returned, the tree it must start over: a finished extraction, or the
        // earlier one that a refused package leaves.
        const Tree* finished = nullptr;
        bool refused = false;
        // game_data is the player's folder elsewhere: only the paths of these trees (every
        // package's, refused ones too) are compared, so what else the player or the job keeps
        // there does not count.
        std::vector<const Tree*> linked_packages;
        // The package trees an extraction may vouch for with a marker beside them.
        std::vector<std::pair<std::string, const Tree*>> vouched;
    };

    // Why a marker anywhere in the state stands beside a tree that holds no vouched package
    // whole (every file with its bytes), if one does: a leftover one step from being ready.
    // Other files beside it do not count (the player's own, in a linked game_data).
    // `journal`, when not empty, is a folder whose marker says that a move into a linked
    // game_data is under way, which the next start finishes; it is judged by what that start
    // then finds.
    static std::optional<std::string> marker_leftover(
        const fs::path& state, const std::vector<std::pair<std::string, const Tree*>>& vouched,
        const fs::path& journal) {
        const std::string marker = ".extracted_ok";
        for (auto it = fs::recursive_directory_iterator(state);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_symlink() || it->path().filename() != marker) continue;
            if (!journal.empty() && it->path().parent_path() == journal) continue;
            const Tree beside = snapshot(it->path().parent_path());
            std::string why;
            const auto whole = [&](const Tree& package) {
                for (const auto& [rel, e] : package) {
                    if (rel == marker) continue;
                    const auto at = beside.find(rel);
                    if (at == beside.end()) return rel + ": missing";
                    if (at->second.kind != e.kind || at->second.bytes != e.bytes)
                        return rel + ": not the package's";
                }
                return std::string();
            };
            bool vouches = false;
            for (const auto& [name, tree] : vouched) {
                const auto diff = whole(*tree);
                if (diff.empty()) {
                    vouches = true;
                    break;
                }
                why += "; against " + name + ": " + diff;
            }
            if (!vouches)
                return "a marker stands beside a tree that is not complete, in " +
                       it->path().parent_path().lexically_relative(state).generic_string() + why;
        }
        return std::nullopt;
    }

    // Refuses a state where the next start finds the game ready, and auto-play would start it,
    // over a game_data that `expected` does not accept, or, once the run has returned, one
    // where it would not start over `expected.finished`.
    Check extraction_check(Expected expected) {
        return [expected](const fs::path& dir, bool returned) -> std::optional<std::string> {
            const auto l = launcher::make_layout({dir, dir});
            fs::path journal;
            if (fs::is_symlink(l.GAME_DATA_DIR) && fs::exists(launcher::next_extraction_record(l)))
                journal = fs::canonical(l.GAME_DATA_DIR) / ".game_data.new";
            // The whole scene as the cut left it: a linked game_data leads out of the launcher's
            // folder.
            if (auto leftover = marker_leftover(dir.parent_path(), expected.vouched, journal))
                return leftover;
            launcher::settle_game_data(l);  // as the next start does first
            auto facts = launcher::gather_start_facts(l, {});
            facts.auto_play = true;
            const bool ready = launcher::_game_data_present(l);
            const auto plan = launcher::decide_start(facts, [] { return false; });
            Tree data = snapshot(l.GAME_DATA_DIR);
            if (!expected.linked_packages.empty()) {
                std::erase_if(data, [&](const auto& entry) {
                    return std::none_of(expected.linked_packages.begin(),
                                        expected.linked_packages.end(),
                                        [&](const Tree* t) { return t->contains(entry.first); });
                });
            }
            if (returned && expected.finished) {
                const auto diff = first_difference(*expected.finished, data);
                if (ready && plan.game && diff.empty()) return std::nullopt;
                return std::string(expected.refused ? "the ready extraction is lost: "
                                                    : "the finished extraction is lost: ") +
                       (ready ? diff : "the game is not ready");
            }
            if (!ready && !plan.game) return std::nullopt;
            std::string why;
            for (const auto& [name, tree] : expected.accepted) {
                const auto diff = first_difference(*tree, data);
                if (diff.empty()) return std::nullopt;
                why += "; against " + name + ": " + diff;
            }
            return "ready, and the game would start, over a game_data equal to no accepted "
                   "package" +
                   why;
        };
    }
};

TEST_F(ExtractionTest, Extraction) {
    const Package first = make_package("first", 1, 0, 3);
    const ExtractionCase cases[] = {
        {"extraction into an empty data folder", false, 0, 3, 0},
        {"extraction of a smaller package over a ready one", true, 0, 1, 2},
        // Every file of another revision differs, so that its tree swapped in is told apart.
        {"extraction of another revision over a ready one", true, 1, 3, 3},
        {"extraction of a damaged package over a ready one", true, 0, 3, 2, false, true},
        {"the same in a linked game_data: a smaller package", true, 0, 1, 2, true},
        {"the same in a linked game_data: another revision", true, 1, 3, 3, true},
        {"a smaller package over a ready one, renamed aside", true, 0, 1, 2, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const Package second =
            c.over_ready ? make_package("second", c.bytes ? c.bytes : 1, c.xex, c.extras, c.damaged)
                         : first;
        const auto app = make_app(c.over_ready ? &first : nullptr, c.linked);
        // The packages the game may start over: the one there before, the new one when it
        // verifies (the first package's digest is the supported one); in a linked game_data
        // with the player's own file beside them.
        const Tree earlier = c.linked ? with_own_file(first.extracted) : first.extracted;
        const Tree next = c.linked ? with_own_file(second.extracted) : second.extracted;
        Expected expected;
        if (c.over_ready) {
            expected.accepted.emplace_back("the earlier package", &earlier);
            expected.vouched.emplace_back("the earlier package", &first.extracted);
        }
        expected.refused = c.xex != 0 || c.damaged;
        if (!expected.refused) {
            expected.accepted.emplace_back("the new package", &next);
            expected.vouched.emplace_back("the new package", &second.extracted);
        }
        expected.finished = expected.refused ? &earlier : &next;
        if (c.linked) expected.linked_packages = {&earlier, &next};
        run_scenario(c.title, app,
                     {"extract", app.string(), second.path.string(), first.digest,
                      c.aside ? "aside" : "exchange"},
                     extraction_check(expected));
    }
}

// The check holds a tree built beside the old one and swapped in to what it promises: it
// passes when every file and folder was flushed before the swap and the retired tree's marker
// went first, and is refused when nothing was flushed, or when the retired tree is removed with
// its marker still there (a half-removed tree that vouches for itself).
TEST_F(ExtractionTest, TreeSwapsAreJudged) {
    const Package first = make_package("first", 1, 0, 3);
    const Package second = make_package("second", 2, 0, 1);
    const auto source = fresh("source");
    materialize(second.extracted, source);
    for (const std::string how : {"flushed", "unflushed", "marker-late"}) {
        SCOPED_TRACE(how);
        const bool sound = how == "flushed";
        const auto app = make_app(&first);
        Expected expected;
        expected.accepted = {{"the earlier package", &first.extracted},
                             {"the new package", &second.extracted}};
        expected.vouched = expected.accepted;
        if (sound) expected.finished = &second.extracted;
        ReplayResult result;
        record_and_replay("a tree swapped in, " + how, app,
                          {"swap", app.string(), source.string(), how}, extraction_check(expected),
                          result);
        if (sound)
            EXPECT_FALSE(result.violating) << describe("a flushed tree swapped in", result);
        else
            EXPECT_TRUE(result.violating)
                << "a tree swapped in " << how << " must be refused in some state";
        if (how == "marker-late" && result.violating) {
            EXPECT_TRUE(
                result.violation.starts_with("a marker stands beside a tree that is not "
                                             "complete, in app/RozozAzoro-Data/"
                                             ".game_data.new"))
                << result.violation;
        }
    }
}

// A write that lands in part is among the states: the only way to see half of "abcd" here.
// A close frees its descriptor before its end is printed: another thread's open may take the
// number in between, so the close counts where it began and the open's descriptor lives on.
TEST(Trace, ACloseCountsWhereItBegan) {
    const test_support::ScopedTempDir dir;
    const auto trace = dir.path() / "trace";
    std::ofstream(trace) << "100 close(5</r/a> <unfinished ...>\n"
                            "101 openat(AT_FDCWD</r>, \"/r/b\", O_RDONLY) = 5</r/b>\n"
                            "100 <... close resumed>) = 0\n"
                            "101 read(5</r/b>, \"x\", 1) = 1\n"
                            "102 close(7</r/c> <unfinished ...>\n";  // killed before it ended
    std::vector<std::string> names;
    for (const auto& c : read_trace(trace)) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"close", "openat", "read"}));
}

TEST(Replay, AWriteMayLandInPart) {
    const std::vector<Call> calls = {
        {.line = 1,
         .name = "openat",
         .args = {"AT_FDCWD", "\"/r/f\"", "O_WRONLY|O_CREAT|O_EXCL", "0644"},
         .ret = 3,
         .ok = true},
        {.line = 2, .name = "write", .args = {"3", "\"abcd\"", "4"}, .ret = 4, .ok = true},
    };
    std::set<std::string> seen;
    const auto result = replay(calls, "/r", {}, [&](const Tree& tree, bool) {
        if (const auto it = tree.find("f"); it != tree.end()) seen.insert(it->second.bytes);
        return std::optional<std::string>();
    });
    EXPECT_FALSE(result.violating);
    EXPECT_EQ(seen, (std::set<std::string>{"", "ab", std::string("ab\0\0", 4), "abcd"}));
}

// ---- Settings ------------------------------------------------------------------------------

// Refuses settings that read back as neither `old` nor `after`, or as `old` once the save has
// returned.
PowerCut::Check settings_check(launcher::Config old, launcher::Config after) {
    return [old, after](const fs::path& dir, bool returned) -> std::optional<std::string> {
        const auto got = launcher::load_config(launcher::make_layout({dir, dir}));
        const auto same = [&](const launcher::Config& want) {
            return got.package_path == want.package_path && got.auto_play == want.auto_play;
        };
        // A save that has returned stays.
        if (same(after) || (same(old) && !returned)) return std::nullopt;
        if (same(old)) return std::string("the saved settings are lost: the old ones read back");
        return "the settings read back as neither the old nor the new ones: package path \"" +
               got.package_path + "\", auto-play " + (got.auto_play ? "on" : "off");
    };
}

TEST_F(PowerCut, SettingsSave) {
    struct Case {
        const char* title;
        bool saved_before;
    };
    for (const auto& c :
         {Case{"settings save over saved settings", true}, Case{"first settings save", false}}) {
        SCOPED_TRACE(c.title);
        const auto app = fresh_app();
        const auto layout = launcher::make_layout({app, app});
        const launcher::Config old = c.saved_before ? SAVED_BEFORE : launcher::Config{};
        if (c.saved_before) launcher::save_config(layout, old);
        run_scenario(
            c.title, app,
            {"save", app.string(), SAVED_AFTER.package_path, SAVED_AFTER.auto_play ? "1" : "0"},
            settings_check(old, SAVED_AFTER));
    }
}

// The recording, the replay and the check find what they are for: settings written in ways
// that a cut can spoil are refused.
TEST_F(PowerCut, UnsafeWritesAreFound) {
    for (const std::string how : {"in-place", "rename-unflushed"}) {
        SCOPED_TRACE(how);
        const auto app = fresh_app();
        launcher::save_config(launcher::make_layout({app, app}), SAVED_BEFORE);
        ReplayResult result;
        record_and_replay("settings written " + how, app, {"unsafe-save", app.string(), how},
                          settings_check(SAVED_BEFORE, SAVED_AFTER), result);
        EXPECT_TRUE(result.violating)
            << "a cut during a save written " << how << " must be able to spoil the settings";
    }
}

// ---- Provisioning --------------------------------------------------------------------------

// A release's payload: the game, a library each version has, one only it has, and the stamp.
fs::path make_payload(const fs::path& res, int version) {
    const auto dir = res / "payload";
    const auto v = std::to_string(version);
    write(dir / std::string(launcher::EXE_NAME), "game v" + v + "\n" + std::string(3000, 'g'));
    write(dir / "librender.so", "render library v" + v + "\n" + std::string(2000, 'r'));
    write(dir / ("libonly" + v + ".so"), "only in v" + v + "\n");
    write(dir / "payload_version.txt", "build-" + v + "\n");
    return dir;
}

// Why `game` is not the complete payload `payload`, or empty.
std::string incomplete(const fs::path& game, const fs::path& payload) {
    const Tree want = snapshot(payload), got = snapshot(game);
    for (const auto& [rel, e] : want) {
        const auto it = got.find(rel);
        if (it == got.end()) return rel + " missing";
        if (it->second.bytes != e.bytes) return rel + " has other bytes";
    }
    return {};
}

TEST_F(PowerCut, PayloadUpdate) {
    const auto res1 = fresh("res1"), res2 = fresh("res2");
    const auto payload1 = make_payload(res1, 1), payload2 = make_payload(res2, 2);
    struct Case {
        const char* title;
        bool installed_before;
    };
    for (const auto& c : {Case{"payload update over an installed game", true},
                          Case{"first payload install", false}}) {
        SCOPED_TRACE(c.title);
        const auto app = fresh_app();
        fs::create_directories(app / "RozozAzoro-Data");
        if (c.installed_before) {
            const auto p = launcher::provision_game(launcher::make_layout({app, res1}));
            ASSERT_EQ(p.outcome, launcher::Provisioned::installed);
        }
        const auto state2 = work / "state-next";
        run_scenario(
            c.title, app, {"provision", app.string(), res2.string()},
            [&](const fs::path& dir, bool) -> std::optional<std::string> {
                const auto game = launcher::make_layout({dir, res2}).GAME_DIR;
                // The new stamp vouches for the new payload's files, on disk as they are.
                if (launcher::_payload_stamp(game) == launcher::_payload_stamp(payload2)) {
                    if (const auto why = incomplete(game, payload2); !why.empty())
                        return "the new payload's stamp stands in game/ over files of "
                               "another payload: " +
                               why;
                }
                // The next start provisions first, then decides; with auto-play it starts the
                // game only over the payload's files. The launcher of either version may be the
                // next one (two single-file releases beside each other share the data folder).
                for (const auto& [res, payload] : {std::pair{res2, payload2}, {res1, payload1}}) {
                    fs::remove_all(state2);
                    fs::copy(dir, state2,
                             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                    const auto l = launcher::make_layout({state2, res});
                    const auto p = launcher::provision_game(l);
                    auto facts = launcher::gather_start_facts(l, p.payload_outcome());
                    facts.auto_play = true;
                    facts.ready = true;
                    const auto plan = launcher::decide_start(facts, [] { return false; });
                    if (!plan.game) continue;
                    const auto why = incomplete(l.GAME_DIR, payload);
                    if (why.empty()) continue;
                    return "the next start of the launcher with payload " +
                           launcher::_payload_stamp(payload).value_or("?") +
                           " would start the game over game/ that is not its payload: " + why;
                }
                fs::remove_all(state2);
                return std::nullopt;
            });
    }
}

}  // namespace
}  // namespace powercut

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--run") {
        try {
            return powercut::run_operation({argv + 2, argv + argc});
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
