#include "launcher/app/file_chooser.h"

#include <signal.h>

#include <cstdlib>

#include "gui_fixture.h"
#include "launcher/core/config.h"

namespace gui_test {
namespace {

using launcher::LauncherApp;

const char* const TITLE = "Select your Quarn-Oskel XBLA package";

// Browse with the desktop's choosers in reach: fake ones on PATH, no session bus unless a
// test starts one.
class FileChooserTest : public GuiTest {
  protected:
    fs::path bin = tmp.path() / "bin";
    fs::path folder = tmp.path() / "My Packages";
    fs::path pkg = folder / "game [$x].pkg";
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    void SetUp() override {
        GuiTest::SetUp();
        unsetenv("QUARN_FILE_CHOOSER");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_CURRENT_DESKTOP");
        setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
        setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
        fs::create_directories(bin);
        touch(pkg);
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        GuiTest::TearDown();
    }

    // A chooser that records its arguments one per line, waits until the window's event loop
    // has run a check of the window (so the window is alive and busy meanwhile), prints
    // `answer` and exits with `status`. Made after show(), whose loop would check too early.
    void fake_tool(const std::string& name, const std::string& answer, int status,
                   bool check_window = true) {
        const auto script = bin / name;
        std::ofstream(script)
            << "#!/bin/sh\n"
            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
            << "i=0; while [ ! -e \"$0.seen\" ] && [ $i -lt 600 ]; do sleep 0.05; "
               "i=$((i+1)); done\n"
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
    std::string entry() { return interp->get_var(LauncherApp::PACKAGE_PATH); }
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

TEST_F(FileChooserTest, KdialogFirstOnKdeAndACancelOrFailureChangesNothing) {
    setenv("XDG_CURRENT_DESKTOP", "ubuntu:KDE", 1);
    start();
    show();
    interp->set_var(LauncherApp::PACKAGE_PATH, "");
    for (const int status : {1, 3}) {
        SCOPED_TRACE(status);
        fake_tool("kdialog", pkg.string(), status);
        testing::internal::CaptureStderr();
        door()._browse_package();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(entry(), "");
        EXPECT_FALSE(fs::exists(layout.CONFIG_PATH));
        EXPECT_EQ(tk_dialogs(), 0);  // Tk's is not offered instead
    }
    const std::string home = tcl({"file", "normalize", "~"});
    EXPECT_EQ(args_of("kdialog"), (std::vector<std::string>{"--title", TITLE, "--getopenfilename",
                                                            home, "*|All files"}));
    fake_tool("kdialog", pkg.string(), 0);
    door()._browse_package();
    EXPECT_EQ(entry(), pkg.string());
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
        const std::string cmd = "dbus-daemon --config-file='" + config.string() +
                                "' --fork --print-address=1 --print-pid=1 > '" + out.string() +
                                "' 2>/dev/null";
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

    // Starts the stand-in portal for one call and waits until it owns its name.
    void portal(const std::string& mode, const std::string& uri = "") {
        const auto ready = tmp.path() / ("portal-" + mode + ".txt");
        const std::string cmd = std::string(FAKE_PORTAL) + " '" + record.string() + "' " + mode +
                                " '" + uri + "' > '" + ready.string() + "' &";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (read(ready).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(read(ready), "ready\n");
    }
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
#endif

}  // namespace
}  // namespace gui_test
