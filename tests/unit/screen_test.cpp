/*
 * Tests colour sampling of screen frames and the screen source that captures a display and
 * publishes its colour. The sampling tests build frames in memory. The X11 tests draw on the root
 * window of a running X server, which the fixture sets up as two monitors side by side, and watch
 * the source's Latest colours. The portal tests use the desktop portal of a Wayland session. Two
 * tests point the environment at a missing server and check the exact console text, and each
 * restores the variable it changed.
 */
#include "console_capture.hpp"
#include "screen/screen_source.hpp"
#include "test_servers.hpp"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

using namespace std::chrono_literals;
using screen::ColourBytes;

namespace {

// A frame of width x height pixels of one colour, in blue-green-red-unused order.
std::vector<std::uint8_t> frame_of(std::uint32_t width, std::uint32_t height, screen::Colour colour) {
    // Four bytes per pixel, with the fourth byte of each left zero.
    std::vector<std::uint8_t> frame(std::size_t{4} * width * height);
    for (std::size_t p = 0; p < frame.size(); p += 4) {
        frame[p] = colour[2];
        frame[p + 1] = colour[1];
        frame[p + 2] = colour[0];
    }
    return frame;
}

}  // namespace

TEST(ScreenSampling, FourLinesThroughTheMiddle) {
    auto solid = frame_of(1920, 1080, {10, 200, 30});
    EXPECT_EQ(screen::sample_colour(solid, 1920, 1080), (screen::Colour{10, 200, 30}));

    // Black but for a white column at x = 960, y = 50..1029: one line of four is white.
    auto column = frame_of(1920, 1080, {0, 0, 0});
    for (std::size_t y = 50; y <= 1029; ++y)
        for (std::size_t c = 0; c < 3; ++c) column[(y * 1920 + 960) * 4 + c] = 255;
    // One of the four sampled lines is white and the others black, so each channel comes out at a
    // quarter of 255, rounded down to 63.
    EXPECT_EQ(screen::sample_colour(column, 1920, 1080), (screen::Colour{63, 63, 63}));

    auto portrait = frame_of(1080, 1920, {1, 2, 3});
    // With the sides swapped, the frame is sampled the same way and the solid colour comes back
    // unchanged.
    EXPECT_EQ(screen::sample_colour(portrait, 1080, 1920), (screen::Colour{1, 2, 3}));
}

TEST(ScreenSampling, NeverReadsOutsideTheFrame) {
    auto small = frame_of(100, 400, {9, 9, 9});
    EXPECT_EQ(screen::sample_colour(small, 100, 400), std::nullopt);  // shorter side 100 or less
    auto frame = frame_of(640, 480, {9, 9, 9});
    // A buffer shorter than width x height x 4 bytes gives no colour instead of a read past its
    // end.
    EXPECT_EQ(screen::sample_colour(std::span(frame).first(frame.size() / 2), 640, 480), std::nullopt);
    EXPECT_EQ(screen::sample_colour({}, 640, 480), std::nullopt);
}

namespace {
std::shared_ptr<screen::DisplayServer> x11() { return screen::make_x11_display_server(); }
}  // namespace

TEST(ScreenWithoutX, NoDisplayIsAClearFailureAndStartSaysSo) {
    const char* saved = std::getenv("DISPLAY");
    std::string previous = saved ? saved : "";
    // Points DISPLAY at a display expected not to be running. The saved value is put back at the
    // end, or the variable is removed if it was unset.
    setenv("DISPLAY", ":97", 1);
    auto displays = x11()->list_displays();
    ASSERT_FALSE(displays);
    EXPECT_NE(displays.error().text.find("X display"), std::string::npos);
    {
        ConsoleCapture console;
        screen::ScreenSource screen(x11());
        screen.start(std::nullopt);
        screen.settle();
        // The start must print the listing error once, then a fixed second line, and nothing more.
        EXPECT_EQ(console.text(), "get primary screen err! " + displays.error().text + "\n______ dsdsds  0\n");
    }
    if (saved)
        setenv("DISPLAY", previous.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

// Against the Xvfb of the test script: a 3840 x 1080 screen split into two monitors.
class ScreenCapture : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SERVER(x11()->list_displays().ok(), "QV_REQUIRE_X", "an X server");
        // Removes monitors A and B left over from an earlier run, ignoring errors. It then defines
        // them as two 1920 x 1080 areas side by side, A at x = 0 and B at x = 1920, and paints the
        // whole root black.
        shell(
            "xrandr --delmonitor A >/dev/null 2>&1; xrandr --delmonitor B >/dev/null 2>&1;"
            "xrandr --setmonitor A 1920/508x1080/286+0+0 screen && xrandr --setmonitor B 1920/508x1080/286+1920+0 "
            "none");
        paint(0, 0, 3840, 1080, 0, 0, 0);
    }

    static void paint(int x, int y, unsigned width, unsigned height, int red, int green, int blue) {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        const Window root = DefaultRootWindow(display);
        GC gc = XCreateGC(display, root, 0, nullptr);
        // IncludeInferiors lets the fill draw over the root's child windows too.
        XSetSubwindowMode(display, gc, IncludeInferiors);
        // The colour is packed as one pixel value: red in bits 16 to 23, green in 8 to 15 and blue
        // in 0 to 7.
        XSetForeground(display, gc, static_cast<unsigned long>(red << 16 | green << 8 | blue));
        XFillRectangle(display, root, gc, x, y, width, height);
        XFreeGC(display, gc);
        // XSync waits until the server has done the fill, so a test starts polling only after the
        // screen has changed.
        XSync(display, False);
        XCloseDisplay(display);
    }

    static std::vector<screen::DisplayInfo> displays() {
        auto found = x11()->list_displays();
        // Uses EXPECT rather than ASSERT so the helper can return an empty list, letting the
        // caller's size check fail instead.
        EXPECT_TRUE(found);
        return found ? *found : std::vector<screen::DisplayInfo>{};
    }

    static bool published(const rt::Latest<ColourBytes>& colours, const ColourBytes& expected,
                          std::chrono::milliseconds limit = 2s) {
        // Polls the source's newest colour until it equals expected or the limit runs out.
        return eventually([&] { return colours.newest() == expected; }, limit);
    }
};

TEST_F(ScreenCapture, MonitorsAreListedInTheServersOrderAndSampledSeparately) {
    auto found = displays();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ((std::tuple{found[0].name, found[0].x, found[0].width}), (std::tuple{std::string("A"), 0, 1920u}));
    EXPECT_EQ((std::tuple{found[1].name, found[1].x, found[1].width}), (std::tuple{std::string("B"), 1920, 1920u}));
    EXPECT_EQ(x11()->primary_display()->name, "A");

    screen::ScreenSource left(x11()), right(x11());
    auto &left_colours = left.colours(), &right_colours = right.colours();
    left.start(found[0]);
    right.start(found[1]);
    // Both sources settle before the painting, so each capture is running when the colour changes.
    // Each then publishes only its own monitor's colour.
    left.settle();
    right.settle();
    paint(0, 0, 1920, 1080, 200, 10, 20);
    paint(1920, 0, 1920, 1080, 5, 6, 250);
    EXPECT_TRUE(published(left_colours, {200, 10, 20}));
    EXPECT_TRUE(published(right_colours, {5, 6, 250}));
}

TEST_F(ScreenCapture, OnlyTheFourLinesCount) {
    screen::ScreenSource screen(x11());
    auto& colours = screen.colours();
    screen.start(std::nullopt);  // the primary display, A
    screen.settle();
    // Draws the same column as the in-memory test: 1 pixel wide at x = 960, from y = 50, 980 rows
    // high.
    paint(960, 50, 1, 980, 255, 255, 255);
    EXPECT_TRUE(published(colours, {63, 63, 63}));
}

TEST_F(ScreenCapture, AnUnchangedScreenPublishesNothingAndAChangePublishesAtOnce) {
    screen::ScreenSource screen(x11());
    auto& colours = screen.colours();
    screen.start(std::nullopt);
    std::this_thread::sleep_for(300ms);
    // The screen has been black since SetUp and has not changed, so in 300 ms nothing is published
    // and newest stays empty.
    EXPECT_TRUE(colours.newest().empty());

    const auto painted = std::chrono::steady_clock::now();
    paint(0, 0, 1920, 1080, 1, 2, 3);
    EXPECT_TRUE(published(colours, {1, 2, 3}));
    // A change must reach the colours within 500 ms of the paint.
    EXPECT_LT(std::chrono::steady_clock::now() - painted, 500ms);
    paint(2000, 0, 100, 100, 99, 99, 99);  // on the other monitor: nothing new here
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(colours.newest(), (ColourBytes{1, 2, 3}));
}

TEST_F(ScreenCapture, StartReplacesTheCaptureAndStopAlwaysSaysSo) {
    ConsoleCapture console;
    screen::ScreenSource screen(x11());
    auto& colours = screen.colours();
    auto found = displays();
    ASSERT_EQ(found.size(), 2u);
    screen.start(found[0]);
    screen.start(found[1]);
    screen.settle();
    // The whole root is painted, so the colour shows on either monitor.
    paint(0, 0, 3840, 1080, 7, 7, 7);
    EXPECT_TRUE(published(colours, {7, 7, 7}));
    screen.stop();
    screen.stop();
    screen.settle();
    // One console line per start and per stop, even for the stop of a source already stopped.
    EXPECT_EQ(console.text(), "screen start\nscreen start\nscreen stop\nscreen stop\n");
}

namespace {
// The console shows a lost capture and a new start after it.
bool reopened(ConsoleCapture& console) {
    const auto text = console.text();
    const auto lost = text.find("screen capture lost: ");
    // The new start must come after the loss message, not before it.
    return lost != std::string::npos && text.find("screen start\n", lost) != std::string::npos;
}
}  // namespace

// The X server goes away under a running capture and comes back: the capture comes back
// by itself, without a new start, and nothing on the way ends the process.
TEST_F(ScreenCapture, XServerRestartReopensTheCapture) {
    const char* servers = std::getenv("QV_TEST_SERVERS");
    // Skipped unless the test-servers script is named, because only that script can stop and start
    // the X server.
    if (!servers) GTEST_SKIP() << "needs scripts/test-servers to restart the X server";
    ConsoleCapture console;
    screen::ScreenSource screen(x11());
    auto& colours = screen.colours();
    auto found = displays();
    ASSERT_FALSE(found.empty());
    screen.start(found[0]);
    screen.settle();

    shell(std::string(servers) + " stop display");
    // Listing fails while the server is down, which shows the stop took effect before the restart.
    EXPECT_FALSE(x11()->list_displays());
    shell(std::string(servers) + " start display");
    EXPECT_TRUE(eventually([&] { return reopened(console); }, 8s)) << console.text();
    paint(0, 0, 1920, 1080, 9, 8, 7);
    EXPECT_TRUE(published(colours, {9, 8, 7}, 3s));
}

// Against the desktop portal of the test script's Wayland session: sway, headless, one
// output, shared without a dialog.
class PortalCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // Needs both a Wayland session and the test-servers script, which colour() runs.
        REQUIRE_SERVER(std::getenv("WAYLAND_DISPLAY") && std::getenv("QV_TEST_SERVERS"), "QV_REQUIRE_PORTAL",
                       "a Wayland session with a desktop portal");
    }

    // Asks the test-servers script to fill the output with the colour given as six hex digits.
    static void colour(const char* hex) { shell(std::string(std::getenv("QV_TEST_SERVERS")) + " colour " + hex); }

    // A cast that does not start is opened anew after some seconds: room for one such.
    static bool published(const rt::Latest<ColourBytes>& colours, const ColourBytes& expected) {
        return eventually([&] { return colours.newest() == expected; }, 15s);
    }
};

TEST_F(PortalCapture, TheSharedOutputIsListedAndItsColourPublished) {
    auto server = screen::make_portal_display_server();
    auto found = server->list_displays();
    ASSERT_TRUE(found) << found.error().text;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((std::tuple{(*found)[0].width, (*found)[0].height}), (std::tuple{1920u, 1080u}));

    screen::ScreenSource screen(server);
    auto& colours = screen.colours();
    screen.start(std::nullopt);
    colour("102030");
    // Each pair of hex digits becomes one published byte: 102030 gives 0x10, 0x20, 0x30.
    EXPECT_TRUE(published(colours, {0x10, 0x20, 0x30}));
    colour("c0ffee");
    EXPECT_TRUE(published(colours, {0xc0, 0xff, 0xee}));
}

// The user's answer is kept as the portal's restore token under XDG_STATE_HOME, and the
// next session hands it back: a token the portal does not know is replaced by a new one,
// and the token it gave is honoured (no new dialog, the same token again).
TEST_F(PortalCapture, ThePermissionIsKeptForTheNextStart) {
    const char* state = std::getenv("XDG_STATE_HOME");
    ASSERT_NE(state, nullptr);
    const std::string token_file = std::string(state) + "/qv-driver/screen-cast-restore-token";
    // Reads the token file's whole text, trailing newline included, or an empty string when the
    // file is missing.
    const auto token = [&] { return shell("cat '" + token_file + "' 2>/dev/null"); };
    // Seeds the file with a token the portal never gave. echo writes it with a trailing newline.
    shell("mkdir -p '" + std::string(state) + "/qv-driver' && echo unknown-token > '" + token_file + "'");
    ASSERT_TRUE(screen::make_portal_display_server()->list_displays());
    const auto granted = token();
    EXPECT_NE(granted, "unknown-token\n");
    EXPECT_FALSE(granted.empty());
    ASSERT_TRUE(screen::make_portal_display_server()->list_displays());
    // The second listing hands the granted token back, and the file keeps it unchanged.
    EXPECT_EQ(token(), granted);
}

TEST_F(PortalCapture, CompositorRestartReopensTheCapture) {
    ConsoleCapture console;
    screen::ScreenSource screen(screen::make_portal_display_server());
    auto& colours = screen.colours();
    screen.start(std::nullopt);
    colour("010203");
    ASSERT_TRUE(published(colours, {1, 2, 3})) << console.text();

    shell(std::string(std::getenv("QV_TEST_SERVERS")) + " restart display");
    // A restart of the whole display session gets up to 45 s to show a loss and a new start.
    EXPECT_TRUE(eventually([&] { return reopened(console); }, 45s)) << console.text();
    colour("040506");
    EXPECT_TRUE(published(colours, {4, 5, 6})) << console.text();
}

// Without a portal the screen source says why once and publishes nothing.
TEST(PortalMissing, IsAClearFailure) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string previous = saved ? saved : "";
    // Points the session bus address at a socket path that does not exist, so connecting to the
    // bus fails. The old value is restored at the end.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    auto displays = screen::make_portal_display_server()->list_displays();
    ASSERT_FALSE(displays);
    EXPECT_NE(displays.error().text.find("D-Bus session bus"), std::string::npos) << displays.error().text;
    {
        ConsoleCapture console;
        screen::ScreenSource screen(screen::make_portal_display_server());
        auto& colours = screen.colours();
        screen.start(std::nullopt);
        screen.settle();
        // The console shows the same two lines as without X, and no colour is ever published.
        EXPECT_EQ(console.text(), "get primary screen err! " + displays.error().text + "\n______ dsdsds  0\n");
        EXPECT_TRUE(colours.newest().empty());
    }
    if (saved)
        setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
