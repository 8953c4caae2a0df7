#pragma once
// What every fuzz target shares: a private scratch folder that stands in for the user's home, quiet
// logging (a log line per input would cost more than the reader under test), and no proxy variables.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace caldrix::fuzz {

// Once per process, from LLVMFuzzerInitialize: makes the scratch folder under TMPDIR (removed at
// exit), points HOME, XDG_CONFIG_HOME and KICAD_CONFIG_HOME into it, unsets the proxy variables, sets
// logging up inside it and silences every logger of the program.
void init();

// The scratch folder made by init().
const std::filesystem::path& scratch();

// Replaces file with the bytes.
void write_file(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size);

// Runs work on a thread with a stack of stack_bytes and waits for it. Readers whose results reach
// recursive code (nlohmann's copy and dump) are fuzzed on the smallest stack the program meets: a
// secondary thread on macOS has 512 KiB, the main thread on Windows 1 MiB. On Linux's 8 MiB an input
// would have to be larger than the fuzzer ever makes it to show the same fault.
void run_on_small_stack(std::size_t stack_bytes, void (*work)(const std::uint8_t*, std::size_t),
                        const std::uint8_t* data, std::size_t size);

inline std::string text_of(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace caldrix::fuzz
