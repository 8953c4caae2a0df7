/*
 * Gives a fuzz process its own folder, environment and silenced loggers, and hands input bytes to
 * files or to a thread with a chosen stack size. init(), scratch() and the exit handler share one
 * path, which stays empty until init() has made the folder, so init() has to run before scratch()
 * is of use. A folder, thread or file that cannot be made is reported by an exception.
 */
#include "fuzz_support.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/logger.h"

namespace caldrix::fuzz {

namespace {

std::filesystem::path& scratch_folder() {
    static std::filesystem::path folder;
    return folder;
}

void remove_scratch() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error, which would
    // terminate the process from an exit handler.
    std::filesystem::remove_all(scratch_folder(), ec);
}

}  // namespace

void init() {
    if (!scratch_folder().empty()) return;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the string must be
    // writable and afterwards holds the real path.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/caldrix-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
    scratch_folder() = pattern;
    // Registered after the static path was constructed: exit works in reverse order, so the path
    // still exists when the handler reads it.
    std::atexit(remove_scratch);

    const auto home = scratch_folder() / "home";
    std::filesystem::create_directories(home / ".config");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("KICAD_CONFIG_HOME", (home / ".config" / "kicad" / "9.0").c_str(), 1);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                             "CALDRIX_DEPLOYMENT"})
        ::unsetenv(name);

    LoggerFactory::initialize_in(scratch_folder() / "logs");
    for (const char* name : {LoggerFactory::DEFAULT_NAME, "configManager", "jwt_helper", "caldrixAPI",
                             "caldrixHandler", "kicadWrapper", "caldrixExtractor"})
        LoggerFactory::get_logger(name)->set_level(spdlog::level::off);
}

void run_on_small_stack(std::size_t stack_bytes, void (*work)(const std::uint8_t*, std::size_t),
                        const std::uint8_t* data, std::size_t size) {
    // pthread_create passes a single pointer, hence the bundle. It lives in this frame, which the
    // join below keeps alive until work returns.
    struct Call {
        void (*work)(const std::uint8_t*, std::size_t);
        const std::uint8_t* data;
        std::size_t size;
    } call{work, data, size};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread;
    const int error = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            auto* c = static_cast<Call*>(argument);
            c->work(c->data, c->size);
            return nullptr;
        },
        &call);
    pthread_attr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start a thread");
    pthread_join(thread, nullptr);
}

const std::filesystem::path& scratch() {
    return scratch_folder();
}

void write_file(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + file.string());
    // An empty input skips fwrite and leaves an empty file, since "wb" has already truncated it.
    if (size != 0 && std::fwrite(data, 1, size, out) != size) {
        std::fclose(out);
        throw std::runtime_error("cannot write " + file.string());
    }
    std::fclose(out);
}

}  // namespace caldrix::fuzz
