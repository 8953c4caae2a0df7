#pragma once
// How the core talks to the user without knowing the toolkit. The GUI implements these by posting to
// the GUI thread (never waiting for it); the command-line tool writes to standard error; tests record.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace caldrix {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Called from worker threads: implementations return at once, without waiting for the user.
    virtual void show_info(const std::string& message) = 0;
    virtual void show_warning(const std::string& message) = 0;
    virtual void show_error(const std::string& message) = 0;
};

class ProgressReporter {
public:
    virtual ~ProgressReporter() = default;
    virtual void set_message(const std::string& message) = 0;
    virtual void set_progress(int value) = 0;
    virtual bool is_cancelled() const = 0;
};

// Keeps every message, in order; thread-safe. For tools and tests that report after the fact.
class RecordingNotifier : public Notifier {
public:
    struct Entry {
        std::string level;  // "info", "warning" or "error"
        std::string message;
    };
    void show_info(const std::string& message) override { add("info", message); }
    void show_warning(const std::string& message) override { add("warning", message); }
    void show_error(const std::string& message) override { add("error", message); }
    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

protected:
    virtual void add(const char* level, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({level, message});
    }

private:
    mutable std::mutex mutex_;  // guards entries_
    std::vector<Entry> entries_;
};

// Progress that only records; cancel() may be called from any thread.
class RecordingProgress : public ProgressReporter {
public:
    void set_message(const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
    }
    void set_progress(int value) override { value_ = value; }
    bool is_cancelled() const override { return cancelled_; }
    void cancel() { cancelled_ = true; }
    int value() const { return value_; }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;  // guards messages_
    std::vector<std::string> messages_;
    std::atomic<int> value_{0};
    std::atomic<bool> cancelled_{false};
};

}  // namespace caldrix
