#include "screen/display_capture.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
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
        if (!display)
            return rt::Error{"no X display can be opened (DISPLAY is unset, or its server cannot be reached)"};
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
    std::vector<std::size_t> rectangles;  // indices of the rectangles that hold its pixels
};

// Splits the sampled lines into rectangles to read: a straight run of pixels (a row or a
// column) is one rectangle; a diagonal is read in squares of `block` pixels a side. A pixel
// that an earlier rectangle holds is read from there (the two diagonals are mostly the same
// pixels, walked from either end).
void plan_reading(const LinesPlacement& placement, std::int64_t width, std::uint32_t block,
                  std::vector<Rectangle>& rectangles, std::array<LinePixels, 4>& lines) {
    const std::int64_t area_limit = std::int64_t{block} * block;
    std::size_t next_offset = 0;
    const auto holding = [&](std::int64_t x, std::int64_t y) -> const Rectangle* {
        for (const auto& r : rectangles)
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return &r;
        return nullptr;
    };
    const auto note = [](LinePixels& line, std::size_t index) {
        if (line.rectangles.empty() || line.rectangles.back() != index) line.rectangles.push_back(index);
    };
    const auto offset_in = [](const Rectangle& r, std::int64_t x, std::int64_t y) {
        return r.offset + static_cast<std::size_t>(4 * ((y - r.y) * r.width + (x - r.x)));
    };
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
            if (const Rectangle* r = holding(left, top)) {
                lines[k].offsets.push_back(offset_in(*r, left, top));
                note(lines[k], static_cast<std::size_t>(r - rectangles.data()));
                ++begin;
                continue;
            }
            std::size_t end = begin + 1;
            for (; end < pixels.size(); ++end) {
                const std::int64_t x = pixels[end] % width, y = pixels[end] / width;
                const std::int64_t l = std::min(left, x), r = std::max(right, x), t = std::min(top, y),
                                   b = std::max(bottom, y);
                const bool straight = l == r || t == b;
                if ((!straight && (r - l + 1) * (b - t + 1) > area_limit) || holding(x, y)) break;
                left = l, right = r, top = t, bottom = b;
            }
            rectangles.push_back({left, top, right - left + 1, bottom - top + 1, next_offset});
            note(lines[k], rectangles.size() - 1);
            const Rectangle& rectangle = rectangles.back();
            next_offset += static_cast<std::size_t>(4 * rectangle.width * rectangle.height);
            for (std::size_t i = begin; i < end; ++i)
                lines[k].offsets.push_back(offset_in(rectangle, pixels[i] % width, pixels[i] / width));
            begin = end;
        }
    }
}

// A line whose pixels walk straight across the display, one pixel of x and y each at most
// per step: pixel i at (x + dx * i, y + dy * i). A horizontal line that runs over a row's
// end, or starts in the middle of a pixel, is none.
struct StraightLine {
    std::int64_t x, y, dx, dy;
};
std::optional<StraightLine> straight_line(const LinePlacement& line, std::int64_t length, std::int64_t width) {
    if (line.first % 4 != 0 || line.step % 4 != 0) return std::nullopt;
    const std::int64_t p = line.first / 4, step = line.step / 4;
    const std::int64_t across = ((step % width) + width) % width;
    std::int64_t dx = 0;
    if (across == 1)
        dx = 1;
    else if (across == width - 1)
        dx = -1;
    else if (across != 0)
        return std::nullopt;
    const StraightLine straight{p % width, p / width, dx, (step - dx) / width};
    const std::int64_t last = p + (length - 1) * step;
    if (last % width != straight.x + (length - 1) * dx || last / width != straight.y + (length - 1) * straight.dy)
        return std::nullopt;
    return straight;
}

class X11Capturer final : public DesktopCapturer {
public:
    X11Capturer(std::unique_ptr<XConnection> connection, DisplayInfo info, X11Reading reading, std::uint32_t block)
        : connection_(std::move(connection)), info_(std::move(info)), reading_(reading), block_(std::max(block, 1u)) {}

    ~X11Capturer() override {
        if (!connection_->dead()) {
            for (Picture source : sources_)
                if (source) XRenderFreePicture(display(), source);
            if (strip_picture_) XRenderFreePicture(display(), strip_picture_);
            if (strip_) XFreePixmap(display(), strip_);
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
            if (reading_ == X11Reading::LinesCopiedByServer) bytes = plan_copies(bytes);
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
        if (!read_dirty()) {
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

    // The straight lines are copied by the server (RENDER, each through a transform that
    // walks the line) into the rows of a small pixmap, read in one request; the other lines
    // (and a server without RENDER) are read in rectangles. Returns the segment's new size.
    std::size_t plan_copies(std::size_t bytes) {
        Display* x = display();
        int event_base = 0, error_base = 0;
        if (!XRenderQueryExtension(x, &event_base, &error_base)) return bytes;
        XRenderPictFormat* format = XRenderFindVisualFormat(x, DefaultVisual(x, DefaultScreen(x)));
        if (!format) return bytes;
        const auto length = static_cast<unsigned>(placement_->length);
        strip_ = XCreatePixmap(x, root_, length, 4, static_cast<unsigned>(DefaultDepth(x, DefaultScreen(x))));
        strip_picture_ = XRenderCreatePicture(x, strip_, format, 0, nullptr);
        strip_offset_ = bytes;
        for (std::size_t k = 0; k < 4; ++k) {
            auto line = straight_line(placement_->lines[k], placement_->length, info_.width);
            if (!line) continue;
            XRenderPictureAttributes attributes{};
            attributes.subwindow_mode = IncludeInferiors;
            sources_[k] = XRenderCreatePicture(x, root_, format, CPSubwindowMode, &attributes);
            // Destination pixel (i, 0) samples the source at the transform of its centre
            // (i + 0.5, 0.5): the centre of display pixel (x + dx * i, y + dy * i).
            const auto offset = [](std::int64_t origin, std::int64_t slope) {
                return XDoubleToFixed(static_cast<double>(origin) + 0.5 - 0.5 * static_cast<double>(slope));
            };
            XTransform transform{
                {{XDoubleToFixed(static_cast<double>(line->dx)), 0, offset(line->x + info_.x, line->dx)},
                 {XDoubleToFixed(static_cast<double>(line->dy)), 0, offset(line->y + info_.y, line->dy)},
                 {0, 0, XDoubleToFixed(1)}}};
            XRenderSetPictureTransform(x, sources_[k], &transform);
            XRenderSetPictureFilter(x, sources_[k], FilterNearest, nullptr, 0);
            copied_[k] = true;
        }
        return bytes + std::size_t{16} * length;
    }

    // All requests go out at once and the replies are collected after: one round trip
    // however many lines changed.
    bool read_dirty() {
        Display* x = display();
        xcb_connection_t* xcb = XGetXCBConnection(x);
        std::array<bool, 4> dirty{};
        std::vector<bool> wanted(rectangles_.size(), false);
        if (reading_ == X11Reading::WholeDisplay) wanted[0] = rectangles_[0].dirty;
        bool copy = false;
        for (std::size_t k = 0; k < 4 && reading_ != X11Reading::WholeDisplay; ++k) {
            for (std::size_t index : line_pixels_[k].rectangles) dirty[k] = dirty[k] || rectangles_[index].dirty;
            if (!dirty[k]) continue;
            if (copied_[k]) {
                XRenderComposite(x, PictOpSrc, sources_[k], None, strip_picture_, 0, 0, 0, 0, 0, static_cast<int>(k),
                                 static_cast<unsigned>(placement_->length), 1);
                copy = true;
            } else {
                for (std::size_t index : line_pixels_[k].rectangles) wanted[index] = true;
            }
        }
        const auto get = [&](xcb_drawable_t drawable, std::int64_t left, std::int64_t top, std::int64_t width,
                             std::int64_t height, std::size_t offset) {
            return xcb_shm_get_image(xcb, drawable, static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                                     static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                                     XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_shm_seg_t>(shm_.shmseg),
                                     static_cast<std::uint32_t>(offset));
        };
        std::vector<std::pair<Rectangle*, xcb_shm_get_image_cookie_t>> pending;
        if (copy)
            pending.push_back(
                {nullptr, get(static_cast<xcb_drawable_t>(strip_), 0, 0, placement_->length, 4, strip_offset_)});
        for (std::size_t i = 0; i < rectangles_.size(); ++i) {
            auto& r = rectangles_[i];
            if (wanted[i])
                pending.push_back({&r, get(static_cast<xcb_drawable_t>(root_), r.x, r.y, r.width, r.height, r.offset)});
            else
                r.dirty = false;  // only copied lines need it, and they were copied
        }
        bool all_read = true;
        for (auto& [r, cookie] : pending) {
            xcb_generic_error_t* error = nullptr;
            auto* reply = xcb_shm_get_image_reply(xcb, cookie, &error);
            if (r) r->dirty = !reply;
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
                frame.lines[k] = {base + placement_->lines[k].first,
                                  static_cast<std::ptrdiff_t>(placement_->lines[k].step)};
            return frame;
        }
        // A few kilobytes: each line's pixels side by side, so that the sampling reads them in order.
        for (std::size_t k = 0; k < 4; ++k) {
            if (copied_[k]) {
                frame.lines[k] = {base + strip_offset_ + 4 * frame.length * k, 4};
                continue;
            }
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
    std::array<bool, 4> copied_{};  // the line is copied by the server into the strip
    std::array<Picture, 4> sources_{};
    Pixmap strip_ = 0;
    Picture strip_picture_ = 0;
    std::size_t strip_offset_ = 0;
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
