// map_time COMMAND [ARG...]: starts COMMAND and prints the microseconds until it maps its first
// top-level window, told by the X server itself (no polling), then ends it. Prints a figure;
// asserts nothing. Exit status 1 when COMMAND ends without mapping a window.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: map_time COMMAND [ARG...]\n", stderr);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("map_time: no display\n", stderr);
        return 2;
    }
    // Every window made a child of the root (there is no window manager under Xvfb) and mapped.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    setpgid(child, child);
    const int fd = ConnectionNumber(display);
    bool mapped = false;
    while (!mapped) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect) mapped = true;
        }
        if (mapped) break;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fputs("map_time: the command ended without a window\n", stderr);
            return 1;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval tick{0, 2000};  // to notice the command's end
        select(fd + 1, &readable, nullptr, nullptr, &tick);
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    std::printf("%lld\n", static_cast<long long>(micros));
    std::fflush(stdout);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    return 0;
}
