/*
 * Helpers that put transcript files on disk, open them through the program's own cache layer and
 * point HOME at a chosen folder. The line builders return one JSON record without a line end, so a
 * test adds its own newlines before it hands the text to the writers. HOME belongs to the whole
 * process, so nested ScopedHome values must end in the reverse order of their creation.
 */
#pragma once
// Temporary folders and files for the transcript tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/fixture.hpp"

#include "support/cache.hpp"

namespace transcripts_test {

using orvane::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline void append_file(const std::filesystem::path& path, std::string_view content) {
    // Unlike write_file, this makes no folders: the parent must exist, though a missing file is
    // created.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline orvane::support::cache::File open_file(const std::filesystem::path& path) {
    auto file = orvane::support::cache::open_regular(path);
    if (!file) throw std::runtime_error("cannot open " + path.string() + ": " + file.error().message);
    return std::move(*file);
}

// Sets HOME for the life of the value.
class ScopedHome {
public:
    explicit ScopedHome(const std::filesystem::path& home) {
        // Copied at once, because the setenv below may invalidate the pointer getenv gave.
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() {
        // A HOME that was unset goes back to unset, and one that was set but empty comes back
        // empty.
        if (old_) {
            ::setenv("HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> old_;
};

// A user record line of the shape Claude Code writes.
inline std::string user_line(std::string_view uuid, std::string_view text) {
    // Both values go in as given, so a quote or backslash in the text must already be
    // JSON-escaped.
    return std::string(R"({"type":"user","uuid":")") + std::string(uuid) +
           R"(","timestamp":"2025-01-01T00:00:00Z","sessionId":"s1","message":{"role":"user","content":")" +
           std::string(text) + R"("}})";
}

inline std::string assistant_line(std::string_view uuid, std::string_view text) {
    return std::string(R"({"type":"assistant","uuid":")") + std::string(uuid) +
           R"(","timestamp":"2025-01-01T00:00:01Z","message":{"model":"claude-x","id":"m1","role":"assistant","content":[{"type":"text","text":")" +
           std::string(text) + R"("}]}})";
}

}  // namespace transcripts_test
