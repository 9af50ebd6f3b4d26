// Extraction on Windows: the system's SHA-256, the swap without an exchange, a linked game_data,
// names Windows cannot store.
#include "windows/windows_support.h"

namespace {

using namespace windows_tests;

TEST(WindowsDigest, SystemSha256GivesTheKnownDigests) {
    test_support::ScopedTempDir tmp;
    const auto p = tmp.path() / "f";
    write(p, "abc");
    EXPECT_EQ(_hash_file(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string content((std::size_t{2} << 20) + 3, '\0');  // across the 1 MiB chunks
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    write(p, content);
    EXPECT_EQ(_hash_file(p), "656c6b86c5dfacf5a84b211c3a7e5ec0b836fa6385a420042176ff587d3ae3e6");
}

TEST(WindowsExtraction, TheJobExtractsVerifiesAndMarksUnderANonAsciiFolder) {
    test_support::ScopedTempDir tmp;
    const auto app = tmp.path() / u8path("Spiele ü ゲーム");
    const auto layout = make_layout({app, app});
    const auto package = tmp.path() / u8path("Päckchen.bin");
    write_package(package, test_support::sample_package_recipe());
    const auto sink = run_job(package, layout, sample_xex_digest(tmp.path() / "x"));
    ASSERT_EQ(sink.failures, std::vector<std::string>{});
    EXPECT_TRUE(_game_data_present(layout));
    std::vector<std::uint8_t> xex;
    ASSERT_EQ(test_support::read_file(layout.GAME_DATA_DIR / "default.xex", xex),
              std::error_code());
    EXPECT_EQ(xex, test_support::sample_xex_bytes());
}

// Windows cannot exchange two folders in one step: the earlier tree steps aside under another
// name for a moment. The outcome is the same as elsewhere: exactly the package's files after a
// success, the earlier tree as it was after a refusal, nothing left beside them.
TEST(WindowsExtraction, ANewTreeTakesTheEarlierOnesPlaceWholeOrNotAtAll) {
    test_support::ScopedTempDir tmp;
    const auto app = tmp.path() / u8path("Spiele ü");
    const auto layout = make_layout({app, app});
    const auto package = tmp.path() / "p.bin";
    const auto digest = sample_xex_digest(tmp.path() / "x");
    auto bigger = test_support::sample_package_recipe();
    bigger.files.push_back({"only in the first.dat", {'1'}});
    write_package(package, bigger);
    const auto first = run_job(package, layout, digest);
    ASSERT_EQ(first.failures, std::vector<std::string>{});
    ASSERT_TRUE(files::exists_quietly(layout.GAME_DATA_DIR / "only in the first.dat"));

    write_package(package, test_support::sample_package_recipe());
    const auto second = run_job(package, layout, digest);
    ASSERT_EQ(second.failures, std::vector<std::string>{});
    EXPECT_TRUE(_game_data_present(layout));
    EXPECT_FALSE(files::exists_quietly(layout.GAME_DATA_DIR / "only in the first.dat"));
    const auto ready = test_support::tree_contents(layout.GAME_DATA_DIR);

    // Another revision; a package without default.xex; a file of the game held open without
    // sharing, as a running game holds it.
    const auto other = run_job(package, layout, std::string(64, '0'));
    EXPECT_EQ(other.failures.size(), 1u);
    EXPECT_EQ(test_support::tree_contents(layout.GAME_DATA_DIR), ready);
    auto no_xex = test_support::sample_package_recipe();
    std::erase_if(no_xex.files, [](const auto& f) { return f.name == "default.xex"; });
    write_package(package, no_xex);
    const auto refused = run_job(package, layout, digest);
    EXPECT_EQ(refused.failures.size(), 1u);
    EXPECT_EQ(test_support::tree_contents(layout.GAME_DATA_DIR), ready);
    EXPECT_FALSE(files::exists_quietly(staging_folder(layout)));
    EXPECT_FALSE(files::exists_quietly(retired_folder(layout)));
    write_package(package, bigger);
    {
        const HANDLE held =
            CreateFileW(files::system_path(layout.GAME_DATA_DIR / "default.xex").c_str(),
                        GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        const auto in_use = run_job(package, layout, digest);
        CloseHandle(held);
        // Where the system lets the folder move anyway, the new tree is whole; where it refuses
        // (access denied, on Windows), the player is told the game may be running.
        if (in_use.failures.empty()) {
            EXPECT_TRUE(files::exists_quietly(layout.GAME_DATA_DIR / "only in the first.dat"));
        } else {
            EXPECT_EQ(test_support::tree_contents(layout.GAME_DATA_DIR), ready)
                << in_use.failures[0];
            EXPECT_TRUE(in_use.failures[0].starts_with(
                "Another program is using the game data (is the game still running?)"))
                << in_use.failures[0];
        }
    }
    EXPECT_TRUE(_game_data_present(layout));
    // An earlier tree that could not go while a file of it was open goes with the next job.
    const auto again = run_job(package, layout, digest);
    EXPECT_EQ(again.failures, std::vector<std::string>{});
    EXPECT_FALSE(files::exists_quietly(staging_folder(layout)));
    EXPECT_FALSE(files::exists_quietly(retired_folder(layout)));
}

// game_data moved to another disk and linked: the runtime's own tests do not see the link, so
// the job must, or the new tree would take the link's place on the launcher's disk.
TEST(WindowsExtraction, ALinkedGameDataStaysLinkedAndKeepsThePlayersFiles) {
    test_support::ScopedTempDir tmp;
    const auto layout = make_layout({tmp.path() / "app", tmp.path() / "app"});
    const auto moved = tmp.path() / "other disk";
    fs::create_directories(moved);
    fs::create_directories(layout.DATA_DIR);
    // Wine 8 makes the link but cannot open through it: there the test has nothing to check.
    if (!CreateSymbolicLinkW(
            files::system_path(layout.GAME_DATA_DIR).c_str(), files::system_path(moved).c_str(),
            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !files::is_folder_quietly(layout.GAME_DATA_DIR))
        GTEST_SKIP() << "no folder link that works can be made here";
    ASSERT_TRUE(files::is_link_quietly(layout.GAME_DATA_DIR));
    write(moved / "mine.txt", "the player's");
    const auto package = tmp.path() / "p.bin";
    const auto digest = sample_xex_digest(tmp.path() / "x");
    auto bigger = test_support::sample_package_recipe();
    bigger.files.push_back({"only in the first.dat", {'1'}});
    write_package(package, bigger);
    const auto first = run_job(package, layout, digest);
    ASSERT_EQ(first.failures, std::vector<std::string>{});
    write_package(package, test_support::sample_package_recipe());
    const auto second = run_job(package, layout, digest);
    ASSERT_EQ(second.failures, std::vector<std::string>{});
    EXPECT_TRUE(files::is_link_quietly(layout.GAME_DATA_DIR));
    EXPECT_TRUE(_game_data_present(layout));
    EXPECT_TRUE(files::is_regular_quietly(moved / "default.xex"));
    EXPECT_FALSE(files::exists_quietly(moved / "only in the first.dat"));
    EXPECT_EQ(read(moved / "mine.txt"), "the player's");
    EXPECT_FALSE(files::exists_quietly(staging_folder(layout)));
}

TEST(WindowsExtraction, NamesWindowsCannotStoreStopItBeforeAnythingIsWritten) {
    test_support::ScopedTempDir tmp;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"default.xex", "nul.txt"}, "\u201cnul.txt\u201d is reserved for a device"},
        {{"default.xex", "COM1"}, "\u201cCOM1\u201d is reserved for a device"},
        {{"default.xex", "data."}, "\u201cdata.\u201d ends in a dot or a space"},
        {{"Data.bin", "default.xex", "data.bin"}, "\u201cData.bin\u201d and \u201cdata.bin\u201d"},
    };
    for (const auto& [names, refused] : cases) {
        test_support::PackageRecipe recipe;
        for (const auto& name : names) recipe.files.push_back({.name = name, .bytes = {'x', 'y'}});
        const stfs_extract::StfsPackage package("p.bin", test_support::build_package(recipe));
        const auto out = tmp.path() / "out";
        try {
            package.extract_all(out);
            ADD_FAILURE() << names.back() << " was extracted";
        } catch (const stfs_extract::StfsError& e) {
            EXPECT_NE(std::string(e.what()).find(refused), std::string::npos) << e.what();
        }
        EXPECT_FALSE(files::exists_quietly(out)) << names.back();
    }
}

}  // namespace
