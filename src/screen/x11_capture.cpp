#include "screen/display_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace screen {
namespace {

// Xlib ends the process on errors by default; the service must outlive a failed request
// and a server that went away.
std::atomic<int> last_x_error = 0;

int record_x_error(Display*, XErrorEvent* event) {
    last_x_error = event->error_code;
    return 0;
}
int ignore_io_error(Display*) { return 0; }
void keep_running_after_io_error(Display*, void* dead) { static_cast<std::atomic<bool>*>(dead)->store(true); }

void prepare_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(record_x_error);
        XSetIOErrorHandler(ignore_io_error);
    });
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

rt::Result<DisplayPtr> connect() {
    prepare_xlib();
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return rt::Error{"no X display can be opened (DISPLAY is unset, or its server cannot be reached)"};
    return display;
}

std::vector<DisplayInfo> monitors_of(Display* display) {
    std::vector<DisplayInfo> found;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(display, &event_base, &error_base)) {
        found.push_back({"screen", 0, 0, static_cast<std::uint32_t>(DisplayWidth(display, screen)),
                         static_cast<std::uint32_t>(DisplayHeight(display, screen))});
        return found;
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    for (int i = 0; i < count; ++i) {
        char* name = XGetAtomName(display, monitors[i].name);
        found.push_back({name ? name : "", monitors[i].x, monitors[i].y, static_cast<std::uint32_t>(monitors[i].width),
                         static_cast<std::uint32_t>(monitors[i].height)});
        if (name) XFree(name);
    }
    if (monitors) XRRFreeMonitors(monitors);
    return found;
}

class X11Capturer final : public DesktopCapturer {
public:
    X11Capturer(DisplayPtr display, DisplayInfo info) : display_(std::move(display)), info_(std::move(info)) {}

    ~X11Capturer() override {
        if (!dead_) {
            if (damage_) XDamageDestroy(display_.get(), damage_);
            if (attached_) XShmDetach(display_.get(), &shm_);
            XSync(display_.get(), False);
        }
        if (image_) {
            image_->data = nullptr;  // the pixels are the shared segment, released below
            XDestroyImage(image_);
        }
        if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (dead_) (void)display_.release();  // a dead connection cannot be closed cleanly
    }

    rt::Result<void> open() {
        Display* display = display_.get();
        XSetIOErrorExitHandler(display, keep_running_after_io_error, &dead_);
        int event_base = 0, error_base = 0;
        if (!XShmQueryExtension(display)) return rt::Error{"the X server has no MIT-SHM"};
        if (!XDamageQueryExtension(display, &damage_event_, &error_base)) return rt::Error{"the X server has no DAMAGE"};
        (void)event_base;
        const int screen = DefaultScreen(display);
        root_ = RootWindow(display, screen);
        image_ = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                 ZPixmap, nullptr, &shm_, info_.width, info_.height);
        if (!image_ || image_->bits_per_pixel != 32) return rt::Error{"the X screen is not 32 bits a pixel"};
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return rt::Error{"no shared memory for the screen image"};
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        if (shm_.shmaddr == reinterpret_cast<char*>(-1)) return rt::Error{"no shared memory for the screen image"};
        shm_.readOnly = False;
        last_x_error = 0;
        attached_ = XShmAttach(display, &shm_);
        XSync(display, False);
        if (!attached_ || last_x_error) return rt::Error{"the X server cannot share memory with this process"};
        damage_ = XDamageCreate(display, root_, XDamageReportRawRectangles);
        XSync(display, False);
        (void)next_frame();  // the first frame is taken and dropped
        return {};
    }

    rt::Result<Frame> next_frame() override {
        if (dead_) return rt::Error{"the X server went away"};
        Display* display = display_.get();
        bool changed = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != damage_event_ + XDamageNotify) continue;
            const auto& area = reinterpret_cast<XDamageNotifyEvent&>(event).area;
            changed = changed || overlaps(area);
        }
        if (dead_) return rt::Error{"the X server went away"};
        if (!changed) return rt::Error{"no new frame"};
        last_x_error = 0;
        if (!XShmGetImage(display, root_, image_, info_.x, info_.y, AllPlanes) || last_x_error)
            return rt::Error{"the screen image cannot be read"};
        const auto bytes = static_cast<std::size_t>(image_->bytes_per_line) * image_->height;
        return Frame{{reinterpret_cast<const std::uint8_t*>(image_->data), bytes}, info_.width, info_.height};
    }

private:
    bool overlaps(const XRectangle& area) const {
        const std::int64_t left = std::max<std::int64_t>(area.x, info_.x);
        const std::int64_t right = std::min<std::int64_t>(area.x + area.width, info_.x + static_cast<std::int64_t>(info_.width));
        const std::int64_t top = std::max<std::int64_t>(area.y, info_.y);
        const std::int64_t bottom = std::min<std::int64_t>(area.y + area.height, info_.y + static_cast<std::int64_t>(info_.height));
        return left < right && top < bottom;
    }

    DisplayPtr display_;
    DisplayInfo info_;
    Window root_ = 0;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{.shmseg = 0, .shmid = -1, .shmaddr = nullptr, .readOnly = False};
    bool attached_ = false;
    Damage damage_ = 0;
    int damage_event_ = 0;
    std::atomic<bool> dead_ = false;
};

class X11DisplayServer final : public DisplayServer {
public:
    rt::Result<std::vector<DisplayInfo>> list_displays() override {
        auto display = connect();
        if (!display) return display.error();
        return monitors_of(display->get());
    }

    rt::Result<std::unique_ptr<DesktopCapturer>> open_capturer(const DisplayInfo& display) override {
        auto connection = connect();
        if (!connection) return connection.error();
        auto capturer = std::make_unique<X11Capturer>(std::move(*connection), display);
        auto opened = capturer->open();
        if (!opened) return opened.error();
        return std::unique_ptr<DesktopCapturer>(std::move(capturer));
    }
};

}  // namespace

rt::Result<DisplayInfo> DisplayServer::primary_display() {
    auto displays = list_displays();
    if (!displays) return displays.error();
    if (displays->empty()) return rt::Error{"no display found"};
    return displays->front();
}

std::shared_ptr<DisplayServer> make_x11_display_server() { return std::make_shared<X11DisplayServer>(); }

}  // namespace screen
