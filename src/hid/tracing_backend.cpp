/*
 * Wraps another backend and writes a console line, "hid <UTC time> <path> <event>", for each open,
 * failed open, transfer that moved bytes or failed, and close. Results pass back unchanged, so
 * callers see the same values as without tracing. trace_switch_on reads an on/off setting from a
 * string.
 */
#include "hid/tracing_backend.hpp"

#include "runtime/console.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace qv {
namespace {

std::string time_stamp() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    // Keeps only the fraction of the current second: 1,500,042 µs since the epoch gives 500042,
    // printed as ".500042".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The form YYYY-MM-DDTHH:MM:SS takes 19 characters and ".ffffffZ" takes 8 more, which fits
    // with the terminator.
    char text[40];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%06lldZ", static_cast<long long>(micros));
    return text;
}

// Lowercase, two digits per byte, separated by single spaces: {0x05, 0xAB} gives "05 ab".
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (auto byte : bytes) {
        if (!text.empty()) text.push_back(' ');
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

void trace(const std::string& path, std::string_view what) {
    console::out("hid " + time_stamp() + " " + path + " " + std::string(what));
}

// The bytes that went through, or the failure.
rt::Result<std::size_t> traced(const std::string& path, std::string_view event, std::span<const std::uint8_t> buffer,
                               rt::Result<std::size_t> result) {
    // Failures are always traced, while a success of 0 bytes writes no line; the shown bytes are
    // capped at the buffer's size.
    if (!result)
        trace(path, std::string(event) + " error: " + result.error().text);
    else if (*result > 0)
        trace(path, std::string(event) + " " + std::to_string(*result) + ": " +
                        hex(buffer.first(std::min(*result, buffer.size()))));
    return result;
}

class TracingHandle final : public HidHandle {
public:
    TracingHandle(std::unique_ptr<HidHandle> inner, std::string path)
        : inner_(std::move(inner)), path_(std::move(path)) {}
    // The close line is written when the handle is destroyed, after any transfers.
    ~TracingHandle() override { trace(path_, "close"); }

    rt::Result<std::size_t> send_feature_report(std::span<const std::uint8_t> report) override {
        return traced(path_, "feature-out", report, inner_->send_feature_report(report));
    }
    rt::Result<std::size_t> get_feature_report(std::span<std::uint8_t> report) override {
        return traced(path_, "feature-in", report, inner_->get_feature_report(report));
    }
    rt::Result<std::size_t> read(std::span<std::uint8_t> report) override {
        return traced(path_, "input", report, inner_->read(report));
    }
    // The interrupt itself is not traced; the read it ends shows up as an input error.
    void interrupt() override { inner_->interrupt(); }
    std::string instance() const override { return inner_->instance(); }

private:
    std::unique_ptr<HidHandle> inner_;
    std::string path_;
};

class TracingBackend final : public HidBackend {
public:
    explicit TracingBackend(std::shared_ptr<HidBackend> inner) : inner_(std::move(inner)) {}

    std::vector<HidInterface> enumerate() override { return inner_->enumerate(); }

    rt::Result<std::unique_ptr<HidHandle>> open(const std::string& raw_path) override {
        auto opened = inner_->open(raw_path);
        if (!opened) {
            trace(raw_path, "open error: " + opened.error().text);
            return opened.error();
        }
        trace(raw_path, "open");
        return std::unique_ptr<HidHandle>(std::make_unique<TracingHandle>(std::move(*opened), raw_path));
    }

private:
    std::shared_ptr<HidBackend> inner_;
};

}  // namespace

std::shared_ptr<HidBackend> make_tracing_backend(std::shared_ptr<HidBackend> inner) {
    return std::make_shared<TracingBackend>(std::move(inner));
}

// Null, "", "0", "no", "false" and "off" mean off, and anything else means on. The comparison is
// case-sensitive, so "OFF" turns tracing on.
bool trace_switch_on(const char* value) {
    if (!value) return false;
    const std::string_view text(value);
    return !(text.empty() || text == "0" || text == "no" || text == "false" || text == "off");
}

}  // namespace qv
