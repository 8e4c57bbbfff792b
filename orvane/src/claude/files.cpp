#include "claude/files.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "support/environment.hpp"
#include "support/home.hpp"
#include "support/partial_answer.hpp"
#include "support/safe_open.hpp"

namespace orvane::claude::files {

std::filesystem::path claude_dir_under(const std::filesystem::path& home) {
    // Claude Code takes an empty value as unset, as it would otherwise name the current folder.
    if (auto configured = support::environment::value("CLAUDE_CONFIG_DIR")) return std::filesystem::path(*configured);
    return home / ".claude";
}

std::optional<std::filesystem::path> claude_dir() {
    if (auto configured = support::environment::value("CLAUDE_CONFIG_DIR")) return std::filesystem::path(*configured);
    const auto home = support::home_dir();
    if (!home) return std::nullopt;
    return claude_dir_under(*home);
}

bool is_safe_session_id(std::string_view session_id) {
    if (session_id.empty()) {
        return false;
    }
    if (session_id.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) {
        return false;
    }
    if (session_id.find("..") != std::string_view::npos) {
        return false;
    }
    return !std::filesystem::path(session_id).is_absolute();
}

std::optional<std::filesystem::path> find_claude_session_file_under(const std::filesystem::path& home,
                                                                    std::string_view session_id) {
    return find_session_file_in_projects_dir(claude_dir_under(home) / "projects", session_id);
}

namespace {

namespace fs = std::filesystem;

// What the projects folder holds, listed once per pass: a full document looks up every session's
// file, and looking into every project folder for each would cost a pass with many projects
// sessions times projects lookups.
struct ProjectsListing {
    std::uint64_t pass = 0;
    fs::path projects_dir;
    // The project folders in the file system's listing order.
    std::vector<fs::path> folders;
    // For each transcript name, the folders (by position) that list it.
    std::unordered_map<std::string, std::vector<std::size_t>> holders;
    // Folders that could not be listed: looked into for every name, as without a listing.
    std::vector<std::size_t> unlisted;
};

// What a projects folder that cannot be listed, or only in part, takes from the answer.
constexpr std::string_view UNLISTED_TRANSCRIPTS = "what the transcripts it holds tell is missing from this answer";

void list_projects(ProjectsListing& out) {
    support::partial_answer::each_listed(out.projects_dir, UNLISTED_TRANSCRIPTS, [&](const fs::directory_entry& project) {
        std::error_code entry_ec;
        if (!project.is_directory(entry_ec) || entry_ec) return;
        const std::size_t at = out.folders.size();
        out.folders.push_back(project.path());
        std::error_code list_ec;
        fs::directory_iterator names(project.path(), list_ec);
        if (list_ec) {
            out.unlisted.push_back(at);
            return;
        }
        for (const fs::directory_iterator none; names != none; names.increment(list_ec)) {
            std::string name = names->path().filename().native();
            if (name.ends_with(".jsonl")) out.holders[std::move(name)].push_back(at);
        }
        // Broken off part-way: what it holds past that point is looked for as in a folder not listed.
        if (list_ec) out.unlisted.push_back(at);
    });
}

const ProjectsListing* listing_for(const fs::path& projects_dir) {
    const auto* pass = support::safe_open::FolderPass::current();
    if (pass == nullptr) return nullptr;
    thread_local ProjectsListing listing;
    if (listing.pass != pass->serial() || listing.projects_dir != projects_dir) {
        listing = ProjectsListing{};
        listing.pass = pass->serial();
        listing.projects_dir = projects_dir;
        list_projects(listing);
    }
    return &listing;
}

}  // namespace

std::optional<std::filesystem::path> find_session_file_in_projects_dir(
    const std::filesystem::path& projects_dir, std::string_view session_id) {
    if (!is_safe_session_id(session_id)) {
        return std::nullopt;
    }
    const std::string file_name = std::string(session_id) + ".jsonl";

    if (const ProjectsListing* listing = listing_for(projects_dir)) {
        std::vector<std::size_t> candidates = listing->unlisted;
        if (const auto found = listing->holders.find(file_name); found != listing->holders.end()) {
            candidates.insert(candidates.end(), found->second.begin(), found->second.end());
            std::sort(candidates.begin(), candidates.end());
        }
        for (const std::size_t at : candidates) {
            std::filesystem::path candidate = listing->folders[at] / file_name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0) return candidate;
        }
        return std::nullopt;
    }

    std::optional<std::filesystem::path> found;
    support::partial_answer::each_listed(projects_dir, UNLISTED_TRANSCRIPTS, [&](const fs::directory_entry& project) {
        std::error_code entry_ec;
        if (found || !project.is_directory(entry_ec) || entry_ec) return;
        std::filesystem::path candidate = project.path() / file_name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) found = std::move(candidate);
    });
    return found;
}

}  // namespace orvane::claude::files
