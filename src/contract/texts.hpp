#pragma once

// The binding texts of the service, in one place. The configuration application and
// users' scripts match these console lines and error texts, so each stays byte for byte
// as it is, odd spellings and all. A line is written as the prefix given here followed by
// what its comment says (nothing, when it says nothing). New diagnostics are not binding
// and do not belong here.

namespace text {

// ---- Console lines on standard output --------------------------------------------------

// Start-up: the listening address, a server error (then exit status 1), a server that
// stopped without error.
inline constexpr char kAddress[] = "addr :: ";
inline constexpr char kServerError[] = "err ==== ";
inline constexpr char kServerStopped[] = "HHHHHHHHHHH";

// A stream whose client went away, found at the next message for its kind; then "channel closed".
inline constexpr char kSenderError[] = "sender errrrr ";
// Every readMsg call: then a rendering of the request (metadata, message, extensions).
inline constexpr char kGotRequest[] = "Got a request: ";
// setLightType for a path that is not open: then the error text in double quotes.
inline constexpr char kLightPathError[] = "EEEE ";

// Discovery: a hot-plug event (then "Add" or "Remove"), the watcher's end, each refresh.
inline constexpr char kHotplugEvent[] = "______________________!!!!!!!!!!!!!!!";
inline constexpr char kDetectionOver[] = "!!!!!!!! errr DETECT OVERRRRR";
inline constexpr char kRefresh[] = "RREEEEFFFFRRREEESSSSHHHHHH";

// Registration: each then the error text, or the id in decimal.
inline constexpr char kRemovePublishFailed[] = "EEEEEEEEEEE ";
inline constexpr char kOpenKeyboardFailed[] = "open normal err : ";
inline constexpr char kOpenVendorFailed[] = "open vender err : ";
inline constexpr char kKeyboardId[] = "id ====  ";
inline constexpr char kKeyboardIdFailed[] = "get id err == ";
inline constexpr char kKeyboardPublishFailed[] = "!!!EEEE  sendddd   --->>  ";
inline constexpr char kVendorPublishFailed[] = "EEEE ______ ";

// A vendor report: then the 65 bytes as a byte-string literal, b"...".
inline constexpr char kVendorReport[] = "A ::::: ";
// Each vendor message: then its kind ("Start", "SystemSwitch(Mac)", ...).
inline constexpr char kVendorMessage[] =
    "LLLLLLLLLLLLLLOOOOOOOOOOOOOOOOOOCCCCCCCCC ____________ cccccccccccccccccccccccc___";
// A vendor Start: then the number of open activities.
inline constexpr char kVendorActivities[] = "VVVEEENNNDDDERRRR  ";
// After each vendor message has been handled.
inline constexpr char kVendorHandled[] = "HHHHHHHHHHHHHHHHHH";

// Light modes: each then the error text, or the mode ("Music2", "Screen(1)", ...).
inline constexpr char kLightQueryFailed[] = "handle_light err ";
inline constexpr char kLightType[] = "LIGHT TYPE  == ";
inline constexpr char kDisplayListFailed[] = "CAPTURE SCREEN EEEErrr EEEErrr  ";
inline constexpr char kMusicSendFailed[] = "music send err ";
inline constexpr char kScreenSendFailed[] = "screen send err ";

// Music source: each then the error text, or the channel count.
inline constexpr char kCaptureRunning[] = "STREAM IS NOT NULLLLL";
inline constexpr char kCaptureConfigFailed[] = "capl support config s errr ";
inline constexpr char kNoCaptureConfig[] = "no supported config?!";
inline constexpr char kCaptureChannels[] = "!!!!!!!!!!  CCCHHHHAAAANNNNNNNEEEELLL   ==== >>>>  ";
inline constexpr char kCaptureStarted[] = "CPAL START";
inline constexpr char kCaptureFailed[] = "err____________ : ";
inline constexpr char kCaptureStopped[] = "CPAL STOP";

// Screen source: then the error text, or the number of displays found.
inline constexpr char kNoPrimaryDisplay[] = "get primary screen err! ";
inline constexpr char kDisplaysFound[] = "______ dsdsds  ";
inline constexpr char kScreenStarted[] = "screen start";
inline constexpr char kScreenStopped[] = "screen stop";

// ---- On the error console ----------------------------------------------------------------

inline constexpr char kRuntimeFailed[] = "Failed building the Runtime";

// ---- Error texts that reach clients (the err fields of sendMsg and readMsg) ---------------

inline constexpr char kPathNotFound[] = "cant find path ";
inline constexpr char kCannotSendToVendor[] = "cant sent msg to vender";
inline constexpr char kCannotReadFromVendor[] = "cant read msg from vender";
inline constexpr char kFrameTooLong[] = "cmd buf lenthg > 64";
inline constexpr char kNotOnline[] = "dev is not online";
inline constexpr char kWaitWriteTimeout[] = "fb wait write 超时";
inline constexpr char kWaitReadTimeout[] = "fb wait read 超时";
// hidapi failures: then the library's message, or the fallback when it has none.
inline constexpr char kHidapiError[] = "hidapi error: ";
inline constexpr char kHidapiNoMessage[] = "hidapi error: (could not get error message)";
// A feature report only partly sent: "...only sent N out of M bytes".
inline constexpr char kPartlySent[] = "Failed to send all data: only sent ";
inline constexpr char kHidapiInitFailed[] = "Failed to initialize hidapi (maybe initialized before?)";
// What a send to a stream or channel whose receiver is gone fails with.
inline constexpr char kChannelClosed[] = "channel closed";

// ---- gRPC statuses ---------------------------------------------------------------------

// INTERNAL, for a request that does not decode: then a description.
inline constexpr char kDecodeFailure[] = "failed to decode Protobuf message: ";
// UNIMPLEMENTED, for a request whose message is compressed.
inline constexpr char kCompressedMessage[] = "Message compressed, compression support not enabled.";

}  // namespace text
