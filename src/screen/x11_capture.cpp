#include "screen/display_capture.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace screen {
namespace {

// Xlib ends the process on errors by default; the service must outlive a failed request
// and a server that went away, on every connection it opens.
std::atomic<int> last_x_error = 0;

int record_x_error(Display*, XErrorEvent* event) {
    last_x_error = event->error_code;
    return 0;
}
int ignore_io_error(Display*) { return 0; }

void prepare_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(record_x_error);
        XSetIOErrorHandler(ignore_io_error);
    });
}

// A connection to the X server that outlives the server: losing it marks it dead
// instead of ending the process.
class XConnection {
public:
    static rt::Result<std::unique_ptr<XConnection>> open() {
        prepare_xlib();
        Display* display = XOpenDisplay(nullptr);
        if (!display) return rt::Error{"no X display can be opened (DISPLAY is unset, or its server cannot be reached)"};
        auto connection = std::unique_ptr<XConnection>(new XConnection(display));
        XSetIOErrorExitHandler(display, &XConnection::on_io_error, connection.get());
        return connection;
    }
    ~XConnection() {
        // A dead connection is closed without talking to the server: Xlib sees it is dead.
        XCloseDisplay(display_);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* get() const { return display_; }
    bool dead() const { return dead_ || xcb_connection_has_error(XGetXCBConnection(display_)); }

private:
    explicit XConnection(Display* display) : display_(display) {}
    static void on_io_error(Display*, void* self) { static_cast<XConnection*>(self)->dead_ = true; }

    Display* display_;
    std::atomic<bool> dead_ = false;
};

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

struct Rectangle {
    std::int64_t x = 0, y = 0, width = 0, height = 0;  // on the display
    std::size_t offset = 0;                            // of its pixels in the shared segment
    bool dirty = true;

    bool touches(std::int64_t left, std::int64_t top, std::int64_t w, std::int64_t h) const {
        return left < x + width && x < left + w && top < y + height && y < top + h;
    }
};

// The pixels a line needs, in order, each at its place in the segment; `skew`: where the
// line's first byte lies in the first pixel (a line may start in the middle of a pixel).
struct LinePixels {
    std::vector<std::size_t> offsets;
    std::size_t skew = 0;
};

// Splits the sampled lines into rectangles to read: a straight run of pixels (a row or a
// column) is one rectangle; a diagonal is read in squares of `block` pixels a side.
void plan_reading(const LinesPlacement& placement, std::int64_t width, std::uint32_t block,
                  std::vector<Rectangle>& rectangles, std::array<LinePixels, 4>& lines) {
    const std::int64_t area_limit = std::int64_t{block} * block;
    std::size_t next_offset = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto [first, step] = placement.lines[k];
        // Every pixel the line's bytes fall in, in the line's order.
        std::vector<std::int64_t> pixels;
        if (step == 4) {
            for (std::int64_t p = first / 4; p <= (first + 4 * placement.length - 1) / 4; ++p) pixels.push_back(p);
            lines[k].skew = static_cast<std::size_t>(first % 4);
        } else {
            for (std::int64_t i = 0; i < placement.length; ++i) pixels.push_back((first + i * step) / 4);
        }
        std::size_t begin = 0;
        while (begin < pixels.size()) {
            std::int64_t left = pixels[begin] % width, right = left, top = pixels[begin] / width, bottom = top;
            std::size_t end = begin + 1;
            for (; end < pixels.size(); ++end) {
                const std::int64_t x = pixels[end] % width, y = pixels[end] / width;
                const std::int64_t l = std::min(left, x), r = std::max(right, x), t = std::min(top, y), b = std::max(bottom, y);
                const bool straight = l == r || t == b;
                if (!straight && (r - l + 1) * (b - t + 1) > area_limit) break;
                left = l, right = r, top = t, bottom = b;
            }
            Rectangle rectangle{left, top, right - left + 1, bottom - top + 1, next_offset};
            next_offset += static_cast<std::size_t>(4 * rectangle.width * rectangle.height);
            for (std::size_t i = begin; i < end; ++i) {
                const std::int64_t x = pixels[i] % width, y = pixels[i] / width;
                lines[k].offsets.push_back(rectangle.offset +
                                           static_cast<std::size_t>(4 * ((y - top) * rectangle.width + (x - left))));
            }
            rectangles.push_back(rectangle);
            begin = end;
        }
    }
}

class X11Capturer final : public DesktopCapturer {
public:
    X11Capturer(std::unique_ptr<XConnection> connection, DisplayInfo info, X11Reading reading, std::uint32_t block)
        : connection_(std::move(connection)), info_(std::move(info)), reading_(reading), block_(std::max(block, 1u)) {}

    ~X11Capturer() override {
        if (!connection_->dead()) {
            if (damage_) XDamageDestroy(display(), damage_);
            if (attached_) XShmDetach(display(), &shm_);
            XSync(display(), False);
        }
        if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
    }

    rt::Result<void> open() {
        Display* x = display();
        int error_base = 0;
        if (!XShmQueryExtension(x)) return rt::Error{"the X server has no MIT-SHM"};
        if (!XDamageQueryExtension(x, &damage_event_, &error_base)) return rt::Error{"the X server has no DAMAGE"};
        const int screen = DefaultScreen(x);
        root_ = RootWindow(x, screen);
        if (bits_per_pixel(x, DefaultDepth(x, screen)) != 32) return rt::Error{"the X screen is not 32 bits a pixel"};
        placement_ = place_lines(info_.width, info_.height);
        std::size_t bytes = 0;
        if (reading_ == X11Reading::WholeDisplay) {
            rectangles_.push_back({info_.x, info_.y, info_.width, info_.height, 0});
            bytes = std::size_t{4} * info_.width * info_.height;
        } else if (placement_) {
            plan_reading(*placement_, info_.width, block_, rectangles_, line_pixels_);
            for (auto& r : rectangles_) {
                r.x += info_.x;
                r.y += info_.y;
                bytes = std::max(bytes, r.offset + static_cast<std::size_t>(4 * r.width * r.height));
            }
            for (std::size_t k = 0; k < 4; ++k) line_bytes_[k].resize(4 * line_pixels_[k].offsets.size());
        }
        if (bytes == 0) return {};  // too small to sample: never a frame
        shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return rt::Error{"no shared memory for the screen image"};
        shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        if (shm_.shmaddr == reinterpret_cast<char*>(-1)) return rt::Error{"no shared memory for the screen image"};
        shm_.readOnly = False;
        last_x_error = 0;
        attached_ = XShmAttach(x, &shm_);
        XSync(x, False);
        if (!attached_ || last_x_error) return rt::Error{"the X server cannot share memory with this process"};
        damage_ = XDamageCreate(x, root_, XDamageReportRawRectangles);
        XSync(x, False);
        (void)next_frame();  // the first frame is taken and dropped
        return {};
    }

    rt::Result<std::optional<Frame>> next_frame() override {
        if (connection_->dead()) return rt::Error{"the X server went away"};
        Display* x = display();
        while (XPending(x) > 0) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type != damage_event_ + XDamageNotify) continue;
            const auto& area = reinterpret_cast<XDamageNotifyEvent&>(event).area;
            for (auto& r : rectangles_) r.dirty = r.dirty || r.touches(area.x, area.y, area.width, area.height);
        }
        if (connection_->dead()) return rt::Error{"the X server went away"};
        if (!placement_ || std::none_of(rectangles_.begin(), rectangles_.end(), [](auto& r) { return r.dirty; }))
            return std::optional<Frame>{};
        if (!read_dirty_rectangles()) {
            if (connection_->dead()) return rt::Error{"the X server went away"};
            return std::optional<Frame>{};  // cannot be read now (a monitor being reconfigured): try at the next change
        }
        return std::optional<Frame>(frame());
    }

private:
    Display* display() const { return connection_->get(); }

    static int bits_per_pixel(Display* x, int depth) {
        int count = 0, bits = 0;
        XPixmapFormatValues* formats = XListPixmapFormats(x, &count);
        for (int i = 0; i < count; ++i)
            if (formats[i].depth == depth) bits = formats[i].bits_per_pixel;
        if (formats) XFree(formats);
        return bits;
    }

    // All requests go out at once and the replies are collected after: one round trip
    // however many rectangles changed.
    bool read_dirty_rectangles() {
        xcb_connection_t* xcb = XGetXCBConnection(display());
        std::vector<std::pair<Rectangle*, xcb_shm_get_image_cookie_t>> pending;
        for (auto& r : rectangles_) {
            if (!r.dirty) continue;
            pending.push_back({&r, xcb_shm_get_image(xcb, static_cast<xcb_drawable_t>(root_), static_cast<std::int16_t>(r.x),
                                                     static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                                                     static_cast<std::uint16_t>(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                     static_cast<xcb_shm_seg_t>(shm_.shmseg), static_cast<std::uint32_t>(r.offset))});
        }
        bool all_read = true;
        for (auto& [r, cookie] : pending) {
            xcb_generic_error_t* error = nullptr;
            auto* reply = xcb_shm_get_image_reply(xcb, cookie, &error);
            r->dirty = !reply;
            all_read = all_read && reply;
            std::free(reply);
            std::free(error);
        }
        return all_read;
    }

    Frame frame() {
        Frame frame;
        frame.length = static_cast<std::size_t>(placement_->length);
        const auto* base = reinterpret_cast<const std::uint8_t*>(shm_.shmaddr);
        if (reading_ == X11Reading::WholeDisplay) {
            for (std::size_t k = 0; k < 4; ++k)
                frame.lines[k] = {base + placement_->lines[k].first, static_cast<std::ptrdiff_t>(placement_->lines[k].step)};
            return frame;
        }
        // A few kilobytes: each line's pixels side by side, so that the sampling reads them in order.
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t* out = line_bytes_[k].data();
            for (std::size_t offset : line_pixels_[k].offsets) {
                std::memcpy(out, base + offset, 4);
                out += 4;
            }
            frame.lines[k] = {line_bytes_[k].data() + line_pixels_[k].skew, 4};
        }
        return frame;
    }

    std::unique_ptr<XConnection> connection_;
    DisplayInfo info_;
    X11Reading reading_;
    std::uint32_t block_;
    std::optional<LinesPlacement> placement_;
    std::vector<Rectangle> rectangles_;
    std::array<LinePixels, 4> line_pixels_;
    std::array<std::vector<std::uint8_t>, 4> line_bytes_;
    Window root_ = 0;
    XShmSegmentInfo shm_{.shmseg = 0, .shmid = -1, .shmaddr = nullptr, .readOnly = False};
    bool attached_ = false;
    Damage damage_ = 0;
    int damage_event_ = 0;
};

class X11DisplayServer final : public DisplayServer {
public:
    X11DisplayServer(X11Reading reading, std::uint32_t block) : reading_(reading), block_(block) {}

    rt::Result<std::vector<DisplayInfo>> list_displays() override {
        auto connection = XConnection::open();
        if (!connection) return connection.error();
        auto found = monitors_of((*connection)->get());
        if ((*connection)->dead()) return rt::Error{"the X server went away"};
        return found;
    }

    rt::Result<std::unique_ptr<DesktopCapturer>> open_capturer(const DisplayInfo& display) override {
        auto connection = XConnection::open();
        if (!connection) return connection.error();
        auto capturer = std::make_unique<X11Capturer>(std::move(*connection), display, reading_, block_);
        auto opened = capturer->open();
        if (!opened) return opened.error();
        return std::unique_ptr<DesktopCapturer>(std::move(capturer));
    }

private:
    X11Reading reading_;
    std::uint32_t block_;
};

}  // namespace

std::shared_ptr<DisplayServer> make_x11_display_server(X11Reading reading, std::uint32_t diagonal_block) {
    return std::make_shared<X11DisplayServer>(reading, diagonal_block);
}

}  // namespace screen
