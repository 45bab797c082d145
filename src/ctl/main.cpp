// qv-ctl: looks at and drives the qv-driver service from a shell, over the service's own
// gRPC interface, and shows the device table and its udev rule. Human-readable lines by
// default, JSON with --json; on failure exactly one line on standard error and a status
// that says which failure it was (see `usage`).

#include "discovery/device_tables.hpp"
#include "discovery/udev_rules.hpp"
#include "json.hpp"
#include "service.hpp"

#include <grpc/support/log.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using ctl::Failure;
using ctl::JsonObject;

// Arguments starts with this address, and --address replaces it.
constexpr char kDefaultAddress[] = "localhost:3814";

// ---- Help ------------------------------------------------------------------------------

constexpr char kUsage[] =
    "Usage: qv-ctl [--json] [--address HOST:PORT] COMMAND [ARGUMENTS]\n"
    "Looks at and drives the qv-driver service (gRPC on localhost:3814).\n"
    "\n"
    "Commands:\n"
    "  devices                            list the open devices\n"
    "  watch [devices|vendor|system]...   print device changes, vendor events and system\n"
    "                                     figures as they come (all three by default)\n"
    "  send PATH HEX...                   send a command frame to a device\n"
    "  read PATH                          read the device's answer\n"
    "  exchange PATH HEX...               send a frame, then read the answer\n"
    "  light PATH music|screen [DISPLAY]|off\n"
    "                                     set a keyboard's live lighting\n"
    "  table                              show the device table in force\n"
    "  udev-rule                          print the udev rule for the table in force\n"
    "  trace                              say how to turn the service's HID trace on\n"
    "  help [COMMAND]                     show this help, or a command's\n"
    "\n"
    "Options:\n"
    "  --json              JSON output: one object, one per line for watch\n"
    "  --address HOST:PORT where the service listens (default localhost:3814)\n"
    "  --help              show help (after a command: the command's)\n"
    "  --version           show the version\n"
    "\n"
    "Exit status: 0 done, 1 refused by the service, 2 bad arguments, 3 the service cannot\n"
    "be reached, 4 no device at the path. See qv-ctl(1).";

// Looked up both by `help COMMAND` and by `COMMAND --help`. The keys are the same ten names as
// main's command table, so every command has a text here.
const std::map<std::string, std::string, std::less<>> kCommandHelp = {
    {"devices",
     "Usage: qv-ctl devices [--json]\n"
     "Lists the devices the service has open: path, kind (keyboard, boot, vendor), id,\n"
     "connection, battery and online state (the last two for keyboards behind a 2.4 GHz\n"
     "receiver only). --json: {\"devices\": [{\"path\", \"kind\", \"id\", \"wireless\", \"battery\",\n"
     "\"online\"}, ...]}."},
    {"watch",
     "Usage: qv-ctl watch [devices|vendor|system]... [--count N] [--json]\n"
     "Prints what the service streams, one line each, until interrupted: the device list\n"
     "(first as it is, then after every change), raw reports of keyboards' vendor\n"
     "interfaces, and system figures (every 2 s). Without a stream named, all three.\n"
     "  --count N   stop after N lines\n"
     "--json: one object per line, with \"time\" (UTC) and \"stream\"."},
    {"send",
     "Usage: qv-ctl send PATH HEX... [--checksum 7|8|none] [--json]\n"
     "Sends a command frame (at most 64 bytes; the service pads it to 64) to the keyboard\n"
     "at PATH. HEX: bytes as pairs of hex digits, in one argument or several, spaces,\n"
     "colons and a leading 0x allowed: 05 01, 0501, 05:01.\n"
     "  --checksum 7     the service puts a check sum in byte 7 (default)\n"
     "  --checksum 8     ... in byte 8\n"
     "  --checksum none  no check sum"},
    {"read",
     "Usage: qv-ctl read PATH [--json]\n"
     "Reads the answer of the keyboard at PATH to the frame last sent: 64 bytes, shown as\n"
     "a hex dump (--json: {\"path\", \"answer\"} with the answer as hex)."},
    {"exchange",
     "Usage: qv-ctl exchange PATH HEX... [--checksum 7|8|none] [--json]\n"
     "Sends a frame as `send` does, then reads the answer as `read` does."},
    {"light",
     "Usage: qv-ctl light PATH music|screen [DISPLAY]|off [--json]\n"
     "Sets what the keyboard's lighting follows: the spectrum of the sound being played\n"
     "(music), the colour of a display (screen; DISPLAY counts from 0, the default), or\n"
     "nothing (off)."},
    {"table",
     "Usage: qv-ctl table [--json]\n"
     "Shows the device table in force: the built-in rows, then those of\n"
     "/etc/qv-driver/devices.d/*.toml (in name order) and\n"
     "$XDG_CONFIG_HOME/qv-driver/devices.toml, as the service reads them at start; a file\n"
     "that was skipped, with the reason."},
    {"udev-rule",
     "Usage: qv-ctl udev-rule [--json]\n"
     "Prints the udev rule that lets the user at the seat open the hidraw nodes of every\n"
     "keyboard of the table in force. Install it with:\n"
     "  qv-ctl udev-rule | sudo tee /etc/udev/rules.d/70-qv-driver-local.rules\n"
     "  sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=hidraw"},
    {"trace",
     "Usage: qv-ctl trace [--json]\n"
     "Says how to make the service log every HID transfer, for a bug report."},
    {"help", "Usage: qv-ctl help [COMMAND]\nShows the overview, or a command's help."},
};

// ---- Output ----------------------------------------------------------------------------

void print(std::string_view text) {
    // Writes exactly text.size() bytes, then the newline, and flushes at once. Each line therefore
    // reaches a pipe as soon as it is printed, which matters for watch because it prints until
    // interrupted.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The single stderr line for any failure, prefixed "qv-ctl: ". It returns the failure's status so
// callers can write `return fail(...)` and make it the exit status.
int fail(const Failure& failure) {
    std::fprintf(stderr, "qv-ctl: %s\n", failure.message.c_str());
    return failure.status;
}

int bad_arguments(std::string_view command, const std::string& what) {
    // With a command, the message reads e.g. "qv-ctl: light: wants ...; see qv-ctl light --help".
    // With no command, the prefix is dropped and it points at "qv-ctl --help". The exit status is
    // kBadArguments either way.
    const auto see = command.empty() ? std::string("qv-ctl --help") : "qv-ctl " + std::string(command) + " --help";
    return fail({ctl::kBadArguments, (command.empty() ? "" : std::string(command) + ": ") + what + "; see " + see});
}

// Two lowercase hex digits a byte, high nibble first, with the separator only between bytes. Bytes
// 0x05 0xA1 with " " give "05 a1", and with "" give "05a1".
std::string hex(std::string_view bytes, std::string_view separator = "") {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += separator;
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

// 16 bytes a line, each line led by its offset.
std::string hex_dump(std::string_view bytes) {
    std::string text;
    for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
        char lead[8];
        // Each line starts with its offset as at least two hex digits and two spaces. A 20-byte
        // input gives "00  " followed by 16 bytes, then "10  " followed by the last 4.
        std::snprintf(lead, sizeof lead, "%02zx  ", offset);
        if (offset) text.push_back('\n');
        text += lead + hex(bytes.substr(offset, 16), " ");
    }
    return text;
}

// The UTC form (a full date and time with milliseconds and a trailing Z) goes into JSON. The local
// hours:minutes:seconds.milliseconds form leads human-readable lines.
std::string time_now(bool utc) {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds come from the same `now` as the seconds, so the fraction belongs to that
    // second: 1234567 ms since the epoch gives 567.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    if (utc)
        ::gmtime_r(&seconds, &parts);
    else
        ::localtime_r(&seconds, &parts);
    char text[40];
    const auto length = std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &parts);
    // The milliseconds are written straight after what strftime produced; `length` is where its
    // text ends.
    std::snprintf(text + length, sizeof text - length, utc ? ".%03dZ" : ".%03d", static_cast<int>(millis));
    return text;
}

std::string id_text(std::int32_t id) {
    char text[12];
    // Prints the unsigned 32-bit pattern as eight lowercase hex digits, so a negative id such as
    // -1 shows as ffffffff and not with a minus sign.
    std::snprintf(text, sizeof text, "%08x", static_cast<std::uint32_t>(id));
    return text;
}

// Any type value not listed here shows as "unknown", in both table and JSON output.
const char* kind_name(driver::DevType type) {
    switch (type) {
        case driver::PxrKeyboard: return "keyboard";
        case driver::PxrBoot: return "boot";
        case driver::PxrVender: return "vendor";
        default: return "unknown";
    }
}

const char* event_name(driver::EventType type) {
    switch (type) {
        case driver::Init: return "Init";
        case driver::Add: return "Add";
        case driver::Remove: return "Remove";
        case driver::Change: return "Change";
        default: return "unknown";
    }
}

// Battery and online state mean something only for a keyboard behind a receiver.
bool wireless(const driver::Device& device) { return device.dev_type() == driver::PxrKeyboard && device.is24(); }

// Every device object has the same six keys, with null where a field does not apply. id is set
// only for keyboards, and battery and online only for keyboards behind a receiver.
JsonObject device_json(const driver::Device& device) {
    JsonObject json;
    json.add("path", device.path()).add("kind", kind_name(device.dev_type()));
    if (device.dev_type() == driver::PxrKeyboard)
        json.add("id", id_text(device.id()));
    else
        json.add_null("id");
    json.add("wireless", wireless(device));
    if (wireless(device))
        json.add("battery", device.battery()).add("online", device.is_online());
    else
        json.add_null("battery").add_null("online");
    return json;
}

std::vector<JsonObject> devices_json(const driver::DeviceList& list) {
    std::vector<JsonObject> devices;
    // Keeps the service's order of devices.
    for (const auto& device : list.dev_list()) devices.push_back(device_json(device));
    return devices;
}

// Columns as wide as their widest cell, two spaces apart.
std::string columns(const std::vector<std::vector<std::string>>& rows) {
    // Widths are computed over all rows before any line is built, and rows may have different
    // numbers of cells.
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Cells are padded to the column width plus two spaces, except each row's last cell,
            // so lines have no trailing spaces. Cells "ab" and "abcd" in one column give a width
            // of 4, so "ab" gets 4 - 2 + 2 = 4 spaces.
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        if (!text.empty()) text.push_back('\n');
        text += line;
    }
    return text;
}

std::string devices_table(const driver::DeviceList& list) {
    // An empty list prints this line instead of a lone header.
    if (list.dev_list().empty()) return "no devices";
    std::vector<std::vector<std::string>> rows{{"PATH", "KIND", "ID", "CONNECTION", "BATTERY", "ONLINE"}};
    for (const auto& device : list.dev_list()) {
        const bool keyboard = device.dev_type() == driver::PxrKeyboard;
        // Columns that do not apply show "-". Non-keyboards have no id or connection, and wired
        // keyboards have no battery or online state.
        rows.push_back({device.path(), kind_name(device.dev_type()), keyboard ? id_text(device.id()) : "-",
                        keyboard ? (device.is24() ? "2.4 GHz" : "wired") : "-",
                        wireless(device) ? std::to_string(device.battery()) + " %" : "-",
                        wireless(device) ? (device.is_online() ? "yes" : "no") : "-"});
    }
    return columns(rows);
}

// ---- Arguments -------------------------------------------------------------------------

struct Arguments {
    bool json = false;
    bool help = false;
    // Replaced by --address; every command that talks to the service connects here.
    std::string address = kDefaultAddress;
    std::string command;
    std::vector<std::string> operands;
    // Holds only the options listed in kCommandOptions, keyed with their dashes. A repeated option
    // keeps its last value.
    std::map<std::string, std::string, std::less<>> options;  // command options: name -> value
};

// Options that take a value, and the commands that know them.
const std::map<std::string, std::vector<std::string>, std::less<>> kCommandOptions = {
    {"--checksum", {"send", "exchange"}},
    {"--count", {"watch"}},
};

// The arguments, or the exit status when the process is to end here.
std::variant<Arguments, int> parse_arguments(int argc, char** argv) {
    // Returns the filled Arguments, or the exit status when --version was shown (0) or the
    // arguments were refused.
    Arguments args;
    bool operands_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The first word is the command and the rest are operands. A lone "-" and every argument
        // after "--" count as words, so an operand may start with a dash. Options may stand before
        // or after the command.
        if (operands_only || arg.empty() || arg[0] != '-' || arg == "-") {
            if (args.command.empty())
                args.command = arg;
            else
                args.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            operands_only = true;
            continue;
        }
        std::optional<std::string> value;
        // "--name=value" is split at the first '=', so the value may itself contain '='.
        if (auto equals = arg.find('='); equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        }
        const auto takes_value = arg == "--address" || kCommandOptions.contains(arg);
        if (takes_value && !value) {
            // Error messages name the command only if it came before the offending option, because
            // args.command is whatever has been read so far.
            if (i + 1 >= argc) return bad_arguments(args.command, "option " + arg + " needs a value");
            // The next argument is taken as the value even when it starts with a dash: "--count
            // -5" gives the value "-5", which watch then rejects.
            value = argv[++i];
        }
        // A flag written with '=', such as "--json=1", is refused here, before the flag is looked
        // at.
        if (!takes_value && value) return bad_arguments(args.command, "option " + arg + " takes no value");
        if (arg == "--json")
            args.json = true;
        else if (arg == "--help" || arg == "-h")
            args.help = true;
        else if (arg == "--version") {
            // Prints and ends at once; arguments after --version are never read.
            print("qv-ctl " QV_VERSION);
            return 0;
        } else if (arg == "--address")
            args.address = *value;
        else if (kCommandOptions.contains(arg))
            args.options[arg] = *value;
        else
            return bad_arguments(args.command, "unknown option '" + arg + "'");
    }
    // Checked only after the loop, since an option may precede its command: "qv-ctl --count 3
    // watch" is accepted, and "qv-ctl --count 3 devices" is refused. at() finds every key here,
    // because options only holds names from kCommandOptions.
    for (const auto& [option, value] : args.options) {
        const auto& commands = kCommandOptions.at(option);
        if (std::find(commands.begin(), commands.end(), args.command) == commands.end())
            return bad_arguments(args.command, "option " + option + " does not apply here");
    }
    return args;
}

// Bytes from pairs of hex digits; spaces, colons and a leading 0x in each argument allowed.
std::optional<std::string> parse_hex(const std::vector<std::string>& words, std::string& bad) {
    std::string bytes;
    for (const auto& word : words) {
        std::string digits;
        std::string_view rest = word;
        // Only a 0x at the start of each argument is dropped; spaces and colons are skipped
        // anywhere in it.
        if (rest.starts_with("0x") || rest.starts_with("0X")) rest.remove_prefix(2);
        for (char c : rest) {
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits.push_back(c);
            else if (c != ' ' && c != ':') {
                bad = "'" + word + "' is not hex";
                return std::nullopt;
            }
        }
        // Digits pair up across spaces within one argument, so "0 5 0 1" gives 05 01. The digit
        // count of each argument must be even on its own, so "05 1" fails, while "05" "01" as two
        // arguments works.
        if (digits.size() % 2 != 0) {
            bad = "'" + word + "' is not whole bytes (two hex digits each)";
            return std::nullopt;
        }
        for (std::size_t i = 0; i < digits.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    // Reached when no hex arguments follow the path, or when they hold no digits, as in a lone
    // "0x".
    if (bytes.empty()) bad = "no frame given";
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

// ---- Commands --------------------------------------------------------------------------

int devices(const Arguments& args) {
    // Opens the connection only after the arguments are checked, so a bad argument never needs the
    // service.
    if (!args.operands.empty()) return bad_arguments("devices", "takes no operands");
    ctl::Service service(args.address);
    auto list = service.devices();
    if (auto* failure = std::get_if<Failure>(&list)) return fail(*failure);
    const auto& devices = std::get<driver::DeviceList>(list);
    print(args.json ? JsonObject().add("devices", devices_json(devices)).text() : devices_table(devices));
    return 0;
}

// The streams of `watch`, each read on a thread of its own; lines never interleave, and
// the first failure (or the count reached) ends them all.
class Watch {
public:
    // count is the --count limit, or empty for no limit.
    Watch(ctl::Service& service, bool json, std::optional<long> count) : service_(service), json_(json), left_(count) {}

    // open is the stub method that starts one server-streaming call. Each call to stream starts
    // one thread, and all calls must come before wait().
    template <class Item>
    void stream(std::unique_ptr<grpc::ClientReader<Item>> (driver::DriverGrpc::Stub::*open)(grpc::ClientContext*,
                                                                                            const driver::Empty&),
                std::string name) {
        grpc::ClientContext* context = nullptr;
        {
            // The lock is needed because an earlier stream's thread may already be in finish(),
            // walking contexts_. The context is created and stored under the lock, so finish()
            // cancels it even if this call has not started yet.
            std::lock_guard guard(lock_);  // an earlier stream may be cancelling them all
            contexts_.push_back(ctl::stream_context());
            // The raw pointer stays valid while the thread runs, because the unique_ptr in
            // contexts_ owns the context and the vector is never shrunk.
            context = contexts_.back().get();
        }
        threads_.emplace_back([this, open, name, context] {
            auto reader = (service_.stub().*open)(context, driver::Empty{});
            Item item;
            // Reads until the call ends, fails or is cancelled, or until emit reports that the
            // watch is over.
            while (reader->Read(&item))
                if (!emit(render(item, name))) break;
            auto status = reader->Finish();
            std::lock_guard guard(lock_);
            // finished_ already set means the count was reached or another stream ended first.
            // This stream's status is then only the effect of the cancel and is dropped, so the
            // first cause is the one reported.
            if (finished_) return;
            // A stream that the service closes normally still counts as a failure (kRefused),
            // since watch runs until interrupted or counted out.
            failure_ = status.ok() ? Failure{ctl::kRefused, "the service ended the " + name + " stream"}
                                   : service_.failure(status);
            finish();
        });
    }

    int wait() {
        // Returns only when every stream thread has ended, through the count, a failure or the
        // cancels from finish().
        for (auto& thread : threads_) thread.join();
        // Status 0 when the count ended the watch; otherwise the first failure's message and
        // status.
        return failure_ ? fail(*failure_) : 0;
    }

private:
    // False once the watch is over.
    bool emit(const std::string& line) {
        // Printing under the lock keeps lines from different threads whole and in one order.
        std::lock_guard guard(lock_);
        if (finished_) return false;
        print(line);
        // The line that brings left_ to 0 ends the watch: with --count 3, the third printed line
        // calls finish(), whichever stream printed it.
        if (left_ && --*left_ <= 0) finish();
        return !finished_;
    }

    // Called with lock_ held. Cancelling every context makes the other threads' Read return false,
    // so their loops end and wait() can join them.
    void finish() {
        finished_ = true;
        for (auto& context : contexts_) context->TryCancel();
    }

    std::string stamp(JsonObject& json, const std::string& name) const {
        // Fills the JSON time and stream fields and returns the human prefix, so each render can
        // build either form.
        json.add("time", time_now(true)).add("stream", name);
        return time_now(false) + " " + name;
    }

    std::string render(const driver::DeviceList& list, const std::string& name) const {
        JsonObject json;
        auto line = stamp(json, name);
        if (json_) return json.add("event", event_name(list.type())).add("devices", devices_json(list)).text();
        // Gives e.g. "12:00:00.123 devices Add: /dev/hidraw3 (keyboard 0000abcd, battery 80 %,
        // online)", with the devices comma-separated.
        line += std::string(" ") + event_name(list.type()) + ":";
        if (list.dev_list().empty()) line += " no devices";
        for (int i = 0; i < list.dev_list_size(); ++i) {
            const auto& device = list.dev_list(i);
            line += (i ? ", " : " ") + device.path() + " (" + kind_name(device.dev_type());
            if (device.dev_type() == driver::PxrKeyboard) line += " " + id_text(device.id());
            if (wireless(device))
                line += std::string(", battery ") + std::to_string(device.battery()) + " %, " +
                        (device.is_online() ? "online" : "offline");
            line += ")";
        }
        return line;
    }

    std::string render(const driver::VenderRaw& raw, const std::string& name) const {
        JsonObject json;
        auto line = stamp(json, name);
        // JSON carries the raw report as unbroken hex; the human line spaces the bytes out.
        return json_ ? json.add("raw", hex(raw.raw())).text() : line + " " + hex(raw.raw(), " ");
    }

    std::string render(const driver::SystemInfo& info, const std::string& name) const {
        JsonObject json;
        auto line = stamp(json, name);
        if (json_)
            return json.add("cpu", double(info.cpu_usage()))
                .add("memory", double(info.memory_usage()))
                .add("disk", double(info.disk_usage()))
                .add("temperature", double(info.temperature()))
                .add("net_sent", info.net_sent())
                .add("net_received", info.net_received())
                .text();
        const auto figure = [](float value, const char* unit) {
            // The human line shows a non-finite figure as "-", as the JSON form shows null.
            if (!std::isfinite(value)) return std::string("-");
            char text[32];
            std::snprintf(text, sizeof text, "%.1f %s", value, unit);
            return std::string(text);
        };
        return line + " cpu " + figure(info.cpu_usage(), "%") + ", memory " + figure(info.memory_usage(), "%") +
               ", disk " + figure(info.disk_usage(), "%") + ", temperature " + figure(info.temperature(), "C") +
               ", sent " + std::to_string(info.net_sent()) + " B, received " + std::to_string(info.net_received()) +
               " B";
    }

    ctl::Service& service_;
    const bool json_;
    // Both the stream threads and emit/finish take this lock.
    std::mutex lock_;  // guards the output, left_, finished_, failure_ and contexts_
    std::optional<long> left_;
    bool finished_ = false;
    std::optional<Failure> failure_;
    // One a stream; cancelled before its call starts, a context cancels the call when it does.
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts_;
    // Touched only by the thread that calls stream() and wait().
    std::vector<std::thread> threads_;
};

int watch(const Arguments& args) {
    std::optional<long> count;
    if (auto option = args.options.find("--count"); option != args.options.end()) {
        char* end = nullptr;
        // The empty check matters because strtol on "" leaves end on the terminator and returns 0.
        // The other checks reject trailing text such as "3x" and values below 1.
        count = std::strtol(option->second.c_str(), &end, 10);
        if (option->second.empty() || *end != '\0' || *count < 1)
            return bad_arguments("watch", "--count wants a whole number from 1");
    }
    std::vector<std::string> streams = args.operands;
    // With no stream named, all three are watched.
    if (streams.empty()) streams = {"devices", "vendor", "system"};
    for (const auto& name : streams)
        if (name != "devices" && name != "vendor" && name != "system")
            return bad_arguments("watch", "unknown stream '" + name + "' (devices, vendor, system)");
    ctl::Service service(args.address);
    Watch watching(service, args.json, count);
    // Only membership counts, so the order of names does not matter and a name given twice opens
    // one stream.
    const auto wanted = [&](const char* name) {
        return std::find(streams.begin(), streams.end(), name) != streams.end();
    };
    if (wanted("devices")) watching.stream(&driver::DriverGrpc::Stub::watchDevList, "devices");
    if (wanted("vendor")) watching.stream(&driver::DriverGrpc::Stub::watchVender, "vendor");
    if (wanted("system")) watching.stream(&driver::DriverGrpc::Stub::watchSystemInfo, "system");
    return watching.wait();
}

// The wire's check_sum_type for --checksum.
std::optional<int> check_sum_type(const Arguments& args) {
    auto option = args.options.find("--checksum");
    // The help numbers become the wire values: byte 7 or no option gives 0, byte 8 gives 1, and
    // none gives 2. Any other text gives nullopt.
    if (option == args.options.end() || option->second == "7") return 0;
    if (option->second == "8") return 1;
    if (option->second == "none") return 2;
    return std::nullopt;
}

// send, read and exchange.
int relay(const Arguments& args) {
    // send only sends, read only reads, and exchange does both, sending first.
    const bool sends = args.command != "read", reads = args.command != "send";
    if (args.operands.empty()) return bad_arguments(args.command, "no device path given");
    const auto& path = args.operands[0];
    std::string frame;
    if (sends) {
        std::string bad;
        // Every operand after the path is part of the frame.
        auto bytes = parse_hex({args.operands.begin() + 1, args.operands.end()}, bad);
        if (!bytes) return bad_arguments(args.command, bad);
        frame = *bytes;
    } else if (args.operands.size() > 1) {
        return bad_arguments(args.command, "takes only the device path");
    }
    // read is checked too, but parse_arguments has already refused --checksum for it, so read
    // always gets the default, which it never uses.
    const auto check_sum = check_sum_type(args);
    if (!check_sum) return bad_arguments(args.command, "--checksum is 7, 8 or none");

    ctl::Service service(args.address);
    JsonObject json;
    // One JSON object collects path, then sent, then answer. For exchange it is printed once,
    // after the answer.
    json.add("path", path);
    if (sends) {
        auto sent = service.send(path, frame, *check_sum);
        if (auto* failure = std::get_if<Failure>(&sent)) return fail(*failure);
        json.add("sent", hex(frame));
        // Without --json the sent line is printed at once, for exchange too, ahead of the hex
        // dump; --json prints here only for send.
        if (!args.json)
            print("sent " + std::to_string(frame.size()) + (frame.size() == 1 ? " byte to " : " bytes to ") + path);
        else if (!reads)
            print(json.text());
        if (!reads) return 0;
    }
    // If reading fails after a successful send in exchange, the human form has already printed the
    // sent line, but the JSON form prints nothing.
    auto answer = service.read(path);
    if (auto* failure = std::get_if<Failure>(&answer)) return fail(*failure);
    const auto& bytes = std::get<std::string>(answer);
    print(args.json ? json.add("answer", hex(bytes)).text() : hex_dump(bytes));
    return 0;
}

int light(const Arguments& args) {
    const auto& ops = args.operands;
    if (ops.size() < 2) return bad_arguments("light", "wants a device path and a mode (music, screen or off)");
    // The wire's lighting types: 0 music, 1 screen, 2 off.
    int type = 0;
    std::uint32_t display = 0;
    // music and off take no further word, and screen takes at most one, so "music 1" falls to the
    // error below.
    if (ops[1] == "music" && ops.size() == 2) {
        type = 0;
    } else if (ops[1] == "off" && ops.size() == 2) {
        type = 2;
    } else if (ops[1] == "screen" && ops.size() <= 3) {
        type = 1;
        if (ops.size() == 3) {
            char* end = nullptr;
            const auto index = std::strtoul(ops[2].c_str(), &end, 10);
            // The digit check on the first character rejects the sign and leading space that
            // strtoul would accept. Without it, "-1" would wrap around to a huge index. The range
            // check keeps the value within uint32.
            if (ops[2].empty() || *end != '\0' || !std::isdigit(static_cast<unsigned char>(ops[2][0])) ||
                index > 0xFFFFFFFFul)
                return bad_arguments("light", "the display is a number from 0: '" + ops[2] + "'");
            display = static_cast<std::uint32_t>(index);
        }
    } else {
        return bad_arguments("light", "the mode is music, screen [DISPLAY] or off");
    }
    ctl::Service service(args.address);
    // The service answers every setLightType alike, found or not: look first.
    auto list = service.devices();
    if (auto* failure = std::get_if<Failure>(&list)) return fail(*failure);
    const auto& devices = std::get<driver::DeviceList>(list).dev_list();
    // The path must match the service's path exactly.
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.path() == ops[0]; });
    if (device == devices.end())
        return fail({ctl::kNoDevice, "no device at '" + ops[0] + "'; qv-ctl devices lists them"});
    // Only keyboards are sent the setting; a boot or vendor interface is refused here with
    // kRefused.
    if (device->dev_type() != driver::PxrKeyboard)
        return fail({ctl::kRefused, "'" + ops[0] + "' is a " + kind_name(device->dev_type()) +
                                        " interface; lighting is set on a keyboard's command interface"});
    auto set = service.set_light(ops[0], type, display);
    if (auto* failure = std::get_if<Failure>(&set)) return fail(*failure);
    const std::string mode = ops[1];
    if (args.json) {
        JsonObject json;
        json.add("path", ops[0]).add("light", mode);
        // display appears in the JSON only for screen.
        if (type == 1) json.add("display", display);
        print(json.text());
    } else {
        print(ops[0] + ": lighting " +
              (type == 1   ? "follows display " + std::to_string(display)
               : type == 0 ? std::string("follows the music")
                           : std::string("off")));
    }
    return 0;
}

std::string usb_id(std::uint16_t id) {
    char text[8];
    // Four lowercase hex digits: 0x1a2 gives "01a2".
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

std::string rows_summary(const qv::SupportTable& rows) {
    const auto count = [](std::size_t n, const char* one, const char* many) {
        // Chooses singular or plural, e.g. "1 keyboard row, 0 boot-mode rows, 2 vendor shapes".
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return count(rows.support.size(), "keyboard row", "keyboard rows") + ", " +
           count(rows.boot.size(), "boot-mode row", "boot-mode rows") + ", " +
           count(rows.vendor.size(), "vendor shape", "vendor shapes");
}

int table(const Arguments& args) {
    if (!args.operands.empty()) return bad_arguments("table", "takes no operands");
    // Reads the table files here with the same loader and default locations, rather than asking
    // the service, so the result shows the files as they are now.
    const auto tables = qv::load_device_tables(qv::default_table_locations());
    if (args.json) {
        std::vector<JsonObject> sources, rows;
        for (const auto& source : tables.sources) {
            JsonObject json;
            json.add("name", source.name);
            // A skipped source lists the line and reason of its fault; one that was read has
            // skipped null.
            if (source.fault)
                json.add("skipped", JsonObject().add("line", source.fault->line).add("fault", source.fault->what));
            else
                json.add_null("skipped");
            sources.push_back(json);
            // The support list is named "support" in JSON and "keyboard" in the text table.
            for (const auto& [list, from] :
                 {std::pair{"support", &source.rows.support}, std::pair{"boot", &source.rows.boot}})
                for (const auto& row : *from)
                    rows.push_back(JsonObject()
                                       .add("list", list)
                                       .add("vid", usb_id(row.vid))
                                       .add("pid", usb_id(row.pid))
                                       .add("usage", row.usage)
                                       .add("usage_page", row.usage_page)
                                       .add("interface_number", row.interface_number)
                                       .add("report_id", row.report_id)
                                       .add("source", source.name));
            // Vendor shapes match on usage and interface only, so vid, pid and report_id are null,
            // and their list name is written "vender".
            for (const auto& shape : source.rows.vendor)
                rows.push_back(JsonObject()
                                   .add("list", "vender")
                                   .add_null("vid")
                                   .add_null("pid")
                                   .add("usage", shape.usage)
                                   .add("usage_page", shape.usage_page)
                                   .add("interface_number", shape.interface_number)
                                   .add_null("report_id")
                                   .add("source", source.name));
        }
        print(JsonObject().add("sources", sources).add("rows", rows).text());
        return 0;
    }
    // Two tables: sources in reading order, indented and each followed by its row summary or skip
    // reason, then every row with its source's name.
    std::vector<std::vector<std::string>> source_rows,
        rows{{"KIND", "VID:PID", "USAGE PAGE", "USAGE", "INTERFACE", "SOURCE"}};
    const auto page = [](std::uint16_t usage_page) { return "0x" + usb_id(usage_page); };
    for (const auto& source : tables.sources) {
        source_rows.push_back({"  " + source.name,
                               source.fault ? "skipped: " + qv::skipped_file_line(source) : rows_summary(source.rows)});
        for (const auto& [kind, from] :
             {std::pair{"keyboard", &source.rows.support}, std::pair{"boot", &source.rows.boot}})
            for (const auto& row : *from)
                rows.push_back({kind, usb_id(row.vid) + ":" + usb_id(row.pid), page(row.usage_page),
                                std::to_string(row.usage), std::to_string(row.interface_number), source.name});
        for (const auto& shape : source.rows.vendor)
            rows.push_back({"vendor", "(any keyboard)", page(shape.usage_page), std::to_string(shape.usage),
                            std::to_string(shape.interface_number), source.name});
    }
    // A blank line separates the two tables.
    print("Sources, in the order read:\n" + columns(source_rows) + "\n\n" + columns(rows));
    return 0;
}

int udev_rule(const Arguments& args) {
    if (!args.operands.empty()) return bad_arguments("udev-rule", "takes no operands");
    // Loads the tables the same way as `table`, so the rule covers the same rows.
    const auto tables = qv::load_device_tables(qv::default_table_locations());
    std::string from;
    for (const auto& source : tables.sources) {
        if (source.fault)
            std::fprintf(stderr, "qv-ctl: %s\n", qv::skipped_file_line(source).c_str());
        else
            from += (from.empty() ? "" : ", ") + source.name;
    }
    // The rule's comment names every file actually read, comma-separated.
    const auto rule = qv::udev_rules(tables.table, "Generated by qv-ctl udev-rule from the device tables " + from +
                                                       "; generate it again after changing a table.");
    if (args.json)
        print(JsonObject().add("rule", rule).text());
    else
        std::fputs(rule.c_str(), stdout);
    return 0;
}

// The "~" is printed for the user's shell to expand; nothing here expands it.
constexpr char kDropInFolder[] = "~/.config/systemd/user/qv-driver.service.d";
constexpr char kDropIn[] = "[Service]\nEnvironment=QV_DRIVER_TRACE=1\n";

// Only prints instructions; it changes no file and does not contact the service.
int trace(const Arguments& args) {
    if (!args.operands.empty()) return bad_arguments("trace", "takes no operands");
    if (args.json) {
        // The JSON form gives the same facts as separate fields, for a script to act on.
        print(JsonObject()
                  .add("option", "--trace")
                  .add("environment", "QV_DRIVER_TRACE=1")
                  .add("unit", "qv-driver.service")
                  .add("drop_in", std::string(kDropInFolder) + "/trace.conf")
                  .add("drop_in_text", kDropIn)
                  .text());
        return 0;
    }
    print(std::string("The service logs every HID transfer (open, feature report out and in, input report)\n"
                      "as hex, with a time stamp and the device path, when started with --trace or with\n"
                      "QV_DRIVER_TRACE=1 in its environment. The lines go to its standard output, which is\n"
                      "the journal when systemd runs it.\n"
                      "\n"
                      "Turn it on for the user unit with a drop-in:\n"
                      "  mkdir -p ") +
          kDropInFolder + "\n" + "  printf '[Service]\\nEnvironment=QV_DRIVER_TRACE=1\\n' > " + kDropInFolder +
          "/trace.conf\n" +
          "  systemctl --user daemon-reload && systemctl --user restart qv-driver.service\n"
          "(or: systemctl --user edit qv-driver.service, add the two lines, restart).\n"
          "\n"
          "Reproduce the problem, then collect the lines:\n"
          "  journalctl --user -u qv-driver.service --since '-10 min' > qv-driver-trace.txt\n"
          "\n"
          "Turn it off again:\n"
          "  rm " +
          kDropInFolder + "/trace.conf\n" +
          "  systemctl --user daemon-reload && systemctl --user restart qv-driver.service\n"
          "\n"
          "Running the service by hand instead: qv-driver --trace");
    return 0;
}

int help(const Arguments& args) {
    // Only the first operand is looked at; any further ones are ignored.
    if (args.operands.empty()) {
        print(kUsage);
        return 0;
    }
    auto found = kCommandHelp.find(args.operands[0]);
    // Refused with no command in the message, so it points at the general help.
    if (found == kCommandHelp.end()) return bad_arguments("", "unknown command '" + args.operands[0] + "'");
    print(found->second);
    return 0;
}

// gRPC's own log lines would break the one-line rule for failures; GRPC_VERBOSITY set in
// the environment brings them back.
void quiet_grpc_log(gpr_log_func_args*) {}

}  // namespace

int main(int argc, char** argv) {
    // Setting GRPC_VERBOSITY in the environment keeps gRPC's own logging.
    if (!std::getenv("GRPC_VERBOSITY")) gpr_set_log_function(quiet_grpc_log);
    // The service is on this machine: the system's resolver (hosts file and all) is the
    // one to ask, not gRPC's own DNS client.
    ::setenv("GRPC_DNS_RESOLVER", "native", 0);
    // Returns early for --version and for refused arguments, before any connection is made.
    auto parsed = parse_arguments(argc, argv);
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    auto& args = std::get<Arguments>(parsed);

    if (args.command.empty()) {
        // With no command, --help alone shows the overview; anything else is an error.
        if (args.help) return help(args);
        return bad_arguments("", "no command given");
    }
    // With a command, --help shows that command's help and does not run it, even for a command
    // whose arguments would be refused.
    if (args.help) {
        auto found = kCommandHelp.find(args.command);
        if (found == kCommandHelp.end()) return bad_arguments("", "unknown command '" + args.command + "'");
        print(found->second);
        return 0;
    }
    using Command = int (*)(const Arguments&);
    // send, read and exchange share relay, which tells them apart by args.command.
    static const std::map<std::string, Command, std::less<>> commands = {
        {"devices", devices}, {"watch", watch}, {"send", relay},          {"read", relay},  {"exchange", relay},
        {"light", light},     {"table", table}, {"udev-rule", udev_rule}, {"trace", trace}, {"help", help},
    };
    auto command = commands.find(args.command);
    if (command == commands.end()) return bad_arguments("", "unknown command '" + args.command + "'");
    // The command's return value is the exit status.
    return command->second(args);
}
