// The platform layer's promises, checked the same way on every system the program is built for:
// the process runner against a small program of ours (tests/platform/child_program.cpp), the locks,
// the atomic file replace, the environment calls and the credential store. Paths hold letters outside
// ASCII throughout, since on Windows those are what a narrow code page loses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/secret_store.h"
#include "platform/thread_exit.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#ifdef _WIN32
#include "platform/windows_text.h"
// After windows.h, whose types it needs.
#include <wincred.h>
#else
#include <signal.h>
#include <sys/resource.h>
#endif

namespace caldrix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string NON_ASCII = "Projekt \xC3\xBC\xCE\xA9 \xE6\x97\xA5";  // "Projekt üΩ 日"

std::string child() {
    return CALDRIX_TEST_CHILD;
}

// A folder inside a temporary one whose name holds letters outside ASCII.
struct UnicodeDir {
    test::TempDir base;
    fs::path path = base.path() / path_from_utf8(NON_ASCII);
    UnicodeDir() { fs::create_directory(path); }
};

std::uintmax_t size_of(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

TEST(ProcessSeam, ArgumentsStreamsAndExitStatusArriveUnchanged) {
    const auto result = run_process(
        {child(), "echo", "a b", "it's", "\"quoted\"", "back\\slash\\", "", "*", "%PATH%", NON_ASCII});
    EXPECT_EQ(result.stdout_text, "[a b][it's][\"quoted\"][back\\slash\\][][*][%PATH%][" + NON_ASCII + "]");
    EXPECT_EQ(result.stderr_text, "err");
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_FALSE(result.timed_out);
}

TEST(ProcessSeam, StandardInputIsEmptyAndTheWorkingFolderMayHoldAnyLetters) {
    const auto input = run_process({child(), "stdin"}, {.timeout = 60s});
    EXPECT_FALSE(input.timed_out) << "the child waited for input";
    EXPECT_EQ(input.stdout_text, "0");

    UnicodeDir dir;
    const auto cwd = run_process({child(), "cwd"}, {.working_dir = dir.path});
    EXPECT_EQ(path_from_utf8(cwd.stdout_text), dir.path);
}

#ifdef _WIN32
TEST(ProcessSeam, TheChildRunsWithoutAConsoleWindowInsideAJob) {
    EXPECT_EQ(run_process({child(), "describe"}).stdout_text, "job=1 console=0");
}
#endif

TEST(ProcessSeam, TheTimeLimitEndsTheChildAndEverythingItStarted) {
    test::TempDir dir;
    const auto heartbeat = dir / "heartbeat";
    ProcessResult result;
    ASSERT_TRUE(test::with_growing_limit(
        "the grandchild's first beat within the limit", 2000ms, [&](std::chrono::milliseconds limit) {
            result = run_process({child(), "parent", path_to_utf8(heartbeat)}, {.timeout = limit});
            return size_of(heartbeat) > 0;
        }));
    EXPECT_TRUE(result.timed_out);
    // The grandchild beats every 20 ms while it lives; a beat begun before the kill may still land.
    std::uintmax_t seen = size_of(heartbeat);
    EXPECT_TRUE(
        test::wait_until("the heartbeat to stay still for 700 ms: the grandchild outlived the limit", [&] {
            std::this_thread::sleep_for(700ms);
            const std::uintmax_t now = size_of(heartbeat);
            const bool still = now == seen;
            seen = now;
            return still;
        }));
}

TEST(ProcessSeam, KillingRunningChildrenEndsTheWait) {
    test::TempDir dir;
    const auto marker = dir / "started";
    std::atomic<bool> returned{false};
    ProcessResult result;
    std::thread runner([&] {
        // Ended only by the kill, well before the child's own end.
        result = run_process({child(), "sleep", "120000", path_to_utf8(marker)});
        returned = true;
    });
    EXPECT_TRUE(test::wait_until("the child's marker file", [&] { return fs::exists(marker); }));
    EXPECT_FALSE(returned.load());
    kill_running_children();
    EXPECT_TRUE(test::wait_until("the runner to return after the kill", [&] { return returned.load(); }));
    runner.join();
    EXPECT_NE(result.exit_code, 0);
    EXPECT_FALSE(result.timed_out);
}

TEST(ProcessSeam, AProgramThatCannotStartThrowsNamingIt) {
    test::TempDir dir;
    const std::string missing = path_to_utf8(dir / "no-such-program");
    try {
        run_process({missing});
        FAIL() << "started a program that does not exist";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-program"), std::string::npos) << e.what();
    }
    EXPECT_THROW(run_process({}), std::invalid_argument);
}

// PKCE's challenge and every random value rest on these: known digests (FIPS 180-2 examples), and
// random bytes that are neither constant nor left zero.
// What a thread keeps for itself (as the connection handle of its requests) is cleaned up when it
// ends, newest first, once per thread, and the cleanup sees the value it was given: a thread_local
// destructor cannot be trusted for that on Windows.
TEST(ThreadExitSeam, EachEndingThreadRunsItsOwnCleanupsNewestFirst) {
    std::mutex mutex;
    std::vector<std::string> ran;  // guarded by mutex
    struct Entry {
        std::mutex* mutex;
        std::vector<std::string>* ran;
        std::string name;
    };
    const auto record = [](void* value) {
        auto* entry = static_cast<Entry*>(value);
        std::lock_guard lock(*entry->mutex);
        entry->ran->push_back(entry->name);
        delete entry;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (const char* which : {"first", "second"})
                platform::on_thread_exit(record, new Entry{&mutex, &ran, std::to_string(t) + which});
            std::lock_guard lock(mutex);
            ran.push_back(std::to_string(t) + "running");
        });
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(ran.size(), 24u);
    for (int t = 0; t < 8; ++t) {
        const auto at = [&](const std::string& name) {
            return std::find(ran.begin(), ran.end(), std::to_string(t) + name) - ran.begin();
        };
        EXPECT_LT(at("running"), at("second")) << "thread " << t;
        EXPECT_LT(at("second"), at("first")) << "thread " << t;
        EXPECT_LT(at("first"), 24) << "thread " << t;
    }
}

TEST(CryptoSeam, Sha256GivesTheKnownDigestsAndRandomBytesDiffer) {
    const auto hex = [](const std::array<unsigned char, 32>& digest) {
        std::string text;
        for (const unsigned char byte : digest) {
            static constexpr char digits[] = "0123456789abcdef";
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text;
    };
    EXPECT_EQ(hex(platform::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(platform::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(platform::sha256(std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    std::array<unsigned char, 64> first{};
    std::array<unsigned char, 64> second{};
    platform::secure_random_bytes(first.data(), first.size());
    platform::secure_random_bytes(second.data(), second.size());
    EXPECT_NE(first, second);
    EXPECT_NE(first, (std::array<unsigned char, 64>{})) << "the buffer was left as it was";
}

TEST(LockSeam, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
    UnicodeDir dir;
    const auto file = dir.path / "tokens.lock";
    auto first = FileLock::acquire(file);
    EXPECT_THROW(FileLock::acquire(file, 50ms), std::system_error);
    first.reset();
    EXPECT_NE(FileLock::acquire(file, 50ms), nullptr);

    const auto instance_file = dir.path / "instance.lock";
    auto running = InstanceLock::try_acquire(instance_file);
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(InstanceLock::try_acquire(instance_file), nullptr) << "two instances at once";
    running.reset();
    EXPECT_NE(InstanceLock::try_acquire(instance_file), nullptr);
}

TEST(FileSeam, AtomicReplaceWritesWholeOwnerOnlyFilesAndLeavesNothingBehind) {
    UnicodeDir dir;
    const auto file = dir.path / "settings.json";
    replace_file_atomically(file, "first");
    EXPECT_EQ(test::read_file(file), "first");
    const std::string big(300000, 'x');
    replace_file_atomically(file, big);
    EXPECT_EQ(test::read_file(file), big);
    replace_file_atomically(file, "");
    EXPECT_EQ(test::read_file(file), "");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
#ifndef _WIN32
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
#endif
    EXPECT_THROW(replace_file_atomically(dir.path / "missing" / "settings.json", "x"), std::system_error);
}

#ifndef _WIN32
// A full disk, made with a file size limit: the write stops half way.
TEST(FileSeam, AReplaceThatFailsHalfWayKeepsTheOldFile) {
    test::TempDir dir;
    const auto file = dir / "settings.json";
    replace_file_atomically(file, "old");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(replace_file_atomically(file, std::string(10000, 'n')), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(test::read_file(file), "old");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
}
#endif

TEST(FileSeam, FoldersAndAppendedFiles) {
    UnicodeDir dir;
    const auto nested = dir.path / "a" / "b";
    create_private_folders(nested);
    EXPECT_TRUE(fs::is_directory(nested));
    test::write_file(dir.path / "plain", "x");
    EXPECT_THROW(create_private_folders(dir.path / "plain" / "c"), std::system_error);

    const auto one = make_unique_folder(dir.path, "run-");
    const auto two = make_unique_folder(dir.path, "run-");
    EXPECT_NE(one, two);
    EXPECT_TRUE(fs::is_directory(one) && fs::is_directory(two));
    EXPECT_EQ(path_to_utf8(one.filename()).rfind("run-", 0), 0u);

    const auto log = dir.path / "log.txt";
    for (const char* line : {"one\n", "two\n"}) {
        std::FILE* stream = open_private_for_append(log);
        std::fputs(line, stream);
        std::fclose(stream);
    }
    EXPECT_EQ(test::read_file(log), "one\ntwo\n");
}

TEST(EnvironmentSeam, VariablesHomeProgramAndMainThread) {
    const std::string name = "CALDRIX_PLATFORM_TEST_VALUE";
    set_environment_variable(name, NON_ASCII);
    EXPECT_EQ(environment_variable(name), NON_ASCII);
    const auto seen = run_process({child(), "echo", "x"});  // children inherit it; no crash on the way
    EXPECT_EQ(seen.exit_code, 7);
    set_environment_variable(name, std::nullopt);
    EXPECT_EQ(environment_variable(name), std::nullopt);

    EXPECT_TRUE(fs::is_directory(user_home())) << path_to_utf8(user_home());
    EXPECT_EQ(executable_path().stem().string().rfind("test_platform", 0), 0u)
        << path_to_utf8(executable_path());
    EXPECT_EQ(find_program(child()), fs::path(child()));
    const fs::path child_folder = fs::path(child()).parent_path();
    const std::string child_name = path_to_utf8(fs::path(child()).stem());
#ifdef _WIN32
    // As for CreateProcess: the program's own folder first, the extension from PATHEXT.
    EXPECT_TRUE(fs::equivalent(find_program(child_name), child())) << path_to_utf8(find_program(child_name));
#else
    EXPECT_EQ(find_program(child_name), fs::path()) << "found a program that is on no search path";
    const auto saved_path = environment_variable("PATH");
    set_environment_variable("PATH",
                             "/nonexistent:" + path_to_utf8(child_folder) + ":" + saved_path.value_or(""));
    EXPECT_EQ(find_program(child_name), child_folder / child_name);
    set_environment_variable("PATH", saved_path);
#endif

    EXPECT_TRUE(is_main_thread());
    bool other = true;
    std::thread([&] { other = is_main_thread(); }).join();
    EXPECT_FALSE(other);
}

// Paths kept as UTF-8 text (settings, KiCad's files) become paths through path_from_utf8 and back
// without loss. On Windows the programs' manifest also makes UTF-8 the narrow code page, for the C
// runtime's narrow calls (libstdc++'s path(std::string) widens byte by byte whatever the code page,
// hence path_from_utf8).
TEST(EnvironmentSeam, PathsMadeFromUtf8TextKeepEveryLetter) {
    UnicodeDir dir;
    const std::string utf8 = path_to_utf8(dir.path) + "/Sch\xC3\xA9ma.kicad_sch";
    test::write_file(path_from_utf8(utf8), "x");
    int found = 0;
    for (const auto& entry : fs::directory_iterator(dir.path))
        found += path_to_utf8(entry.path().filename()) == "Sch\xC3\xA9ma.kicad_sch";
    EXPECT_EQ(found, 1);
#ifdef _WIN32
    EXPECT_EQ(::GetACP(), static_cast<UINT>(CP_UTF8)) << "the program's manifest did not take";
#endif
}

TEST(ConsoleSeam, AWakeGivenBeforeTheWaitIsKept) {
    WakeEvent wake;
    EXPECT_FALSE(wake.wait(10ms));
    wake.notify();
    wake.notify();
    EXPECT_TRUE(wake.wait(0ms));
    EXPECT_TRUE(wake.wait(0ms));
    EXPECT_FALSE(wake.wait(10ms));
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        wake.notify();
    });
    EXPECT_TRUE(wake.wait());
    later.join();
}

#ifdef _WIN32
// On Linux the Secret Service store is tested inside the keyring session test_caldrix_sdk_keyring
// starts; on Windows the credential store is always there.
TEST(SecretStoreSeam, StoreReadAndEraseAlsoASecretLongerThanOneCredential) {
    std::random_device random;
    const std::string service = "caldrix_platform_test_" + std::to_string(random());
    const auto store = SecretStore::system(service);
    const std::string account = "refresh_token";
    store->erase(account);
    EXPECT_EQ(store->load(account), std::nullopt);
    std::string long_secret;
    for (int i = 0; long_secret.size() < 6000; ++i) long_secret += std::to_string(i) + NON_ASCII;
    store->store(account, long_secret);
    EXPECT_EQ(store->load(account), long_secret);
    // Windows refuses credentials above 2.5 KiB (Wine does not, so the size is checked here).
    CREDENTIALW* first = nullptr;
    ASSERT_TRUE(::CredReadW(win::widen(service + ":" + account).c_str(), CRED_TYPE_GENERIC, 0, &first));
    EXPECT_LE(first->CredentialBlobSize, static_cast<DWORD>(CRED_MAX_CREDENTIAL_BLOB_SIZE));
    ::CredFree(first);
    store->store(account, "short");  // parts of the longer one must not come back
    EXPECT_EQ(store->load(account), "short");
    store->store(account, long_secret);
    store->erase(account);
    EXPECT_EQ(store->load(account), std::nullopt);
    EXPECT_NO_THROW(store->erase(account));
}
#endif

}  // namespace
}  // namespace caldrix::platform
