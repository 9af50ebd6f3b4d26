// The Extract button: runs the job on a worker thread that reaches the window only by posting.
#include <thread>

#include "files/files.h"
#include "launcher/app/app.h"
#include "launcher/core/job.h"

namespace launcher {
namespace {

constexpr std::string_view FAILED_PREFIX = "Extraction failed: ";

class PostingSink : public JobSink {
  public:
    PostingSink(LauncherApp::Poster post, const Layout& layout)
        : post_(std::move(post)), layout_(layout) {}
    void status(const std::string& text) override {
        if (text.starts_with(FAILED_PREFIX))
            post_._set_status(std::string(FAILED_PREFIX) +
                              player_text(text.substr(FAILED_PREFIX.size())));
        else
            post_._set_status(text);
    }
    void progress(double pct) override { post_._set_progress(pct); }
    void failure(const std::string& text) override {
        failure_ = player_text(text);
        post_.failure_dialog(failure_);
    }
    // The refusal's text, empty after a success.
    const std::string& failure_text() const { return failure_; }

  private:
    // A data folder deleted under the job fails it at whatever file came next, in the system's
    // words about a staging name the player never saw: say what happened instead.
    std::string player_text(const std::string& text) const {
        if (files::exists_quietly(layout_.DATA_DIR) ||
            text.find(files::path_to_utf8(layout_.DATA_DIR)) == std::string::npos)
            return text;
        return "The folder " + files::path_to_utf8(layout_.DATA_DIR) +
               " was deleted during the extraction, so nothing was kept. Click \u201CExtract "
               "Game Data\u201D to extract the package again.";
    }

    LauncherApp::Poster post_;
    const Layout& layout_;
    std::string failure_;
};

}  // namespace

void LauncherApp::_extract_clicked() {
    const std::string path = root.get_var(PACKAGE_PATH);
    if (path.empty() || !files::exists_quietly(files::path_from_utf8(path))) {
        tk::message_box(root, "error", "Error", "Select a valid package file first.");
        return;
    }
    if (job_running_) return;
    // The package extracted is the one the settings keep, typed and not yet committed too.
    // A failed save is on stderr; the job that follows says what it finds of the folder.
    if (path != config.package_path) {
        config.package_path = path;
        _save_settings();
    }
    job_running_ = true;
    refusal_.reset();
    _refresh_state();
    progress->set(0);  // not the last run's bar while the package is read
    // The worker gets copies of all it reads and a poster; it never touches the app itself.
    try {
        std::thread([post = poster(), path, layout = layout, digest = tested_xex_sha256_] {
            PostingSink sink(post, layout);
            run_extraction_job(path, layout, digest, sink);
            post([path, failure = sink.failure_text()](LauncherApp& app) {
                app.job_running_ = false;
                if (!failure.empty()) app.refusal_ = Refusal{path, failure};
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
