#include "launcher/app/file_chooser.h"

#include <signal.h>

#include <cstdlib>

#include "gui_fixture.h"
#include "launcher/core/config.h"

namespace gui_test {
namespace {

using launcher::LauncherApp;

const char* const TITLE = "Select your Quarn-Oskel XBLA package";

// Browse with the desktop's choosers in reach: fake ones, and no others, on PATH; no session
// bus unless a test starts one.
class FileChooserTest : public GuiTest {
  protected:
    fs::path bin = tmp.path() / "bin";
    fs::path folder = tmp.path() / "My Packages";
    fs::path pkg = folder / "game [$x].pkg";
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::vector<pid_t> leftovers;  // processes a fake chooser left behind

    void SetUp() override {
        GuiTest::SetUp();
        unsetenv("QUARN_FILE_CHOOSER");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_CURRENT_DESKTOP");
        setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
        // The tests' own choosers only: a desktop's real ones would open and wait for a player.
        setenv("PATH", bin.c_str(), 1);
        fs::create_directories(bin);
        touch(pkg);
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        for (const pid_t pid : leftovers) kill(pid, SIGKILL);
        GuiTest::TearDown();
    }

    // A program on the PATH the tests started with, by its full path.
    std::string program(const std::string& name) {
        std::string_view dirs = saved_path;
        while (!dirs.empty()) {
            const auto colon = dirs.find(':');
            const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
            dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
        }
        return {};
    }

    // A chooser that records its arguments one per line, waits until the window's event loop
    // has run a check of the window (so the window is alive and busy meanwhile), runs `extra`
    // (shell), prints `answer` and exits with `status`. Made after show(), whose loop would
    // check too early.
    void fake_tool(const std::string& name, const std::string& answer, int status,
                   bool check_window = true, const std::string& extra = "") {
        const auto script = bin / name;
        std::ofstream(script)
            << "#!/bin/sh\n"
            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
            << "i=0; while [ ! -e \"$0.seen\" ] && [ $i -lt 600 ]; do /bin/sleep 0.05; "
               "i=$((i+1)); done\n"
            // The window's check never ran: answer nothing, so that the test fails on it.
            << "[ -e \"$0.seen\" ] || { echo 'the window never checked in' >&2; exit 97; }\n"
            << extra << "\n"
            << "printf '%s\\n' '" << answer << "'\nexit " << status << "\n";
        fs::permissions(script, fs::perms::owner_all);
        if (!check_window) {
            touch(bin / (name + ".seen"));
            return;
        }
        // Checked from the event loop while the chooser is open.
        interp->set_var("seen_flag", (bin / (name + ".seen")).string());
        tcl({"after", "10",
             "set ::busy_while_open [tk busy status .]\n"
             "set ::focus_while_open [winfo class [focus]]\n"
             "close [open $::seen_flag w]"});
    }
    std::vector<std::string> args_of(const std::string& name) {
        std::vector<std::string> out;
        std::ifstream in(bin / (name + ".args"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    pid_t pid_in(const fs::path& file) {
        pid_t pid = 0;
        std::ifstream(file) >> pid;
        return pid;
    }
    std::string entry() { return interp->get_var(LauncherApp::PACKAGE_PATH); }
    // Clicks Browse from the event loop and closes the window, as a player would, once
    // `open_mark` exists (the chooser is open); returns when the window is gone.
    void browse_then_close_once(const fs::path& open_mark) {
        interp->set_var("open_mark", open_mark.string());
        tcl({"proc", "close_when_open", "",
             "if {[file exists $::open_mark]} { destroy . } else { after 20 close_when_open }"});
        tcl({"after", "20", "close_when_open"});
        tcl({"after", "idle", interp->make_callback([&](const tk::Words&) {
                 door()._browse_package();
                 return std::string();
             })});
        interp->main_loop();  // returns once the window is gone: the launcher's end
    }
    int tk_dialogs() { return std::stoi(tcl({"llength", interp->get_var("test_browse")})); }
};

TEST_F(FileChooserTest, ZenityIsUsedWithTheTitleFolderAndFilter) {
    start();
    show();
    tcl({"focus", "-force", door().browse_btn().path()});
    fake_tool("zenity", pkg.string(), 0);
    fake_tool("kdialog", "/wrong/choice", 0, false);
    interp->set_var(LauncherApp::PACKAGE_PATH, (folder / "old.pkg").string());
    door()._browse_package();
    EXPECT_EQ(args_of("zenity"),
              (std::vector<std::string>{"--file-selection", std::string("--title=") + TITLE,
                                        "--filename=" + folder.string() + "/",
                                        "--file-filter=All files | *"}));
    // Meanwhile the window drew but took no clicks or keys; afterwards it takes them again.
    EXPECT_EQ(interp->get_var("busy_while_open"), "1");
    EXPECT_EQ(interp->get_var("focus_while_open"), "Busy");
    EXPECT_EQ(tcl({"tk", "busy", "status", "."}), "0");
    EXPECT_EQ(tcl({"focus"}), door().browse_btn().path());
    EXPECT_EQ(entry(), pkg.string());
    EXPECT_EQ(launcher::load_config(layout).package_path, pkg.string());
    EXPECT_FALSE(fs::exists(bin / "kdialog.args"));
    EXPECT_EQ(tk_dialogs(), 0);
}

// What the real tools write on stderr on a desktop that lacks something.
const char* const WARNINGS =
    "i=0; while [ $i -lt 22 ]; do echo \"Gtk-WARNING **: theme $i\" >&2; i=$((i+1)); done\n"
    "echo 'the last word' >&2";

TEST_F(FileChooserTest, KdialogFirstOnKdeAndACancelOrFailureChangesNothing) {
    setenv("XDG_CURRENT_DESKTOP", "ubuntu:KDE", 1);
    start();
    show();
    interp->set_var(LauncherApp::PACKAGE_PATH, "");
    // The tool's own warnings stay off the terminal; a failure's report carries the last.
    const std::pair<int, std::string> cases[] = {
        {1, ""}, {3, "kdialog failed (exit status 3): the last word"}};
    for (const auto& [status, reported] : cases) {
        SCOPED_TRACE(status);
        fake_tool("kdialog", pkg.string(), status, true, WARNINGS);
        testing::internal::CaptureStderr();
        door()._browse_package();
        const auto err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Gtk-WARNING"), std::string::npos) << err;
        if (reported.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(reported), std::string::npos) << err;
        EXPECT_EQ(entry(), "");
        EXPECT_FALSE(fs::exists(layout.CONFIG_PATH));
        EXPECT_EQ(tk_dialogs(), 0);  // Tk's is not offered instead
    }
    const std::string home = tcl({"file", "normalize", "~"});
    EXPECT_EQ(args_of("kdialog"), (std::vector<std::string>{"--title", TITLE, "--getopenfilename",
                                                            home, "*|All files"}));
    fake_tool("kdialog", pkg.string(), 0, true, WARNINGS);
    testing::internal::CaptureStderr();
    door()._browse_package();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(entry(), pkg.string());
}

TEST_F(FileChooserTest, TheAnswerIsMadePlainAsAPastedPathIs) {
    start();
    show();
    const std::string home = tcl({"file", "normalize", "~"});
    const std::pair<std::string, std::string> cases[] = {
        // A file manager's URI with a Windows line end: escapes decoded, no "\r" left.
        {"file://" + tmp.path().string() + "/My%20Packages/game%20%5B%24x%5D.pkg\r", pkg.string()},
        {"  " + pkg.string() + " \t", pkg.string()},
        {"~/Games/x.pkg", home + "/Games/x.pkg"},
    };
    for (const auto& [answer, path] : cases) {
        SCOPED_TRACE(answer);
        fake_tool("zenity", answer, 0, false);
        door()._browse_package();
        EXPECT_EQ(entry(), path);
        EXPECT_EQ(launcher::load_config(layout).package_path, path);
    }
}

TEST_F(FileChooserTest, AnAnswerCountsWhenTheChooserEndsThoughItLeftAChildRunning) {
    start();
    show();
    // The child keeps the chooser's output open long after the answer.
    fake_tool("zenity", pkg.string(), 0, false, "/bin/sleep 120 & echo $! > \"$0.child\"");
    door()._browse_package();
    const pid_t child = pid_in(bin / "zenity.child");
    ASSERT_GT(child, 0);
    leftovers.push_back(child);
    EXPECT_EQ(kill(child, 0), 0) << "the child ended first: this test proves nothing";
    EXPECT_EQ(entry(), pkg.string());
    EXPECT_EQ(tcl({"tk", "busy", "status", "."}), "0");
}

TEST_F(FileChooserTest, ClosingTheWindowEndsTheLauncherAndItsChooser) {
    start();
    show();
    // A chooser that would answer only after a minute, and leaves a mark if it gets that far.
    fake_tool("zenity", pkg.string(), 0, false,
              "echo $$ > \"$0.pid\"; i=0; while [ $i -lt 1200 ]; do /bin/sleep 0.05; "
              "i=$((i+1)); done; : > \"$0.finished\"");
    browse_then_close_once(bin / "zenity.pid");
    EXPECT_FALSE(interp->main_window_exists());
    const pid_t chooser = pid_in(bin / "zenity.pid");
    ASSERT_GT(chooser, 0);
    EXPECT_EQ(kill(chooser, 0), -1) << "the chooser still runs";
    EXPECT_FALSE(fs::exists(bin / "zenity.finished")) << "the chooser was waited for";
    EXPECT_EQ(entry(), "");
}

TEST_F(FileChooserTest, WithoutDesktopChoosersTksDialogHidesDotFiles) {
    touch(folder / ".hidden");
    fs::create_directories(folder / ".config");
    fs::create_directories(folder / "sub");
    start();
    show();
    interp->set_var(LauncherApp::PACKAGE_PATH, pkg.string());
    door()._browse_package();  // the recording proc: cancelled
    ASSERT_EQ(tk_dialogs(), 1);
    const auto args = tcl({"lindex", interp->get_var("test_browse"), "0"});
    EXPECT_EQ(tcl({"dict", "get", args, "-title"}), TITLE);
    EXPECT_EQ(tcl({"dict", "get", args, "-initialdir"}), folder.string());
    EXPECT_EQ(tcl({"dict", "get", args, "-filetypes"}), "{{All files} *}");

    // Tk's real dialog: list what it shows, then cancel it.
    tcl({"proc", "tk_getOpenFile", "args", "::tk::dialog::file:: open {*}$args"});
    tcl({"proc", "probe", "",
         "if {![winfo exists .__tk_filedialog]} { after 20 probe; return }\n"
         "update\n"
         "set c .__tk_filedialog.contents.icons.cHull.canvas\n"
         "set ::listed {}\n"
         "foreach i [$c find all] {\n"
         "  if {[$c type $i] eq {text}} { lappend ::listed [$c itemcget $i -text] }\n"
         "}\n"
         "set ::hidden_button [winfo ismapped .__tk_filedialog.contents.f2.hidden]\n"
         ".__tk_filedialog.contents.f2.cancel invoke"});
    tcl({"after", "20", "probe"});
    door()._browse_package();
    EXPECT_EQ(interp->get_var("listed"), "sub {game [$x].pkg}");
    EXPECT_EQ(interp->get_var("hidden_button"), "1");  // shown when asked for
    EXPECT_EQ(entry(), pkg.string());
    EXPECT_FALSE(fs::exists(layout.CONFIG_PATH));
}

#ifdef FAKE_PORTAL
// Browse with a stand-in portal on a private session bus, zenity still in reach.
class PortalTest : public FileChooserTest {
  protected:
    int bus_pid = 0;
    fs::path record = tmp.path() / "portal-call.txt";

    void SetUp() override {
        FileChooserTest::SetUp();
        const auto config = tmp.path() / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir="
                              << tmp.path().string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        const auto out = tmp.path() / "bus.txt";
        const std::string daemon = program("dbus-daemon");
        if (daemon.empty()) GTEST_SKIP() << "no dbus-daemon here";
        // By full name: the tests' PATH holds only their stand-in choosers.
        const std::string cmd = program("timeout") + " 20 " + daemon + " --config-file='" +
                                config.string() + "' --fork --print-address=1 --print-pid=1 > '" +
                                out.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no dbus-daemon here";
        std::ifstream in(out);
        std::string address;
        in >> address >> bus_pid;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        if (bus_pid > 0) kill(bus_pid, SIGTERM);
        FileChooserTest::TearDown();
    }

    // Starts the stand-in portal for one call, its file chooser of `version`, and waits until
    // it owns its name.
    void portal(const std::string& mode, const std::string& uri = "", int version = 4) {
        const auto ready = tmp.path() / ("portal-" + std::to_string(++portals) + ".txt");
        // Bounded, so that a test that fails before its call leaves no portal behind.
        const std::string cmd = program("timeout") + " 120 " + std::string(FAKE_PORTAL) + " '" +
                                record.string() + "' " + std::to_string(version) + " " + mode +
                                " '" + uri + "' > '" + ready.string() + "' &";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        wait_until([&] { return !read(ready).empty(); }, "the stand-in portal to start", 20);
        ASSERT_EQ(read(ready), "ready\n");
    }
    int portals = 0;
};

TEST_F(PortalTest, ThePortalComesFirstAndAFailedCallFallsToTheNextChooser) {
    start();
    show();
    interp->set_var(LauncherApp::PACKAGE_PATH, (folder / "old.pkg").string());
    fake_tool("zenity", "/not/this/one", 0, false);

    portal("cancel");
    door()._browse_package();
    EXPECT_EQ(entry(), (folder / "old.pkg").string());
    EXPECT_FALSE(fs::exists(bin / "zenity.args"));

    // The file manager's URI form: escapes decoded, also the brackets and "$".
    portal("choose", "file://" + folder.string() + "/game%20%5B%24x%5D.pkg");
    door()._browse_package();
    EXPECT_EQ(entry(), folder.string() + "/game [$x].pkg");
    EXPECT_FALSE(fs::exists(bin / "zenity.args"));
    const auto call = read(record);
    EXPECT_NE(call.find(std::string("\ntitle=") + TITLE + "\n"), std::string::npos) << call;
    EXPECT_NE(call.find("\nfilters=All files:0/*,\n"), std::string::npos) << call;
    EXPECT_NE(call.find("\ncurrent_folder=" + folder.string() + "|\n"), std::string::npos) << call;
    EXPECT_NE(call.find("\nmodal=true\n"), std::string::npos) << call;
    EXPECT_EQ(call.rfind("parent_window=x11:", 0), 0u) << call;

    portal("fail");
    testing::internal::CaptureStderr();
    fake_tool("zenity", pkg.string() + ".other", 0);
    touch(pkg.string() + ".other");
    door()._browse_package();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << err;
    EXPECT_EQ(entry(), pkg.string() + ".other");
    EXPECT_EQ(tk_dialogs(), 0);
}

// Portals before version 4 ignore the folder to open in: a tool opens there instead, where one
// is installed.
TEST_F(PortalTest, AnOldPortalGivesWayToAToolThatOpensInThePackagesFolder) {
    start();
    show();
    interp->set_var(LauncherApp::PACKAGE_PATH, pkg.string());
    struct Case {
        int version;
        bool tool;
        bool portal_asked;
    };
    // The last leaves its portal waiting: the bus's end ends it.
    for (const auto& c : {Case{3, false, true}, Case{4, true, true}, Case{3, true, false}}) {
        SCOPED_TRACE(std::to_string(c.version) + (c.tool ? " with zenity" : " alone"));
        fs::remove(record);
        fs::remove(bin / "zenity");
        fs::remove(bin / "zenity.args");
        if (c.tool) fake_tool("zenity", pkg.string(), 0, false);
        portal("cancel", "", c.version);
        door()._browse_package();
        EXPECT_EQ(fs::exists(record), c.portal_asked);
        EXPECT_EQ(fs::exists(bin / "zenity.args"), c.tool && !c.portal_asked);
    }
}

TEST_F(PortalTest, ClosingTheWindowClosesThePortalsChooser) {
    start();
    show();
    portal("hold");
    browse_then_close_once(record);
    EXPECT_FALSE(interp->main_window_exists());
    wait_until([&] { return read(record).find("\nclosed\n") != std::string::npos; },
               "the portal's request closed", 20);
}
#endif

}  // namespace
}  // namespace gui_test
