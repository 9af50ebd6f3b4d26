// The Extract button: runs the job on a worker thread that reaches the window only by posting.
#include <thread>

#include "files/files.h"
#include "launcher/app/app.h"
#include "launcher/core/job.h"

namespace launcher {
namespace {

class PostingSink : public JobSink {
  public:
    explicit PostingSink(LauncherApp::Poster post) : post_(std::move(post)) {}
    void status(const std::string& text) override { post_._set_status(text); }
    void progress(double pct) override { post_._set_progress(pct); }
    void failure(const std::string& text) override { post_.failure_dialog(text); }

  private:
    LauncherApp::Poster post_;
};

}  // namespace

void LauncherApp::_extract_clicked() {
    const std::string path = root.get_var(PACKAGE_PATH);
    if (path.empty() || !files::exists_quietly(files::path_from_utf8(path))) {
        tk::message_box(root, "error", "Error", "Select a valid package file first.");
        return;
    }
    if (job_running_) return;
    job_running_ = true;
    extract_btn->set_enabled(false);
    play_btn->set_enabled(false);
    progress->set(0);  // not the last run's bar while the package is read
    // The worker gets copies of all it reads and a poster; it never touches the app itself.
    try {
        std::thread([post = poster(), path, layout = layout, digest = tested_xex_sha256_] {
            PostingSink sink(post);
            run_extraction_job(path, layout, digest, sink);
            post([](LauncherApp& app) {
                app.job_running_ = false;
                app._refresh_state();
                // Extract pressed from the keyboard: the next key press plays.
                if (app.root.call({"focus"}) == app.extract_btn->path() && app.play_btn->enabled())
                    app.root.call({"focus", app.play_btn->path()});
            });
        }).detach();
    } catch (const std::exception& e) {
        // No thread, no job: say so and give the buttons back.
        job_running_ = false;
        root.set_var(STATUS_TEXT, std::string("Extraction failed: ") + e.what());
        tk::message_box(root, "error", "Extraction failed", e.what());
        _refresh_state();
    }
}

}  // namespace launcher
