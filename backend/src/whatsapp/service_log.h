// The tail of the local WhatsApp service's log, as the control routes show
// it: where the log file is looked for, and its last lines read from the end
// of the file, so a log of any size costs only the lines shown. Any thread may
// call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::whatsapp {

inline constexpr size_t SERVICE_LOG_LINES = 80;

// The files the log may be in, in the order they are tried: WA_LOG_PATH when
// set, "wa.log" in the data directory, then "data/wa.log" and
// "wa-service/wa.log" under the application's root.
std::vector<std::filesystem::path> service_log_candidates();

// The last `lines` lines of the file, each ending with one line feed (a
// carriage return before it dropped; a last line without a line end stays
// without one). Throws std::runtime_error with the reason when the file
// cannot be read.
std::string read_log_tail(const std::filesystem::path& file, size_t lines);

// The text the log route answers: the tail of the first candidate that
// exists, or the reason there is none.
std::string service_log_text();

}  // namespace kv::whatsapp
